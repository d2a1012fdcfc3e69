// An interrupt controller for tests of the machine alone: its acknowledge
// gives vector 40h and withdraws the request, unless the source is set to
// stay asserted (stuck).
#pragma once

#include <cstdint>

#include "sim/machine.h"

namespace simtest {

struct Vector40Pic : sim::InterruptController {
    explicit Vector40Pic(sim::Machine& machine) : m(machine) {}
    std::uint8_t acknowledge() override {
        if (!stuck) m.setInterruptRequest(false);
        return 0x40;
    }
    sim::Machine& m;
    bool stuck = false;
};

}  // namespace simtest
