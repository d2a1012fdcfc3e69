/*
 * Stops a simulated run that would never end, by two independent bounds on virtual time. The spin
 * bound is checked lazily: a port read past its record's quiet time enters the check, which either
 * starts a new spin, extends the quiet time or faults. The absolute bound is one scheduled event,
 * replaced whenever the limit changes.
 */
#include "sim/watchdog.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "sim/machine.h"

namespace sim {

// The downcast holds only while every Watchdog is a base subobject of a Machine.
Machine& Watchdog::machine() { return static_cast<Machine&>(*this); }

void Watchdog::setSpinLimit(Time limit) {
    spinLimit_ = limit;
    spinQuiet_ = limit ? std::min(kSpinGapLimit, limit) : Time(1) << 62;
    Machine& m = machine();
    for (int d = 0; d < Machine::kSpinLevels; ++d) m.forgetSpin(d);
}

void Watchdog::spinCheck(std::uint16_t port, std::uint8_t value) {
    Machine& m = machine();
    auto& w = *m.watch_;
    if (!spinLimit_) {
        // No watchdog: the port's further reads take the quiet path.
        w.quietUntil = ~Time(0);
        return;
    }
    const Time now = m.now();
    if (now - w.last > kSpinGapLimit) {
        w.since = now;
        w.reads = 0;
    }
    // Until the gap limit from now has passed, every read of this port comes
    // within it of the one before; the spin limit is the other bound.
    w.quietUntil = std::min(now + kSpinGapLimit, w.since + spinLimit_);
    // A spin of exactly the limit passes. With a 1 s limit and a spin begun at 0, a read at 950 ms
    // sets the quiet time to 1000 ms, not 1050.
    if (now - w.since <= spinLimit_) return;
    char text[320];
    std::snprintf(
        text, sizeof text,
        "watchdog: port %04Xh read %llu times in a row (last value %02Xh) from %.3f ms to %.3f ms "
        "of virtual time at interrupt depth %d, no other port accessed at that depth: a busy wait "
        "that "
        "never ends",
        port, static_cast<unsigned long long>(w.reads + 1), value, w.since / 1e6, now / 1e6,
        m.interruptDepth());
    w.port = Machine::kNoSpin;
    w.quietUntil = 0;
    m.fault(text);
}

void Watchdog::setTimeLimit(Time at) {
    Machine& m = machine();
    if (timeLimitEvent_) m.cancel(timeLimitEvent_);
    timeLimitEvent_ = 0;
    timeLimit_ = at;
    if (at == 0) return;
    if (at <= m.now())
        m.fault("time limit set at " + std::to_string(at) + " ns, which has passed (now " +
                std::to_string(m.now()) + " ns)");
    timeLimitEvent_ = m.schedule(at, [this] {
        // The event has fired, so its id must not be cancelled by a later setTimeLimit.
        timeLimitEvent_ = 0;
        char text[160];
        std::snprintf(text, sizeof text,
                      "watchdog: the run reached its virtual-time limit of %.3f ms without ending",
                      timeLimit_ / 1e6);
        timeLimit_ = 0;
        machine().fault(text);
    });
}

}  // namespace sim
