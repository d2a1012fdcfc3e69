// What each kind of work costs on the modelled machine.
#pragma once

#include <string>

#include "sim/clock.h"

namespace sim {

struct MachineProfile {
    std::string name;
    Time portAccess;          // one IN or OUT on the ISA bus
    Time ioDelay;             // the driver's I/O recovery delay
    Time timeGetTimeCall;     // one call of timeGetTime
    Time delayLoopIteration;  // one pass of the fixed-cost delay loop
    Time interruptEntry;      // acknowledge, vector fetch and IRET together
    // The default: a 486 DX2/66 on an 8 MHz ISA bus.  An ISA I/O cycle with
    // its wait states is about 1 us; the recovery delay (two short jumps
    // flushing the prefetch queue) about 0.5 us; timeGetTime is a far call
    // into MMSYSTEM reading the timer driver, about 3 us; a delay-loop pass
    // is twelve jumps and a LOOP, about 13 cycles at 66 MHz with the
    // prefetch queue flushed each time, i.e. about 0.4 us; an interrupt
    // through Windows' virtual PIC costs about 20 us all told.
    static MachineProfile isa486();
    static MachineProfile isa386();  // a 386SX/16, for slower-machine runs
};

}  // namespace sim
