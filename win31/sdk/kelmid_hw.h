// Host backend: the machine services are calls into the simulated PC
// (win31/sdk/hw.cpp).  Port input and output and the recovery delay,
// made several times for every byte the UART moves, are in line here: each
// is one call on the current machine.
#pragma once

#include "sim/machine.h"

inline BYTE inp(WORD port) { return sim::Machine::current().portIn(port); }

inline void outp(WORD port, BYTE value) { sim::Machine::current().portOut(port, value); }

inline void IoDelay(void) {
    sim::Machine& m = sim::Machine::current();
    m.charge(m.profile().ioDelay);
}
