#include "sim/fast_forward.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sim/machine.h"

namespace sim {

namespace {

bool fastForwardByDefault() {
    const char* v = std::getenv("KELMID_FAST_FORWARD");
    return !(v && std::strcmp(v, "0") == 0);
}

}  // namespace

FastForward::FastForward() : fastForward_(fastForwardByDefault()) {}

Machine& FastForward::machine() { return static_cast<Machine&>(*this); }

void FastForward::notePollOfClock(std::uint32_t value, Time changesAt) {
    Machine& m = machine();
    Watch& c = clockPoll_;
    if (c.port == kClockPoll && value == c.value && m.activity_ == c.activity) {
        if (notePass(c, m.now_, m.checkPoints_, m.enables_, kClockPassesBeforeSkipping))
            trySkip(c, changesAt);
    } else {
        c.port = kClockPoll;
        c.value = value;
        c.alike = 0;
    }
    c.last = m.now_;
    c.activity = ++m.activity_;
    c.checkPoints = m.checkPoints_;
    c.enables = m.enables_;
}

void FastForward::trySkip(Watch& w, Time changesAt) {
    Machine& m = machine();
    const Time period = w.period;
    // Passes that let no interrupt in are the handler's own counted polls.
    if (period == 0 || !(w.passEnables > 0 || m.interruptFlag_) || m.intr_ || m.injectedPending_)
        return;
    // Only code that runs under a frame (an entry point, a handler) is the
    // driver's: host code polling outside every frame, a test's or a tool's
    // own loop, may look at the machine's clock directly between its polls.
    if (m.frameCount_ == 0) return;

    // The last time the next skipped poll could be made with nothing
    // changed: before the next event, and before the input changes.
    const bool clock = &w == &clockPoll_;
    Time horizon = m.nextDue_;
    if (clock) {
        horizon = std::min(horizon, changesAt);
    } else {
        PortDevice* d = m.ports_[w.port];
        if (d && !d->readIsSteady(static_cast<std::uint16_t>(w.port))) return;
    }
    if (horizon <= m.now_) return;
    // The passes that fit in `span`: every bound below is a whole number of
    // periods in a span of time, so the least span gives the count.
    Time span = horizon - m.now_ - 1;
    if (!clock) {
        // Not past the read at which the watchdog would stop the run: that
        // read is made for real.
        if (m.spinLimit_) {
            Time end = w.since + m.spinLimit_;
            if (end <= m.now_) return;
            span = std::min(span, end - m.now_);
        }
        if (period > Machine::kSpinGapLimit) return;
    }
    // An endless wait with nothing that could end it is skipped a second at
    // a time (a second's passes and one more): the run hangs either way,
    // but a time limit set later is seen.
    span = std::min(span, kSecond + period);
    const std::uint64_t passes = span / period;
    if (passes == 0) return;

    if (!clock) {
        if (m.tracing_) {
            std::uint8_t v = static_cast<std::uint8_t>(w.value);
            for (std::uint64_t i = 1; i <= passes; ++i)
                m.trace_.push_back(
                    {m.now_ + i * period, static_cast<std::uint16_t>(w.port), v, false});
        }
        w.reads += passes;
    }
    // Short of the next event (the horizon): no event runs on the way.
    m.now_ += passes * period;
    m.checkPoints_ += passes * w.passCheckPoints;
    m.enables_ += passes * w.passEnables;
    pollsSkipped_ += passes;
}

}  // namespace sim
