// What the input parser must make of a received byte stream: the short
// messages (MIM_DATA) and errors (MIM_ERROR) in order, written from the
// driver's documented behaviour rather than from its code, for the fault
// tests and the fuzz targets to compare the driver against.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/types.h"

namespace reliability {

// Turns a MIDI byte stream, fed one byte at a time, into the list of events a correct parser
// should report. Realtime bytes are reported at once, other status bytes start or abort a message,
// and data bytes fill it until none remain. The state carries over between calls, so one instance
// must see the stream in order from an idle start.
struct ModelParser {
    bool inSysex = false;
    std::uint8_t channelStatus = 0, remaining = 0, held = 0;
    std::uint8_t message[4] = {0, 0, 0, 0};
    struct Ev {
        UINT message;
        DWORD param1;
    };
    std::vector<Ev> out;

    // First byte lowest: 90 3C 40 packs to 0x403C90. Bytes not received count as zero, which is
    // why the buffer is cleared between messages.
    DWORD packed() const {
        return (DWORD)message[0] | ((DWORD)message[1] << 8) | ((DWORD)message[2] << 16);
    }
    void clear() { message[0] = message[1] = message[2] = message[3] = 0; }

    void feed(std::uint8_t b) {
        // Handled before any state is touched, so 90 F8 3C 40 yields F8 and then the whole note.
        if (b >= 0xF8) {
            out.push_back({MIM_DATA, b});
            return;
        }
        if (b >= 0x80) {
            // A status byte other than F7 also ends the dump, without an error, and is then
            // processed normally.
            if (inSysex) {
                inSysex = false;
                if (b == 0xF7) return;
            }
            // A nonzero first byte means an unfinished message: 90 3C followed by 80 reports
            // 0x3C90 as an error.
            if (message[0] != 0) {
                out.push_back({MIM_ERROR, packed()});
                clear();
            }
            if (b < 0xF0) {
                static const std::uint8_t kLength[8] = {3, 3, 3, 3, 2, 2, 3, 0};
                channelStatus = b;
                message[0] = b;
                held = 1;
                remaining = (std::uint8_t)(kLength[(b >> 4) - 8] - 1);
                return;
            }
            // System common bytes cancel running status, so data after a completed one is an error
            // until a new status arrives.
            channelStatus = 0;
            switch (b) {
            case 0xF0:
                held = 0;
                inSysex = true;
                return;
            case 0xF1:
            case 0xF3:
                message[0] = b;
                remaining = 1;
                held = 1;
                return;
            case 0xF2:
                message[0] = b;
                remaining = 2;
                held = 1;
                return;
            case 0xF7:
                held = 0;
                out.push_back({MIM_ERROR, 0xF7});
                return;
            default:  // F4, F5, F6
                out.push_back({MIM_DATA, b});
                held = 0;
                return;
            }
        }
        if (inSysex) return;
        if (held == 0) {
            out.push_back({MIM_ERROR, b});
            return;
        }
        // Under running status the buffer was cleared after the last message, so the status is put
        // back here.
        if (channelStatus != 0 && held == 1) message[0] = channelStatus;
        message[held] = b;
        held++;
        remaining--;
        if (remaining != 0) return;
        out.push_back({MIM_DATA, packed()});
        clear();
        if (channelStatus != 0) {
            // Rearms for running status: after a three-byte note held is 3, so two more data bytes
            // make the next one.
            remaining = (std::uint8_t)(held - 1);
            held = 1;
        } else {
            held = 0;
        }
    }
};

}  // namespace reliability
