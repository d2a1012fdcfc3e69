#include "sim/clock.h"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine.h"

namespace sim {

// The event queue: a binary heap of timers ordered by (time, sequence),
// the sequence rising with every start, so that same-time events run in
// the order they were started.  Each timer knows its place, so that a
// cancel takes it out at once and the heap holds only live events.
struct Clock::Queue {
    explicit Queue(Clock& c) : clock(c) {}
    Clock& clock;  // owns the fields read on the fast path

    std::vector<Timer*> heap;
    std::uint64_t nextSequence = 1;

    static bool before(const Timer* a, const Timer* b) {
        return a->at_ != b->at_ ? a->at_ < b->at_ : a->sequence_ < b->sequence_;
    }
    void place(std::size_t i, Timer* t) {
        heap[i] = t;
        t->index_ = static_cast<std::int64_t>(i);
    }
    void siftUp(std::size_t i) {
        Timer* t = heap[i];
        while (i > 0) {
            std::size_t parent = (i - 1) / 2;
            if (!before(t, heap[parent])) break;
            place(i, heap[parent]);
            i = parent;
        }
        place(i, t);
    }
    void siftDown(std::size_t i) {
        Timer* t = heap[i];
        const std::size_t n = heap.size();
        for (;;) {
            std::size_t c = 2 * i + 1;
            if (c >= n) break;
            if (c + 1 < n && before(heap[c + 1], heap[c])) ++c;
            if (!before(heap[c], t)) break;
            place(i, heap[c]);
            i = c;
        }
        place(i, t);
    }
    void insert(Timer* t, Time at) {
        t->at_ = at;
        t->sequence_ = nextSequence++;
        heap.push_back(t);
        siftUp(heap.size() - 1);
        clock.nextDue_ = heap.front()->at_;
    }
    void erase(Timer* t) {
        std::size_t i = static_cast<std::size_t>(t->index_);
        t->index_ = -1;
        Timer* last = heap.back();
        heap.pop_back();
        if (last != t) {
            place(i, last);
            siftDown(i);
            siftUp(static_cast<std::size_t>(last->index_));
        }
        clock.nextDue_ = heap.empty() ? ~Time(0) : heap.front()->at_;
    }
    // Runs every event due at or before `until`, each at its own time.
    void runEventsUntil(Time until) {
        while (!heap.empty() && heap.front()->at_ <= until) {
            Timer* t = heap.front();
            erase(t);
            clock.now_ = std::max(clock.now_, t->at_);
            ++clock.activity_;
            t->fn_(t->context_);
        }
    }

    // Scheduled functions: a slot each, reused.  An id names its slot in its
    // low bits and the start's sequence above them.
    static constexpr unsigned kSlotBits = 24;
    static constexpr EventId kSlotMask = (EventId(1) << kSlotBits) - 1;
    struct Slot {
        Slot(Queue& queue, std::uint32_t i)
            : owner(queue), index(i), timer(queue.clock, &run, this) {}
        Queue& owner;
        std::uint32_t index;
        Timer timer;
        std::function<void()> fn;
        EventId id = 0;  // 0: free
        static void run(void* context) {
            Slot& s = *static_cast<Slot*>(context);
            std::function<void()> fn = std::move(s.fn);
            s.owner.freeSlot(s);
            fn();
        }
    };
    std::deque<Slot> slots;  // a deque: a slot's timer must not move
    std::vector<std::uint32_t> freeSlots;

    void freeSlot(Slot& s) {
        s.fn = nullptr;
        s.id = 0;
        freeSlots.push_back(s.index);
    }
    EventId add(Time at, std::function<void()> fn) {
        std::uint32_t slot;
        if (!freeSlots.empty()) {
            slot = freeSlots.back();
            freeSlots.pop_back();
        } else {
            if (slots.size() > kSlotMask)
                clock.machine().fault("more than 16 million events pending");
            slot = static_cast<std::uint32_t>(slots.size());
            slots.emplace_back(*this, slot);
        }
        Slot& s = slots[slot];
        EventId id = (nextSequence << kSlotBits) | slot;
        s.fn = std::move(fn);
        s.id = id;
        insert(&s.timer, at);
        return id;
    }
    bool remove(EventId id) {
        if ((id & kSlotMask) >= slots.size()) return false;
        Slot& s = slots[id & kSlotMask];
        if (s.id != id) return false;
        erase(&s.timer);
        freeSlot(s);  // the function is dropped here, as the event is gone
        return true;
    }
};

Clock::Clock() : queue_(new Queue(*this)) {}

Clock::~Clock() {
    // Timers that outlive the machine (their owners go later) must not
    // look for it.
    for (Timer* t : queue_->heap) t->index_ = -1;
    queue_->heap.clear();
}

Machine& Clock::machine() { return static_cast<Machine&>(*this); }

const Machine& Clock::machine() const { return static_cast<const Machine&>(*this); }

void Clock::pastFault(const char* what, Time at) const {
    machine().fault(std::string(what) + " in the past (at " + std::to_string(at) + " ns, now " +
                    std::to_string(now_) + " ns)");
}

EventId Clock::schedule(Time at, std::function<void()> fn) {
    if (at < now_) pastFault("event scheduled", at);
    ++activity_;
    return queue_->add(at, std::move(fn));
}

EventId Clock::scheduleIn(Time delay, std::function<void()> fn) {
    return schedule(now_ + delay, std::move(fn));
}

void Clock::cancel(EventId id) {
    if (id == 0) return;              // "no event"
    if (!queue_->remove(id)) return;  // already ran or cancelled
    ++activity_;
}

bool Clock::hasPendingEvents() const { return !queue_->heap.empty(); }

void Clock::startTimer(Timer& t, Time at) {
    if (at < now_) pastFault("timer started", at);
    // As a cancel and a schedule: both are activity.
    if (t.index_ >= 0) {
        queue_->erase(&t);
        ++activity_;
    }
    ++activity_;
    queue_->insert(&t, at);
}

void Clock::stopTimer(Timer& t) {
    if (t.index_ < 0) return;
    queue_->erase(&t);
    ++activity_;
}

Timer::~Timer() {
    if (index_ >= 0) clock_->stopTimer(*this);
}

void Clock::chargeWithEvents(Time target) {
    queue_->runEventsUntil(target);
    if (target > now_) now_ = target;
}

void Clock::idleUntil(Time t) {
    Machine& m = machine();
    m.watch_->port = Machine::kNoSpin;  // a halted processor is not polling
    ++activity_;
    for (;;) {
        m.checkPoint();
        if (nextDue_ > t) {
            // The closing check point is still at the time of the last
            // event: an interrupt taken there may start something (a
            // character, a timer) that falls due before t, and it must run
            // before time moves on to t.
            m.checkPoint();
            if (nextDue_ > t) break;
        }
        queue_->runEventsUntil(nextDue_);
    }
    if (t > now_) now_ = t;
}

}  // namespace sim
