// The short-message encoder: running status on the serial line.
//
// A channel message with the status byte last sent goes out without it; the
// status is sent again on every 64th message of a run, so that a synthesizer
// that missed it (switched on late, a line hit) is back in step soon.
// Messages that already rely on running status (a data byte first) count
// toward the same refresh.
#include "core/state.h"
#include "midiout/midiout.h"
#include "serial/serial.h"

#define STATUS_REFRESH_RUN 64

static void SendBytesFrom(const BYTE* bytes, BYTE count) {
    for (BYTE i = 0; i < count; ++i) SendByte(bytes[i]);
}

void SendShortMessage(DWORD message) {
    // The message's bytes in wire order; the top byte is never sent.
    BYTE bytes[3];
    bytes[0] = LOBYTE(LOWORD(message));
    bytes[1] = HIBYTE(LOWORD(message));
    bytes[2] = LOBYTE(HIWORD(message));
    BYTE b0 = bytes[0];

    if (b0 >= MIDI_REALTIME_FIRST) {
        // Real-time bytes may sit inside a run without ending it.
        SendBytesFrom(bytes, SystemMessageLength[b0 - MIDI_SYSTEM_FIRST]);
        return;
    }

    if (b0 >= MIDI_SYSTEM_FIRST) {
        // System common ends the run at the receiver too.
        gState.runningStatus = 0;
        SendBytesFrom(bytes, SystemMessageLength[b0 - MIDI_SYSTEM_FIRST]);
        return;
    }

    if (b0 & MIDI_STATUS_BIT) {
        BYTE length = ChannelMessageLength[CHANNEL_LENGTH_ROW(b0)];
        if (b0 != gState.runningStatus) {
            gState.runningStatus = b0;
            gState.statusRefresh = STATUS_REFRESH_RUN;
            SendBytesFrom(bytes, length);
            return;
        }
        if (--gState.statusRefresh == 0) {
            gState.statusRefresh = STATUS_REFRESH_RUN;
            SendBytesFrom(bytes, length);
        } else {
            SendBytesFrom(bytes + 1, (BYTE)(length - 1));
        }
        return;
    }

    // A data byte first: the application relies on the running status.
    // Without one in force the receiver could not make sense of it.
    if (gState.runningStatus == 0) return;
    BYTE status = gState.runningStatus;
    if (--gState.statusRefresh == 0) {
        SendByte(status);
        gState.statusRefresh = STATUS_REFRESH_RUN;
    }
    SendBytesFrom(bytes, (BYTE)(ChannelMessageLength[CHANNEL_LENGTH_ROW(status)] - 1));
}
