// What the cable must carry for a played file, counted from the file alone:
// channel messages with running status, the status byte sent again on the
// 64th message of a run, and every long message (system exclusive and
// escapes) in full, after which the next channel message carries its status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/smf.h"

namespace kelmidtool {

inline std::uint64_t expectedCableBytes(const std::vector<sim::TimedMidi>& timeline) {
    std::uint64_t total = 0;
    std::uint8_t running = 0;
    int sinceStatus = 0;  // messages of the run since its status byte last went out
    for (const sim::TimedMidi& ev : timeline) {
        bool shortMessage =
            ev.kind == sim::SmfEventKind::Channel && !ev.bytes.empty() && ev.bytes.size() <= 3;
        if (!shortMessage) {
            total += ev.bytes.size();
            running = 0;
            continue;
        }
        std::uint8_t status = ev.bytes[0];
        if (status != running) {
            running = status;
            sinceStatus = 0;
            total += ev.bytes.size();
        } else if (++sinceStatus == 64) {
            sinceStatus = 0;
            total += ev.bytes.size();
        } else {
            total += ev.bytes.size() - 1;
        }
    }
    return total;
}

inline std::uint64_t fullBytes(const std::vector<sim::TimedMidi>& timeline) {
    std::uint64_t n = 0;
    for (const sim::TimedMidi& ev : timeline) n += ev.bytes.size();
    return n;
}

}  // namespace kelmidtool
