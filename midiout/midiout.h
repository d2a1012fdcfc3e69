// MIDI output: the output device entry with its request queue and clock
// counting, and the running-status encoder.
#pragma once

#include "platform/types.h"

// The instance value of an open output instance holds this reference to its
// slot in the low word (0 in the high word).  References start at 1, since
// a request's slotRef of 0 marks a short message.
#define OUTPUT_SLOT_REF(index) ((WORD)((index) + 1))

extern "C" DWORD KELMID_EXPORT MODMESSAGE(UINT uDeviceID, UINT uMsg, DWORD dwUser, DWORD dwParam1,
                                          DWORD dwParam2);
void FlushClocks(void);
void SendShortMessage(DWORD message);
