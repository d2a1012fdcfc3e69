// The run cannot go on.
#pragma once

#include <string>

#include "sim/clock.h"

namespace sim {

// Thrown by Machine::fault: the run cannot go on (a general protection
// fault, an unmodelled device mode, an unknown port or vector).
struct Fault {
    std::string message;
    Time at = 0;  // virtual time of the fault
};

}  // namespace sim
