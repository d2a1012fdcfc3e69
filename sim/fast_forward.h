// Fast-forward of polled waits.
//
// A busy wait polls one input (a port, or the clock through timeGetTime) in
// a loop whose passes are alike: the same value read, the same cost, the
// same check points, nothing else done on the machine, and interrupts let
// in at some point of each pass.  When the input cannot change before the
// next event (the device says so, or the clock's next tick is later), the
// passes up to that event are charged in one step: time, check points, port
// trace entries and the watchdog's count move on exactly as if each poll
// had been made, and the code sees the same values at the same virtual
// times.  The machine cannot see the poller's own variables, so a wait it
// skips must be one that only the value read ends; the driver's counted
// poll (the receive handler's persistence) runs with interrupts off and is
// never skipped.  Only polls made under a call frame (pushFrame: an entry
// point of the driver, an interrupt handler) are the driver's; host code
// polling outside every frame may look at now() between polls and is left
// alone.  Off while an injected interrupt is pending, so that a sweep visits
// every check point.  On by default (KELMID_FAST_FORWARD=0 in the
// environment turns it off for every machine).
#pragma once

#include <cstdint>

#include "sim/clock.h"

namespace sim {

// The fast-forward of a Machine (one of its parts, sim/machine.h): the
// records of the polls it has seen.  The machine notes each read of a port
// (Machine::portIn) and each read of the clock (notePollOfClock).
class FastForward {
public:
    FastForward(const FastForward&) = delete;
    FastForward& operator=(const FastForward&) = delete;

    void setFastForward(bool on) { fastForward_ = on; }
    bool fastForward() const { return fastForward_; }
    // Polls skipped since power-on.
    std::uint64_t pollsSkipped() const { return pollsSkipped_; }
    // A poll of the clock: timeGetTime read `value` after charging its cost,
    // and that value holds until `changesAt`.  Called before the call's
    // check point.
    void notePollOfClock(std::uint32_t value, Time changesAt);

protected:
    FastForward();

    // What was last read at one interrupt nesting level, for the watchdog
    // (the spin: one port read and no other, reads never more than the gap
    // limit apart) and for fast-forward (the last read and the pass before
    // it).  Reads of the spin's port up to `quietUntil` need no look at the
    // clock: by then neither the limit nor the gap can have been passed.
    // The clock's polls (timeGetTime) have a record of their own.
    static constexpr std::uint32_t kNoSpin = 0x10000;     // no port: no spin
    static constexpr std::uint32_t kClockPoll = 0x10001;  // the clock's record
    // Passes of a busy wait seen alike before the rest are skipped.  The
    // clock needs more: straight-line code may read it a few times in a row
    // at the same spacing (the end of one wait and the start of the next),
    // and a skip there would move time under code that is not waiting.  No
    // stretch of the driver outside its waits makes this many alike polls
    // of either.
    static constexpr unsigned kPortPassesBeforeSkipping = 2;
    static constexpr unsigned kClockPassesBeforeSkipping = 8;
    struct Watch {
        std::uint32_t port = kNoSpin;
        std::uint32_t value = 0;     // the last value read
        std::uint64_t activity = 0;  // activity_ right after the last read
        Time since = 0;              // the spin began
        Time last = 0;               // the last read
        Time quietUntil = 0;
        std::uint64_t reads = 0;        // in the spin
        std::uint64_t checkPoints = 0;  // right after the last read
        std::uint64_t enables = 0;
        Time period = 0;  // of the last pass
        std::uint64_t passCheckPoints = 0;
        std::uint64_t passEnables = 0;
        unsigned alike = 0;  // passes in a row alike (0: the value is new)
    };
    // The same input gave the same value with nothing done in between: one
    // more pass of a busy wait, read at `now` with the machine's counts of
    // check points and enables so far.  True when enough passes have been
    // alike to try a skip.
    bool notePass(Watch& w, Time now, std::uint64_t checkPoints, std::uint64_t enables,
                  unsigned passesBeforeSkipping) {
        Time period = now - w.last;
        std::uint64_t points = checkPoints - w.checkPoints;
        std::uint64_t passEnables = enables - w.enables;
        if (w.alike > 0 && period == w.period && points == w.passCheckPoints &&
            passEnables == w.passEnables) {
            ++w.alike;
        } else {
            w.alike = 1;
            w.period = period;
            w.passCheckPoints = points;
            w.passEnables = passEnables;
        }
        return fastForward_ && w.alike >= passesBeforeSkipping;
    }
    // Skips the passes of the wait that cannot see anything new.
    // `changesAt` is when the clock's value moves on (unused for a port:
    // its device answers for it).
    void trySkip(Watch& w, Time changesAt);
    // One record per interrupt nesting level; deeper levels share the last.
    static constexpr int kSpinLevels = 8;
    // forgetSpin: the record of nesting level `depth` starts afresh.
    // enterLevel: the current record becomes that of `depth`.  Both run on
    // every interrupt.
    void forgetSpin(int depth) {
        Watch& w = watches_[depth < kSpinLevels ? depth : kSpinLevels - 1];
        w.port = kNoSpin;
        w.quietUntil = 0;
    }
    void enterLevel(int depth) {
        watch_ = &watches_[depth < kSpinLevels ? depth : kSpinLevels - 1];
    }

    Watch* watch_ = &watches_[0];  // the record of the current nesting level
    bool fastForward_ = true;
    std::uint64_t pollsSkipped_ = 0;
    Watch watches_[kSpinLevels];
    Watch clockPoll_;

private:
    Machine& machine();
};

}  // namespace sim
