// The negotiation matrix: each synthesizer, starting rate, refused rates
// and speed limit with the rate the link must end at and what crosses the
// cable on the way.  Run on the link's routines directly (negotiate_test.cpp)
// and through MMSYSTEM and the driver manager (negotiate_stack_test.cpp).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "link/link.h"
#include "platform/types.h"

namespace linktest {

using Wire = std::vector<std::string>;

struct Scenario {
    const char* name;
    bool attached;
    int model;               // what the synthesizer says it is
    std::uint8_t startRate;  // where it is left at
    std::uint32_t refused;   // bits of rates it will not take
    WORD speedLimit;
    // expectations
    WORD result;
    WORD linkSpeed;
    BYTE modelSeen;
    std::uint16_t divisor;
    Wire wire;
    // The fixed waits that the path takes (ms); the characters and the
    // answers come on top, at most `slackMs` for the whole run.
    double fixedMs;
    double slackMs;
};

// GoogleTest would otherwise print the struct's bytes, padding included.
inline void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Waits of one TryLinkSpeed: acknowledged at once 30 + 5 (+ the answer),
// at the second send 50 + 30 + 5 + 30 + 5, refused 50 + 30 + 5 + 50 + 5.
inline constexpr double kAckFirst = 35, kAckSecond = 120, kRefused = 140;

// One scenario a row, as the columns of Scenario read.
// clang-format off
inline const Scenario kScenarios[] = {
    {"model 1 stays at 38.4k", true, 1, 18, 0, NO_SPEED_LIMIT, 1, 18, 1, 3, {"id@38400"}, 0, 12},
    {"model 2 at 38.4k, no limit", true, 2, 18, 0, NO_SPEED_LIMIT, 1, 19, 2, 1,
     {"id@38400", "s18@28800", "s18@38400", "id@38400", "s18@38400", "s17@38400", "s19@57600"},
     // hunt at 28.8k answered at the repeat, then three acknowledged steps
     5 + kAckSecond + 3 * kAckFirst, 50},
    {"model 3 at 38.4k, no limit", true, 3, 18, 0, NO_SPEED_LIMIT, 1, 19, 3, 1,
     {"id@38400", "s18@28800", "s18@38400", "id@38400", "s18@38400", "s17@38400", "s19@57600"},
     5 + kAckSecond + 3 * kAckFirst, 50},
    {"limit 38.4k: no climb", true, 2, 18, 0, 18, 1, 18, 2, 3,
     {"id@38400", "s18@28800", "s18@38400", "id@38400", "s18@38400"}, 5 + kAckSecond + kAckFirst, 40},
    {"limit 0 means 28.8k: one step down", true, 2, 18, 0, 0, 1, 16, 2, 4,
     {"id@38400", "s18@28800", "s18@38400", "id@38400", "s18@38400", "s16@38400"},
     5 + kAckSecond + 2 * kAckFirst, 45},
    {"limit 28.8k: one step down", true, 2, 18, 0, 16, 1, 16, 2, 4,
     {"id@38400", "s18@28800", "s18@38400", "id@38400", "s18@38400", "s16@38400"},
     5 + kAckSecond + 2 * kAckFirst, 45},
    {"limit 57.6k stops the climb there", true, 2, 18, 0, 17, 1, 17, 2, 2,
     {"id@38400", "s18@28800", "s18@38400", "id@38400", "s18@38400", "s17@38400"},
     5 + kAckSecond + 2 * kAckFirst, 45},
    {"limit 0x17 is no limit", true, 2, 18, 0, 0x17, 1, 19, 2, 1,
     {"id@38400", "s18@28800", "s18@38400", "id@38400", "s18@38400", "s17@38400", "s19@57600"},
     5 + kAckSecond + 3 * kAckFirst, 50},
    {"left at 115.2k", true, 2, 19, 0, NO_SPEED_LIMIT, 1, 19, 2, 1,
     {"id@38400", "s18@28800", "s18@38400", "s18@38400", "s18@38400", "s18@57600", "s18@38400",
      "s18@115200", "id@38400", "s18@38400", "s17@38400", "s19@57600"},
     // first request unanswered, three refused hunts, the fourth answered
     // at once, then three acknowledged steps
     50 + 3 * (5 + kRefused) + 5 + kAckFirst + 3 * kAckFirst, 50},
    {"accepts 57.6k but not 115.2k", true, 2, 18, 1u << 19, NO_SPEED_LIMIT, 1, 17, 2, 2,
     {"id@38400", "s18@28800", "s18@38400", "id@38400", "s18@38400", "s17@38400", "s19@57600",
      "s19@115200"},
     5 + kAckSecond + 2 * kAckFirst + kRefused, 50},
    {"nothing attached", false, 0, 18, 0, NO_SPEED_LIMIT, 0, 18, 0, 3,
     {// the hunt: each command at the rate tried, and again at 38.4k
      "id@38400", "s18@28800", "s18@38400", "s18@38400", "s18@38400", "s18@57600", "s18@38400",
      "s18@115200", "s18@38400", "id@38400",
      // the first attempt and the scan, each sent twice at the rate asked for
      "s18@38400", "s18@38400", "s16@28800", "s16@28800", "s18@38400", "s18@38400", "s17@57600",
      "s17@57600", "s19@115200", "s19@115200"},
     1400, 60},
};
// clang-format on

}  // namespace linktest
