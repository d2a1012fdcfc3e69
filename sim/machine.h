// The simulated PC: virtual time, the event queue, the processor's interrupt
// flag and check points, and the I/O bus.  Deterministic and single-threaded:
// the same inputs give the same run, to the nanosecond.
//
// The machine is put together from its parts, each in a header of its own:
//   sim/clock.h         time, the event queue, sim::Timer
//   sim/bus.h           the I/O bus: port devices, the trace, unclaimed writes
//   sim/processor.h     the interrupt flag, INTR, check points, the delay loop
//   sim/fast_forward.h  the records of polls, and the skipping of busy waits
//   sim/watchdog.h      the spin limit and the time limit
//   sim/backtrace.h     the frames of what is running, sim::FrameScope
//   sim/code.h          code addresses and the interrupt vector table
// with what it costs in sim/profile.h and sim::Fault in sim/fault.h.  A
// device includes the parts it uses; this header gives all of them.
//
// The parts are the bases of one Machine and nothing else: each has its own
// slice of the machine's interface and keeps its own state.  Where one needs
// another's state (an interrupt charges its entry and starts a fresh poll
// record, a skipped wait moves time and check points on), its source reaches
// the whole machine (machine(), the object it is a base of, which lets its
// parts in) rather than through a pointer kept or a virtual call.  The port
// accesses, the hot path that crosses the most parts, are the machine's own,
// inline below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/backtrace.h"
#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/code.h"
#include "sim/fast_forward.h"
#include "sim/fault.h"
#include "sim/processor.h"
#include "sim/profile.h"
#include "sim/watchdog.h"

namespace sim {

class FarMemory;

// The parts in this order, each with the fields of its fast paths first,
// keep what a port access touches in a few cache lines at the start of the
// machine; the back trace and its frames come last (first, the receive path
// measured slower).
class Machine : public Clock,
                public Processor,
                public Bus,
                public Watchdog,
                public FastForward,
                public CodeSpace,
                public BackTrace {
public:
    explicit Machine(const MachineProfile& profile = MachineProfile::isa486());
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine that the platform calls of the driver go to: the most
    // recently constructed one that is still alive.
    static Machine& current() {
        if (!currentMachine_) noCurrentMachine();
        return *currentMachine_;
    }
    static bool hasCurrent() { return currentMachine_ != nullptr; }

    const MachineProfile& profile() const { return profile_; }
    // A number no other machine of this process has had: the services that
    // keep state per Windows session use it to see a new machine, even one
    // built where an old one stood.
    std::uint64_t serial() const { return serial_; }

    // ---- the processor's IN and OUT: charged, performed, traced, then a
    // check point.
    std::uint8_t portIn(std::uint16_t port) {
        charge(portAccessCost_);
        std::uint8_t v = readCycle(port);
        Watch& w = *watch_;
        if (port == w.port) {
            // The spin goes on: within its quiet time a read is a count; a
            // pass of a busy wait if nothing else happened since the last.
            if (now_ >= w.quietUntil) spinCheck(port, v);
            if (v == w.value && activity_ == w.activity) {
                if (notePass(w, now_, checkPoints_, enables_, kPortPassesBeforeSkipping))
                    trySkip(w, 0);
            } else {
                w.value = v;
                w.alike = 0;
            }
            ++w.reads;
        } else {
            // A new spin, which cannot have lasted too long yet.
            w.port = port;
            w.value = v;
            w.since = now_;
            w.reads = 1;
            w.quietUntil = now_ + spinQuiet_;
            w.alike = 0;
        }
        w.last = now_;
        w.activity = ++activity_;
        w.checkPoints = checkPoints_;
        w.enables = enables_;
        checkPoint();
        return v;
    }
    void portOut(std::uint16_t port, std::uint8_t value) {
        charge(portAccessCost_);
        watch_->port = kNoSpin;
        ++activity_;
        writeCycle(port, value);
        checkPoint();
    }

    // ---- far memory: the descriptor table (sim/farmem.h)
    FarMemory& farMemory() { return *farMemory_; }

    // ---- objects that live and die with the machine (KERNEL's global heap
    // over its far memory), found again by key; destroyed first when the
    // machine goes.
    void attach(const void* key, std::shared_ptr<void> object);
    void* attached(const void* key) const;

    // ---- failures of the model itself
    // A feature the model does not have, or an access it cannot accept:
    // stops the run with a message naming it (throws sim::Fault).
    [[noreturn]] void fault(const std::string& message) const;

private:
    friend class BackTrace;
    friend class Clock;
    friend class Processor;
    friend class Bus;
    friend class FastForward;
    friend class Watchdog;
    friend class CodeSpace;
    [[noreturn]] static void noCurrentMachine();
    static void makeCurrent(Machine* m);

    // The machine of BackTrace::current_ (FrameScope's), kept as itself:
    // current() is on every port access of the driver, and the back trace's
    // pointer would need adjusting first.
    static Machine* currentMachine_;

    std::uint64_t serial_;
    MachineProfile profile_;
    FarMemory* farMemory_ = nullptr;
    struct Owned;
    std::unique_ptr<Owned> owned_;  // far memory and the attached objects
};

}  // namespace sim
