// The multimedia driver interface as a MIDI driver sees it: the messages
// MMSYSTEM sends to MODMESSAGE and MIDMESSAGE, DriverCallback and its flags,
// and the layout of the records the driver reads from far memory.  The
// Windows 3.1 SDK headers leave these to the driver kit, so the driver
// defines them here, once for both backends.  Included by platform/types.h.
#pragma once

// Output device messages.
#define MODM_GETNUMDEVS 1
#define MODM_GETDEVCAPS 2
#define MODM_OPEN 3
#define MODM_CLOSE 4
#define MODM_PREPARE 5
#define MODM_UNPREPARE 6
#define MODM_DATA 7
#define MODM_LONGDATA 8
#define MODM_RESET 9
#define MODM_GETVOLUME 10
#define MODM_SETVOLUME 11
#define MODM_CACHEPATCHES 12
#define MODM_CACHEDRUMPATCHES 13

// Input device messages.
#define MIDM_GETNUMDEVS 53
#define MIDM_GETDEVCAPS 54
#define MIDM_OPEN 55
#define MIDM_CLOSE 56
#define MIDM_PREPARE 57
#define MIDM_UNPREPARE 58
#define MIDM_ADDBUFFER 59
#define MIDM_START 60
#define MIDM_STOP 61
#define MIDM_RESET 62

#define DRVM_INIT 100

// DriverCallback flags.
#define DCB_NOSWITCH 0x0008
#define DCB_TYPEMASK 0x0007
#define DCB_NULL 0x0000
#define DCB_WINDOW 0x0001
#define DCB_TASK 0x0002
#define DCB_FUNCTION 0x0003

// Check box states (CheckDlgButton); Windows 3.1 passes plain 0 and 1.
#define BST_UNCHECKED 0
#define BST_CHECKED 1

// Layout of MIDIHDR in far memory (28 bytes).
#define MIDIHDR_lpData 0
#define MIDIHDR_dwBufferLength 4
#define MIDIHDR_dwBytesRecorded 8
#define MIDIHDR_dwUser 12
#define MIDIHDR_dwFlags 16
#define MIDIHDR_lpNext 20
#define MIDIHDR_reserved 24
#define MIDIHDR_SIZE 28

// Layout of MIDIOPENDESC in far memory (10 bytes).
#define MIDIOPENDESC_hMidi 0
#define MIDIOPENDESC_dwCallback 2
#define MIDIOPENDESC_dwInstance 6
#define MIDIOPENDESC_SIZE 10

// MMSYSTEM's callback into a client (function, window or task), exported by
// MMSYSTEM.DLL.  Non-zero when a callback was made.
extern "C" BOOL KELMID_SYSAPI DriverCallback(DWORD dwCallback, UINT flags, HANDLE hDevice,
                                             UINT message, DWORD dwUser, DWORD dwParam1,
                                             DWORD dwParam2);

// The capability records as MMSYSTEM copies them to applications.
static_assert(sizeof(MIDIOUTCAPS) == 50, "MIDIOUTCAPS is 50 bytes on the target");
static_assert(sizeof(MIDIINCAPS) == 38, "MIDIINCAPS is 38 bytes on the target");
