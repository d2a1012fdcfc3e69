// The simulated PC: virtual time, the event queue, the processor's interrupt
// flag and check points, and the I/O bus.  Deterministic and single-threaded:
// the same inputs give the same run, to the nanosecond.
//
// Everything that happens on the machine is either a cost charged to the
// running code (a port access, an I/O delay, a timeGetTime call, a delay-loop
// iteration) or an event on the queue (a character finishing on the line, a
// reply from the synthesizer, a timer).  Time moves only through these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {

using Time = std::uint64_t;  // nanoseconds of virtual time
constexpr Time kMicrosecond = 1000;
constexpr Time kMillisecond = 1000 * kMicrosecond;
constexpr Time kSecond = 1000 * kMillisecond;

// What each kind of work costs on the modelled machine.
struct MachineProfile {
    std::string name;
    Time portAccess;       // one IN or OUT on the ISA bus
    Time ioDelay;          // the driver's I/O recovery delay
    Time timeGetTimeCall;  // one call of timeGetTime
    Time delayLoopIteration;  // one pass of the fixed-cost delay loop
    Time interruptEntry;   // acknowledge, vector fetch and IRET together
    static MachineProfile isa486();  // the default: a 486 DX2/66 on an 8 MHz ISA bus
    static MachineProfile isa386();  // a 386SX/16, for slower-machine runs
};

using EventId = std::uint64_t;

class Machine {
public:
    explicit Machine(const MachineProfile& profile = MachineProfile::isa486());
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine that the platform calls of the driver go to: the most
    // recently constructed one that is still alive.
    static Machine& current();
    static bool hasCurrent();

    const MachineProfile& profile() const;

    // ---- time and events
    Time now() const;
    // Schedules fn at absolute time `at` (not before now).  Events at the
    // same time run in the order they were scheduled.
    EventId schedule(Time at, std::function<void()> fn);
    EventId scheduleIn(Time delay, std::function<void()> fn);
    void cancel(EventId id);
    bool hasPendingEvents() const;
    Time nextEventTime() const;  // only when hasPendingEvents()
    // Charges `cost` to the running code: time moves on and every event due
    // meanwhile runs, in order.  Not a check point by itself.
    void charge(Time cost);
    // Idle: moves time on to `t`, running events, taking interrupts as they
    // come when the interrupt flag is set (a HLT loop).
    void idleUntil(Time t);

    // ---- processor
    bool interruptsEnabled() const;
    void setInterruptsEnabled(bool on);
    // A point between two instructions: a pending, unmasked interrupt is
    // taken here if the flag is set (flag cleared, handler called through
    // the vector table, flag restored on return).
    void checkPoint();
    std::uint64_t checkPointCount() const;
    // Runs fn as an interrupt handler at the n-th check point from now
    // (1 = the next) at which the interrupt flag is set; used by tests to
    // sweep every interleaving of a scenario.
    void interruptAtCheckPoint(std::uint64_t n, std::function<void()> fn);

    // ---- failures of the model itself
    // A feature the model does not have, or an access it cannot accept:
    // stops the run with a message naming it (throws sim::Fault).
    [[noreturn]] void fault(const std::string& message) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend struct MachineAccess;
};

// Thrown by Machine::fault: the run cannot go on (a general protection
// fault, an unmodelled device mode, an unknown port or vector).
struct Fault {
    std::string message;
};

}  // namespace sim
