// The machine's virtual time and its event queue.
//
// Everything that happens on the machine is either a cost charged to the
// running code (a port access, an I/O delay, a timeGetTime call, a delay-loop
// iteration) or an event on the queue (a character finishing on the line, a
// reply from the synthesizer, a timer).  Time moves only through these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace sim {

using Time = std::uint64_t;  // nanoseconds of virtual time
constexpr Time kMicrosecond = 1000;
constexpr Time kMillisecond = 1000 * kMicrosecond;
constexpr Time kSecond = 1000 * kMillisecond;

using EventId = std::uint64_t;

class Clock;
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
    Timer(Clock& clock, Callback fn, void* context) : clock_(&clock), fn_(fn), context_(context) {}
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
    friend class Clock;
    Clock* clock_;
    Callback fn_;
    void* context_;
    Time at_ = 0;
    std::uint64_t sequence_ = 0;
    std::int64_t index_ = -1;  // place in the clock's queue, -1: not pending
};

// The clock of a Machine (one of its parts, sim/machine.h).
class Clock {
public:
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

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

protected:
    Clock();
    ~Clock();

    Time now_ = 0;
    Time nextDue_ = ~Time(0);  // time of the earliest event, or "never"
    // Counts everything the running code does on the machine besides
    // charging time and toggling the interrupt flag: port accesses, clock
    // reads, events, interrupts, calls.  A poll with nothing between it and
    // the one before is a pass of a busy wait (sim/fast_forward.h).
    std::uint64_t activity_ = 0;

private:
    friend class Timer;
    Machine& machine();
    const Machine& machine() const;
    [[noreturn, gnu::cold, gnu::noinline]] void pastFault(const char* what, Time at) const;
    void startTimer(Timer& t, Time at);
    void stopTimer(Timer& t);
    void chargeWithEvents(Time target);

    struct Queue;
    std::unique_ptr<Queue> queue_;
};

inline void Timer::startAt(Time at) { clock_->startTimer(*this, at); }
inline void Timer::startIn(Time delay) { clock_->startTimer(*this, clock_->now_ + delay); }
inline void Timer::stop() {
    if (index_ >= 0) clock_->stopTimer(*this);
}

}  // namespace sim
