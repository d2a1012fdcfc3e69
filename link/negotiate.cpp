// Identification of the synthesizer and negotiation of the link rate.
//
// Everything here runs at task time and waits by polling timeGetTime; the
// receive interrupt runs meanwhile and reports through gState.model and
// gState.replyAck, so both are read through a volatile view at every poll.
#include "core/settings.h"
#include "core/state.h"
#include "link/link.h"
#include "platform/windows.h"
#include "serial/serial.h"

// ------------------------------------------------------------ the messages
#define IDENTITY_REQUEST_LENGTH 6
#define LINK_SPEED_COMMAND_LENGTH 8
#define LINK_SPEED_COMMAND_SPEED_BYTE 6

static const BYTE identityRequest[IDENTITY_REQUEST_LENGTH] = {
    MIDI_SYSEX_START,    UNIVERSAL_NON_REALTIME,  DEVICE_ID_ALL,
    SUB_ID_GENERAL_INFO, SUB_ID_IDENTITY_REQUEST, MIDI_SYSEX_END};

// Only the speed byte changes; TryLinkSpeed writes it before every send.
static BYTE linkSpeedCommand[LINK_SPEED_COMMAND_LENGTH] = {
    MIDI_SYSEX_START,       MAKER_ID1,       MAKER_ID2,     MAKER_ID3, SYNTH_FAMILY,
    LINK_COMMAND_SET_SPEED, LINK_SPEED_38K4, MIDI_SYSEX_END};

// ------------------------------------------------------------ time limits
#define REPLY_WAIT_MS 50      // for an Identity Reply or an acknowledgement
#define AFTER_ACK_WAIT_MS 30  // the synthesizer switches after acknowledging
#define SETTLE_WAIT_MS 5      // after every reprogramming of the UART

// ------------------------------------------------------- diagnostic boxes
#define CAPTION_IDENTIFY "IdentifyDevice()"
#define CAPTION_OPTIMIZE "OptimizeLinkSpeed()"
#define TEXT_IDENTITY_REQUEST "Identity Request"
#define TEXT_OPEN_FAILED "Could not open port."
#define TEXT_ATTEMPTING "Attempting to connect at %s baud."
#define TEXT_CLIMB "Host Speed: %s\nRequesting: %s"
#define TEXT_LINK_SPEED "LINK SPEED is %s Baud"
#define TEXT_NOT_CONNECTED "Could not connect -- assuming %s"
#define TEXT_CONNECTED "Connected at %s baud rate."
#define TEXT_RETRYING "Retrying Connection"

// The longest text formatted here has 37 characters.
#define DIAGNOSTIC_TEXT_SIZE 64

static void Diagnostic(LPCSTR caption, LPCSTR format, LPCSTR first = 0, LPCSTR second = 0) {
    if (gState.debugBoxes != 1) return;
    char text[DIAGNOSTIC_TEXT_SIZE];
    wsprintf(text, format, first, second);
    MessageBox(0, text, caption, MB_OK);
}

// Milliseconds since `start`, modulo 2^32: a wait that begins just below the
// clock's wrap must not end at once because the deadline wrapped to a small
// number.
static DWORD ElapsedSince(DWORD start) { return (DWORD)(timeGetTime() - start); }

static void WaitMs(DWORD ms) {
    DWORD start = timeGetTime();
    while (ElapsedSince(start) < ms) {
    }
}

// Waits up to `ms` for the interrupt to set *flag; the time is looked at
// first, then the flag, at every poll.
static void WaitForFlag(const BYTE* flag, DWORD ms) {
    const volatile BYTE* watched = flag;
    DWORD start = timeGetTime();
    while (ElapsedSince(start) < ms) {
        if (*watched != 0) return;
    }
}

static BYTE FlagNow(const BYTE* flag) { return *(const volatile BYTE*)flag; }

// Everything the link sends of its own is system exclusive, and F0 ends the
// synthesizer's running status: the encoder must send the next channel
// message with its status byte, or the synthesizer drops it.
static void SendBytes(const BYTE* bytes, WORD count) {
    gState.runningStatus = 0;
    for (WORD i = 0; i < count; ++i) SendByte(bytes[i]);
}

static void SendIdentityRequest(void) {
    gState.model = 0;
    SendBytes(identityRequest, IDENTITY_REQUEST_LENGTH);
    WaitForFlag(&gState.model, REPLY_WAIT_MS);
}

// Both ends to 38.4k, the rate the synthesizer starts at: where every
// identification begins, where model 1 stays, and the fallback.
static void UseDefaultLinkSpeed(void) {
    gState.linkSpeed = LINK_SPEED_38K4;
    SetHostSpeed(LINK_SPEED_38K4);
}

static void SetHostSpeedAndSettle(WORD index) {
    SetHostSpeed(index);
    WaitMs(SETTLE_WAIT_MS);
}

// ------------------------------------------------------------ TryLinkSpeed
// One send of the link-speed command (its speed byte already written) at the
// present rate.  On the acknowledgement the synthesizer switches after a
// moment; we follow it to `index` and answer 1.  Without one, 0 and nothing
// changed.
static WORD SendSpeedCommand(WORD index) {
    gState.replyAck = 0;
    SendBytes(linkSpeedCommand, LINK_SPEED_COMMAND_LENGTH);
    WaitForFlag(&gState.replyAck, REPLY_WAIT_MS);
    if (!FlagNow(&gState.replyAck)) return 0;
    Diagnostic(CAPTION_OPTIMIZE, TEXT_CONNECTED, LinkSpeedName(index));
    WaitMs(AFTER_ACK_WAIT_MS);
    SetHostSpeedAndSettle(index);
    return 1;
}

WORD TryLinkSpeed(WORD index) {
    WORD previous = gState.hostSpeed;

    linkSpeedCommand[LINK_SPEED_COMMAND_SPEED_BYTE] = LOBYTE(index);
    if (SendSpeedCommand(index)) return 1;

    // No answer at the present rate.  The synthesizer may have switched and
    // only its acknowledgement got lost, or it may be listening at the new
    // rate already: ask once more from there.
    WaitMs(AFTER_ACK_WAIT_MS);
    Diagnostic(CAPTION_OPTIMIZE, TEXT_RETRYING);
    SetHostSpeedAndSettle(index);
    if (SendSpeedCommand(index)) return 1;

    SetHostSpeedAndSettle(previous);
    return 0;
}

// ---------------------------------------------------------- IdentifyDevice
void IdentifyDevice(void) {
    gState.linkBusy = 1;
    Diagnostic(CAPTION_IDENTIFY, TEXT_IDENTITY_REQUEST);

    WORD heldOnEntry = gState.portHeld;
    if (!heldOnEntry && !ClaimPort()) {
        Diagnostic(CAPTION_IDENTIFY, TEXT_OPEN_FAILED);
    } else {
        UseDefaultLinkSpeed();
        SendIdentityRequest();

        if (FlagNow(&gState.model) != MODEL_FIXED_RATE) {
            // A synthesizer left at another rate by an earlier session does
            // not hear us at 38.4k: look for it at every rate the UART can
            // produce and bring it back to 38.4k.  This runs after a reply
            // too, so that the reply we keep is one given at 38.4k.
            WORD found = 0;
            for (WORD position = 0; position < HOST_SPEED_COUNT && !found; ++position) {
                SetHostSpeedAndSettle(HostSpeedTable[position]);
                found = TryLinkSpeed(LINK_SPEED_38K4);
            }
            if (!found) {
                UseDefaultLinkSpeed();
            }
            SendIdentityRequest();
        }
    }

    if (!heldOnEntry) ReleasePort();
    gState.linkBusy = 0;
}

// ------------------------------------------------------- OptimizeLinkSpeed
WORD OptimizeLinkSpeed(void) {
    gState.debugBoxes = ReadDebugFlag();
    IdentifyDevice();

    if (FlagNow(&gState.model) == MODEL_FIXED_RATE) {
        UseDefaultLinkSpeed();
        return 1;
    }

    gState.linkBusy = 1;
    WORD result = 0;
    WORD heldOnEntry = gState.portHeld;
    if (heldOnEntry || ClaimPort()) {
        // Limit 0 means the slowest rate; a limit the UART cannot produce
        // gives position 4, which no rate reaches: no limit.
        WORD limitPosition = gState.speedLimit == 0 ? 0 : HostSpeedPosition(gState.speedLimit);

        Diagnostic(CAPTION_OPTIMIZE, TEXT_ATTEMPTING, LinkSpeedName(gState.linkSpeed));
        WORD working = 0;
        WORD ok = TryLinkSpeed(gState.linkSpeed);
        if (ok) {
            working = HostSpeedPosition(gState.linkSpeed);
        } else {
            for (WORD position = 0; position < HOST_SPEED_COUNT && !ok; ++position) {
                SetHostSpeedAndSettle(HostSpeedTable[position]);
                Diagnostic(CAPTION_OPTIMIZE, TEXT_ATTEMPTING,
                           LinkSpeedName(HostSpeedTable[position]));
                ok = TryLinkSpeed(HostSpeedTable[position]);
                if (ok) working = position;
            }
        }

        if (!ok) {
            UseDefaultLinkSpeed();
            Diagnostic(CAPTION_OPTIMIZE, TEXT_NOT_CONNECTED, LinkSpeedName(LINK_SPEED_38K4));
        } else {
            // Above the limit: one step straight down to it.  Otherwise climb
            // one position at a time until a rate is refused or the limit or
            // the fastest rate is reached.
            WORD candidate = working > limitPosition ? limitPosition : (WORD)(working + 1);
            while (candidate < HOST_SPEED_COUNT && candidate <= limitPosition && ok) {
                Diagnostic(CAPTION_OPTIMIZE, TEXT_CLIMB, LinkSpeedName(HostSpeedTable[working]),
                           LinkSpeedName(HostSpeedTable[candidate]));
                ok = TryLinkSpeed(HostSpeedTable[candidate]);
                if (ok) working = candidate;
                ++candidate;
            }
            gState.linkSpeed = HostSpeedTable[working];
            result = 1;
            Diagnostic(CAPTION_OPTIMIZE, TEXT_LINK_SPEED, LinkSpeedName(gState.linkSpeed));
        }
    }

    if (!heldOnEntry) ReleasePort();
    gState.linkBusy = 0;
    return result;
}
