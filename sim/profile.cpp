#include "sim/profile.h"

namespace sim {

MachineProfile MachineProfile::isa486() {
    MachineProfile p;
    p.name = "486 DX2/66, 8 MHz ISA";
    p.portAccess = 1000;
    p.ioDelay = 500;
    p.timeGetTimeCall = 3000;
    p.delayLoopIteration = 400;
    p.interruptEntry = 20000;
    return p;
}

MachineProfile MachineProfile::isa386() {
    MachineProfile p;
    p.name = "386SX/16, 8 MHz ISA";
    p.portAccess = 1500;
    p.ioDelay = 1500;
    p.timeGetTimeCall = 12000;
    p.delayLoopIteration = 1600;
    p.interruptEntry = 60000;
    return p;
}

}  // namespace sim
