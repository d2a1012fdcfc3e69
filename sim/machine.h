// The simulated PC: virtual time, the event queue, the processor's interrupt
// flag and check points, and the I/O bus.  Deterministic and single-threaded:
// the same inputs give the same run, to the nanosecond.
//
// Everything that happens on the machine is either a cost charged to the
// running code (a port access, an I/O delay, a timeGetTime call, a delay-loop
// iteration) or an event on the queue (a character finishing on the line, a
// reply from the synthesizer, a timer).  Time moves only through these.
//
// Interrupts are taken only at check points (port accesses, re-enabling the
// flag, delay-loop iterations, idle waits): code between two check points is
// atomic, as the instructions between two interrupts are on the real
// processor.  A taken interrupt clears the flag, fetches the vector from the
// interrupt controller (INTA), calls the handler found in the vector table
// as a plain nested call on the current stack, and restores the flag when
// the handler returns (IRET).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

using Time = std::uint64_t;  // nanoseconds of virtual time
constexpr Time kMicrosecond = 1000;
constexpr Time kMillisecond = 1000 * kMicrosecond;
constexpr Time kSecond = 1000 * kMillisecond;

// What each kind of work costs on the modelled machine.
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

using EventId = std::uint64_t;

class Machine;

// An event its owner keeps and starts again and again (a UART's shift
// register, its character timeout, a character on the cable): starting it
// allocates nothing.  When due it calls `fn(context)`.  Starting a pending
// timer moves it (as a cancel and a schedule would); a timer destroyed while
// pending is cancelled.  Same-time events run in the order they were
// started or scheduled, timers and scheduled functions alike.
class Timer {
public:
    using Callback = void (*)(void* context);
    Timer(Machine& m, Callback fn, void* context) : machine_(&m), fn_(fn), context_(context) {}
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // `Timer::method<T, &T::f>` calls f on the context (a T).
    template <class T, void (T::*F)()>
    static void method(void* context) {
        (static_cast<T*>(context)->*F)();
    }

    void startAt(Time at);
    void startIn(Time delay);
    void stop();
    bool pending() const { return index_ >= 0; }
    Time dueAt() const { return at_; }  // only while pending

private:
    friend class Machine;
    Machine* machine_;
    Callback fn_;
    void* context_;
    Time at_ = 0;
    std::uint64_t sequence_ = 0;
    std::int64_t index_ = -1;  // place in the machine's queue, -1: not pending
};

// A device on the I/O bus.  Called for every access to a port it claimed;
// the access has already been charged and traced.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual std::uint8_t portRead(std::uint16_t port) = 0;
    virtual void portWrite(std::uint16_t port, std::uint8_t value) = 0;
    // Whether a read of `port` right now would have no side effect and give
    // the same value as a read at any later time until the next event on
    // the queue or the next write to the device.  The machine may skip the
    // polls of a busy wait on such a port (see Machine::setFastForward);
    // false, the default, never lets it.
    virtual bool readIsSteady(std::uint16_t port) const { return false; }
};

// The interrupt controller at the processor's INTR pin (the master 8259A).
class InterruptController {
public:
    virtual ~InterruptController() = default;
    // The interrupt acknowledge cycle: the vector the controller puts on
    // the bus.
    virtual std::uint8_t acknowledge() = 0;
};

// One port access as the bus saw it.
struct PortAccess {
    Time at;
    std::uint16_t port;
    std::uint8_t value;
    bool write;
};

class FarMemory;

// Code that is not a host routine: the routines of a real binary run by an
// x86 engine.  The machine calls them where it calls host code (a far call,
// an interrupt through a vector), so that a vector may hold either.
class GuestCode {
public:
    virtual ~GuestCode() = default;
    virtual bool isGuestCode(std::uint32_t address) const = 0;
    virtual std::string guestCodeName(std::uint32_t address) const = 0;
    // A far call (the routine returns with RETF) or, with `interrupt`, an
    // interrupt (the routine returns with IRET).
    virtual void callGuest(std::uint32_t address, bool interrupt) = 0;
};

class Machine {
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

    // ---- time and events
    Time now() const { return now_; }
    // Schedules fn at absolute time `at` (not before now).  Events at the
    // same time run in the order they were scheduled.
    EventId schedule(Time at, std::function<void()> fn);
    EventId scheduleIn(Time delay, std::function<void()> fn);
    void cancel(EventId id);
    bool hasPendingEvents() const;
    Time nextEventTime() const { return nextDue_; }  // only when hasPendingEvents()
    // Charges `cost` to the running code: time moves on and every event due
    // meanwhile runs, in order.  Not a check point by itself.
    void charge(Time cost) {
        Time target = now_ + cost;
        if (target < nextDue_) {
            now_ = target;
        } else {
            chargeWithEvents(target);
        }
    }
    // Idle: moves time on to `t`, running events, taking interrupts as they
    // come when the interrupt flag is set (a HLT loop).
    void idleUntil(Time t);

    // ---- processor
    bool interruptsEnabled() const { return interruptFlag_; }
    void setInterruptsEnabled(bool on) {
        if (on && !interruptFlag_) ++enables_;
        interruptFlag_ = on;
        slowCheckPoint_ = on && (intr_ || injectedPending_);
    }
    // A point between two instructions: a pending, unmasked interrupt is
    // taken here if the flag is set (flag cleared, handler called through
    // the vector table, flag restored on return).
    void checkPoint() {
        ++checkPoints_;
        if (slowCheckPoint_) slowCheckPoint();
    }
    std::uint64_t checkPointCount() const { return checkPoints_; }
    // Runs fn as an interrupt handler at the n-th check point from now
    // (1 = the next) at which the interrupt flag is set; used by tests to
    // sweep every interleaving of a scenario.
    void interruptAtCheckPoint(std::uint64_t n, std::function<void()> fn);
    // The processor's INTR pin, driven by the interrupt controller.
    void setInterruptRequest(bool asserted);
    bool interruptRequest() const;
    void setInterruptController(InterruptController* pic);
    // Number of interrupts taken (hardware and injected) since power-on,
    // and how deeply they are nested right now.
    std::uint64_t interruptsTaken() const;
    int interruptDepth() const;
    // The fixed-cost delay loop: `iterations` passes, each charged and each
    // a check point.  Long stretches with nothing that could intervene are
    // charged in one step, with the same result as stepping.
    void runDelayLoop(std::uint32_t iterations);

    // ---- fast-forward of polled waits
    // A busy wait polls one input (a port, or the clock through
    // timeGetTime) in a loop whose passes are alike: the same value read,
    // the same cost, the same check points, nothing else done on the
    // machine, and interrupts let in at some point of each pass.  When the
    // input cannot change before the next event (the device says so, or
    // the clock's next tick is later), the passes up to that event are
    // charged in one step: time, check points, port trace entries and the
    // watchdog's count move on exactly as if each poll had been made, and
    // the code sees the same values at the same virtual times.  The machine
    // cannot see the poller's own variables, so a wait it skips must be one
    // that only the value read ends; the driver's counted poll (the receive
    // handler's persistence) runs with interrupts off and is never skipped.
    // Only polls made under a call frame (pushFrame: an entry point of the
    // driver, an interrupt handler) are the driver's; host code polling
    // outside every frame may look at now() between polls and is left alone.
    // Off while an injected interrupt is pending, so that a sweep visits
    // every check point.  On by default (KELMID_FAST_FORWARD=0 in the
    // environment turns it off for every machine).
    void setFastForward(bool on);
    bool fastForward() const { return fastForward_; }
    // Polls skipped since power-on.
    std::uint64_t pollsSkipped() const { return pollsSkipped_; }
    // A poll of the clock: timeGetTime read `value` after charging its cost,
    // and that value holds until `changesAt`.  Called before the call's
    // check point.
    void notePollOfClock(std::uint32_t value, Time changesAt);

    // ---- code addresses and the interrupt vector table
    // A far code address for a host routine (an interrupt handler, a device
    // API entry).  Code addresses live in selectors of their own, distinct
    // from every data selector of far memory.
    std::uint32_t registerCode(std::function<void()> fn, const std::string& name);
    // The same, registered once per `key` (e.g. the routine's own address):
    // asking again with the same key gives the same far address.
    std::uint32_t codeFor(const void* key, std::function<void()> fn, const std::string& name);
    bool isCode(std::uint32_t address) const;
    std::string codeName(std::uint32_t address) const;
    // Far call to a registered address (or guest code); anything else is a
    // fault naming `what` was being called.
    void callCode(std::uint32_t address, const std::string& what);
    // The engine whose code addresses count as code too (null: none).
    void setGuestCode(GuestCode* guest);
    GuestCode* guestCode() const;
    // The 256 vectors; 0 = none.  Setting a vector to an address that is
    // not code is a fault, as is taking an interrupt through an empty one.
    std::uint32_t vector(std::uint8_t n) const;
    void setVector(std::uint8_t n, std::uint32_t address);

    // ---- the I/O bus
    // Ports nobody claimed read FFh; writes to them are recorded.
    void claimPorts(std::uint16_t first, unsigned count, PortDevice* device);
    void releasePorts(std::uint16_t first, unsigned count);
    // A processor IN or OUT: charged, performed, traced, then a check point.
    std::uint8_t portIn(std::uint16_t port) {
        charge(portAccessCost_);
        PortDevice* d = ports_[port];
        std::uint8_t v = d ? d->portRead(port) : 0xFF;
        if (tracing_) traceAccess(port, v, false);
        Watch& w = *watch_;
        if (port == w.port) {
            // The spin goes on: within its quiet time a read is a count; a
            // pass of a busy wait if nothing else happened since the last.
            if (now_ >= w.quietUntil) spinCheck(port, v);
            if (v == w.value && activity_ == w.activity) {
                if (notePass(w, kPortPassesBeforeSkipping)) trySkip(w, 0);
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
        if (tracing_) traceAccess(port, value, true);
        watch_->port = kNoSpin;
        ++activity_;
        busWrite(port, value);
        checkPoint();
    }
    // The bus access alone (no cost, no trace, no check point), for tools
    // and tests that look at a device without disturbing the run's timing.
    // Reads still have their side effects.
    std::uint8_t busRead(std::uint16_t port);
    void busWrite(std::uint16_t port, std::uint8_t value);

    void setTracing(bool on);
    bool tracing() const { return tracing_; }
    const std::vector<PortAccess>& trace() const;
    void clearTrace();
    const std::vector<PortAccess>& unclaimedWrites() const;
    void clearUnclaimedWrites();

    // ---- far memory: the descriptor table and global blocks (sim/farmem.h)
    FarMemory& farMemory() { return *farMemory_; }

    // ---- objects that live and die with the machine (an x86 engine over it),
    // found again by key; destroyed first when the machine goes.
    void attach(const void* key, std::shared_ptr<void> object);
    void* attached(const void* key) const;

    // ---- the watchdog: a run that cannot end stops with a fault, not a hang
    // The driver busy-waits without a limit (on THRE for every byte), so a
    // device that never gives the awaited status would spin the model for
    // ever.  A spin is the processor reading one port, and no other port, at
    // one interrupt nesting level, with the reads never more than
    // kSpinGapLimit apart: when one lasts longer than the spin limit the run
    // stops with a fault naming the port, the value last read and the time.
    // 1 s by default (no wait of the driver on one port lasts a tenth of
    // that); 0 turns the detector off.  A read of the spin's port costs a
    // count and a time stamp; the clock is looked at once per gap limit.
    // Skipped polls (fast-forward) count as reads, and a skip never passes
    // the read at which the watchdog would stop the run.
    static constexpr Time kDefaultSpinLimit = 1 * kSecond;
    static constexpr Time kSpinGapLimit = 100 * kMillisecond;
    void setSpinLimit(Time limit);
    Time spinLimit() const { return spinLimit_; }
    // An absolute virtual time the run may not pass, for whatever reason it
    // would (a loop in a handler, a wait on the clock): reaching it stops
    // the run with a fault.  0 = no limit (the default).
    void setTimeLimit(Time at);
    Time timeLimit() const;

    // ---- back trace: what the simulated PC is running, innermost last
    // Entry points into the driver, interrupt handlers, callbacks into
    // applications and dialog procedures push a frame for as long as they
    // run; a fault names them, so that a general protection fault says who
    // made the access.  `what` is a constant text; a and b say more (a
    // message number, a far address).
    struct CallFrame {
        const char* what;
        std::uint32_t a;
        std::uint32_t b;
    };
    static constexpr const char* kFarCallFrame = "far call";  // a = the code address
    // A guest interrupt handler taken through a vector (a = its address):
    // "driver interrupt handler at sel:off (routine)", as the host build's
    // handler is named.
    static constexpr const char* kGuestInterruptFrame = "driver interrupt handler";
    void pushFrame(const char* what, std::uint32_t a = 0, std::uint32_t b = 0) {
        if (frameCount_ < kMaxFrames) frames_[frameCount_] = CallFrame{what, a, b};
        ++frameCount_;
    }
    void popFrame() {
        if (frameCount_ > 0) --frameCount_;
    }
    // "MODMESSAGE(message 8) <- ..." from the innermost frame out; empty when
    // nothing is running.
    std::string backTrace() const;

    // ---- failures of the model itself
    // A feature the model does not have, or an access it cannot accept:
    // stops the run with a message naming it (throws sim::Fault).
    [[noreturn]] void fault(const std::string& message) const;

private:
    std::uint64_t serial_;
    [[noreturn]] static void noCurrentMachine();
    friend class Timer;
    [[noreturn, gnu::cold, gnu::noinline]] void pastFault(const char* what, Time at) const;
    void startTimer(Timer& t, Time at);
    void stopTimer(Timer& t);
    void chargeWithEvents(Time target);
    void slowCheckPoint();
    void updateSlowPath();
    void spinCheck(std::uint16_t port, std::uint8_t value);
    void forgetSpin(int depth);
    void enterLevel(int depth);
    bool callHostCode(std::uint32_t address);  // false: not a host routine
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
    // more pass of a busy wait.  True when enough passes have been alike to
    // try a skip.
    bool notePass(Watch& w, unsigned passesBeforeSkipping) {
        Time period = now_ - w.last;
        std::uint64_t points = checkPoints_ - w.checkPoints;
        std::uint64_t enables = enables_ - w.enables;
        if (w.alike > 0 && period == w.period && points == w.passCheckPoints &&
            enables == w.passEnables) {
            ++w.alike;
        } else {
            w.alike = 1;
            w.period = period;
            w.passCheckPoints = points;
            w.passEnables = enables;
        }
        return fastForward_ && w.alike >= passesBeforeSkipping;
    }
    void traceAccess(std::uint16_t port, std::uint8_t value, bool write);
    // Skips the passes of the wait that cannot see anything new.
    // `changesAt` is when the clock's value moves on (unused for a port:
    // its device answers for it).
    void trySkip(Watch& w, Time changesAt);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    static Machine* currentMachine_;
    Time now_ = 0;
    Time nextDue_ = ~Time(0);  // time of the earliest event, or "never"
    Time portAccessCost_ = 0;
    std::uint64_t checkPoints_ = 0;
    // Counts everything the running code does on the machine besides
    // charging time and toggling the interrupt flag: port accesses, clock
    // reads, events, interrupts, calls.  A poll with nothing between it and
    // the one before is a pass of a busy wait.
    std::uint64_t activity_ = 0;
    std::uint64_t enables_ = 0;    // the interrupt flag set (CLI to STI)
    bool slowCheckPoint_ = false;  // interruptFlag_ && (intr_ || injectedPending_)
    bool interruptFlag_ = true;
    bool intr_ = false;             // the INTR pin
    bool injectedPending_ = false;  // an interruptAtCheckPoint still to come
    bool tracing_ = false;
    MachineProfile profile_;
    bool fastForward_ = true;
    Time spinLimit_ = kDefaultSpinLimit;
    // How long reads of a new spin need no look at the clock:
    // min(kSpinGapLimit, spinLimit_), or for ever without a watchdog.
    Time spinQuiet_ = kSpinGapLimit;
    PortDevice** ports_ = nullptr;  // the bus: a device per port, or null
    FarMemory* farMemory_ = nullptr;
    // The back trace; frames past the array are counted, not kept.
    static constexpr int kMaxFrames = 64;
    CallFrame frames_[kMaxFrames];
    int frameCount_ = 0;
    // One record per interrupt nesting level; deeper levels share the last.
    static constexpr int kSpinLevels = 8;
    Watch watches_[kSpinLevels];
    Watch* watch_ = &watches_[0];  // the record of the current nesting level
    Watch clock_;
    std::uint64_t pollsSkipped_ = 0;
    friend struct MachineAccess;
    friend class FrameScope;
};

inline void Timer::startAt(Time at) { machine_->startTimer(*this, at); }
inline void Timer::startIn(Time delay) { machine_->startTimer(*this, machine_->now_ + delay); }
inline void Timer::stop() {
    if (index_ >= 0) machine_->stopTimer(*this);
}

// Pushes a frame on the current machine (if any) for its own lifetime.
class FrameScope {
public:
    explicit FrameScope(const char* what, std::uint32_t a = 0, std::uint32_t b = 0)
        : machine_(Machine::currentMachine_) {
        if (machine_) machine_->pushFrame(what, a, b);
    }
    ~FrameScope() {
        if (machine_ && Machine::currentMachine_ == machine_) machine_->popFrame();
    }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

private:
    Machine* machine_;
};

// Thrown by Machine::fault: the run cannot go on (a general protection
// fault, an unmodelled device mode, an unknown port or vector).
struct Fault {
    std::string message;
    Time at = 0;  // virtual time of the fault
};

}  // namespace sim
