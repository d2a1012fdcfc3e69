// Hex text for the faults and back traces of the simulated PC and of the
// Windows on it (sources only: not part of the machine's interface).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

inline std::string hex(std::uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

// "sel:off"
inline std::string farAddress(std::uint32_t a) {
    return hex(a >> 16, 4) + ":" + hex(a & 0xFFFF, 4);
}

}  // namespace sim
