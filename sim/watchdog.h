// The watchdog: a run that cannot end stops with a fault, not a hang.
//
// The driver busy-waits without a limit (on THRE for every byte), so a
// device that never gives the awaited status would spin the model for ever.
// A spin is the processor reading one port, and no other port, at one
// interrupt nesting level, with the reads never more than kSpinGapLimit
// apart: when one lasts longer than the spin limit the run stops with a
// fault naming the port, the value last read and the time.  1 s by default
// (no wait of the driver on one port lasts a tenth of that); 0 turns the
// detector off.  A read of the spin's port costs a count and a time stamp;
// the clock is looked at once per gap limit.  Skipped polls (fast-forward)
// count as reads, and a skip never passes the read at which the watchdog
// would stop the run.
#pragma once

#include <cstdint>

#include "sim/clock.h"

namespace sim {

// The watchdog of a Machine (one of its parts, sim/machine.h).  The spins
// it watches are in the records of fast-forward (sim/fast_forward.h),
// which follow the same reads.
class Watchdog {
public:
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    static constexpr Time kDefaultSpinLimit = 1 * kSecond;
    static constexpr Time kSpinGapLimit = 100 * kMillisecond;
    void setSpinLimit(Time limit);
    Time spinLimit() const { return spinLimit_; }
    // An absolute virtual time the run may not pass, for whatever reason it
    // would (a loop in a handler, a wait on the clock): reaching it stops
    // the run with a fault.  0 = no limit (the default).
    void setTimeLimit(Time at);
    Time timeLimit() const { return timeLimit_; }

protected:
    Watchdog() = default;
    // A read of the spin's port past its quiet time: time to look at the
    // gap since the last read and at the length of the spin.  The read
    // itself is counted after this.
    void spinCheck(std::uint16_t port, std::uint8_t value);

    Time spinLimit_ = kDefaultSpinLimit;
    // How long reads of a new spin need no look at the clock:
    // min(kSpinGapLimit, spinLimit_), or for ever without a watchdog.
    Time spinQuiet_ = kSpinGapLimit;

private:
    Machine& machine();
    Time timeLimit_ = 0;
    EventId timeLimitEvent_ = 0;
};

}  // namespace sim
