// The reply matcher: recognises the synthesizer's Identity Reply and its
// link-speed acknowledgement in the received byte stream.
//
// It runs inside the receive interrupt, first for every byte, and never
// consumes one: the parser goes on with the same byte afterwards.  Each state
// is a routine; matchState names the current one and matchByte carries the
// byte, so a state costs one indirect call and a few compares.
//
// A byte that breaks a candidate is looked at again by MatchIdle at once, so
// an F0 in the middle of a broken reply starts the next candidate.  The one
// exception is the acknowledgement's closing position: whatever stands there
// ends matching without a second look.
#include "core/state.h"
#include "link/link.h"

#define MIDI_DATA_MAX 0x7F
#define DEVICE_ID_MAX 0x0F

// Positions in the Identity Reply.
#define IDR_DEVICE_ID 2
#define IDR_SUB_ID1 3
#define IDR_SUB_ID2 4
#define IDR_MAKER_ID1 5
#define IDR_MAKER_ID2 6
#define IDR_MAKER_ID3 7
#define IDR_FAMILY_LOW 8
#define IDR_MEMBER_LOW 10
#define IDR_END 16

// Member codes of the three models.
#define MEMBER_MODEL1 0x03
#define MEMBER_MODEL2 0x05
#define MEMBER_MODEL3 0x04

static void Store(MatchStateProc next) {
    gState.matchBuf[gState.matchLen] = gState.matchByte;
    gState.matchLen++;
    gState.matchState = next;
}

static void Reject(void) { MatchIdle(); }

static BYTE ModelForMember(BYTE member) {
    switch (member) {
    case MEMBER_MODEL1: return 1;
    case MEMBER_MODEL2: return 2;
    case MEMBER_MODEL3: return 3;
    default: return 0;
    }
}

void ReplyMatcher(BYTE value) {
    gState.matchByte = value;
    gState.matchState();
}

void MatchIdle(void) {
    if (gState.matchByte == MIDI_SYSEX_START) {
        gState.matchBuf[0] = MIDI_SYSEX_START;
        gState.matchLen = 1;
        gState.matchState = MatchAfterStart;
    } else {
        gState.matchLen = 0;
        gState.matchState = MatchIdle;
    }
}

void MatchAfterStart(void) {
    // The byte after F0 picks the branch: the maker's own messages or the
    // universal identity reply.
    if (gState.matchByte == MAKER_ID1)
        Store(MatchMakerId2);
    else if (gState.matchByte == UNIVERSAL_NON_REALTIME)
        Store(MatchIdentity);
    else
        Reject();
}

void MatchMakerId2(void) {
    if (gState.matchByte == MAKER_ID2)
        Store(MatchMakerId3);
    else
        Reject();
}

void MatchMakerId3(void) {
    if (gState.matchByte == MAKER_ID3)
        Store(MatchFamily);
    else
        Reject();
}

void MatchFamily(void) {
    if (gState.matchByte == SYNTH_FAMILY)
        Store(MatchCommand);
    else
        Reject();
}

void MatchCommand(void) {
    // Our own link-speed command (16), echoed back, is no acknowledgement.
    if (gState.matchByte == LINK_SPEED_ACK)
        Store(MatchAckEnd);
    else
        Reject();
}

void MatchAckEnd(void) {
    // The closing position is not examined again when it is wrong: even an
    // F0 here ends matching without starting a new candidate.
    if (gState.matchByte == MIDI_SYSEX_END) gState.replyAck = 1;
    gState.matchState = MatchIdle;
}

void MatchIdentity(void) {
    BYTE b = gState.matchByte;
    BYTE len = gState.matchLen;
    BOOL accept = FALSE;

    switch (len) {
    case IDR_DEVICE_ID: accept = (b == DEVICE_ID_ALL || b <= DEVICE_ID_MAX); break;
    case IDR_SUB_ID1: accept = (b == SUB_ID_GENERAL_INFO); break;
    case IDR_SUB_ID2: accept = (b == SUB_ID_IDENTITY_REPLY); break;
    case IDR_MAKER_ID1: accept = (b == MAKER_ID1); break;
    case IDR_MAKER_ID2: accept = (b == MAKER_ID2); break;
    case IDR_MAKER_ID3: accept = (b == MAKER_ID3); break;
    case IDR_END:
        // Family and member are judged only once the reply is complete; a
        // reply of another family, or one not closed by F7, changes nothing.
        if (b == MIDI_SYSEX_END && gState.matchBuf[IDR_FAMILY_LOW] == SYNTH_FAMILY)
            gState.model = ModelForMember(gState.matchBuf[IDR_MEMBER_LOW]);
        Reject();
        return;
    default:
        // Positions 8..15: family, member and revision, any data byte.  A
        // length outside 2..16 cannot happen in this state; it is rejected
        // rather than stored past the buffer.
        accept = (len > IDR_MAKER_ID3 && len < IDR_END && b <= MIDI_DATA_MAX);
        break;
    }

    if (accept)
        Store(MatchIdentity);
    else
        Reject();
}
