#include "sim/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>

#include "sim/farmem.h"

namespace sim {

MachineProfile MachineProfile::isa486() {
    MachineProfile p;
    p.name = "486 DX2/66, 8 MHz ISA";
    p.portAccess = 1000;
    p.ioDelay = 500;
    p.timeGetTimeCall = 3000;
    p.delayLoopIteration = 400;
    p.interruptEntry = 20000;
    return p;
}

MachineProfile MachineProfile::isa386() {
    MachineProfile p;
    p.name = "386SX/16, 8 MHz ISA";
    p.portAccess = 1500;
    p.ioDelay = 1500;
    p.timeGetTimeCall = 12000;
    p.delayLoopIteration = 1600;
    p.interruptEntry = 60000;
    return p;
}

namespace {

std::vector<Machine*>& liveMachines() {
    static std::vector<Machine*> machines;
    return machines;
}

// Code addresses: selectors 0x000F, 0x0017, ... (table index 1..31 of the
// local descriptor table, RPL 3), entries 16 bytes apart.  Far memory hands
// out data selectors from index 32 on, so the two never meet.
constexpr std::uint16_t kFirstCodeSelector = 0x000F;
constexpr std::uint32_t kCodeEntryStride = 0x10;
constexpr std::uint32_t kCodeEntriesPerSelector = 0x10000 / kCodeEntryStride;
constexpr std::uint32_t kMaxCodeEntries = 31 * kCodeEntriesPerSelector;

// More interrupts than this at one check point without the handlers
// clearing the request is a model fault (a handler that never acknowledges
// an always-pending source), not something to spin on.
constexpr unsigned kInterruptStormLimit = 100000;

bool fastForwardByDefault() {
    const char* v = std::getenv("KELMID_FAST_FORWARD");
    return !(v && std::strcmp(v, "0") == 0);
}

std::string hex(std::uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

std::string farAddress(std::uint32_t a) { return hex(a >> 16, 4) + ":" + hex(a & 0xFFFF, 4); }

}  // namespace

struct Machine::Impl {
    explicit Impl(Machine& machine) : self(machine) {}
    Machine& self;  // owns the clock fields read on the fast path

    // The event queue: a binary heap of timers ordered by (time, sequence),
    // the sequence rising with every start, so that same-time events run in
    // the order they were started.  Each timer knows its place, so that a
    // cancel takes it out at once and the heap holds only live events.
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
        self.nextDue_ = heap.front()->at_;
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
        self.nextDue_ = heap.empty() ? ~Time(0) : heap.front()->at_;
    }

    // Scheduled functions: a slot each, reused.  An id names its slot in its
    // low bits and the start's sequence above them.
    static constexpr unsigned kSlotBits = 24;
    static constexpr EventId kSlotMask = (EventId(1) << kSlotBits) - 1;
    struct Slot {
        Slot(Impl& impl, std::uint32_t i) : owner(impl), index(i), timer(impl.self, &run, this) {}
        Impl& owner;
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
            if (slots.size() > kSlotMask) self.fault("more than 16 million events pending");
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

    InterruptController* pic = nullptr;
    std::uint64_t interruptsTaken = 0;
    int depth = 0;

    struct Injected {
        std::uint64_t remaining;
        std::function<void()> fn;
    };
    std::vector<Injected> injected;

    struct Code {
        std::function<void()> fn;
        std::string name;
    };
    // A deque: a routine may register further code while it runs, and its
    // own entry must stay where it is.
    std::deque<Code> code;
    std::unordered_map<const void*, std::uint32_t> codeByKey;
    GuestCode* guest = nullptr;
    std::vector<std::pair<const void*, std::shared_ptr<void>>> attachments;
    std::uint32_t vectors[256] = {};

    PortDevice* ports[0x10000] = {};  // Machine::ports_ points here
    std::vector<PortAccess> trace;
    std::vector<PortAccess> unclaimed;

    std::unique_ptr<FarMemory> farMemory;

    Time timeLimit = 0;
    EventId timeLimitEvent = 0;

    // Runs every event due at or before `until`, each at its own time.
    void runEventsUntil(Time until) {
        while (!heap.empty() && heap.front()->at_ <= until) {
            Timer* t = heap.front();
            erase(t);
            self.now_ = std::max(self.now_, t->at_);
            ++self.activity_;
            t->fn_(t->context_);
        }
    }

    int codeIndex(std::uint32_t address) const {
        std::uint16_t sel = static_cast<std::uint16_t>(address >> 16);
        std::uint16_t off = static_cast<std::uint16_t>(address & 0xFFFF);
        if (sel < kFirstCodeSelector || (sel & 7) != 7 || off % kCodeEntryStride != 0) return -1;
        std::uint32_t index =
            (std::uint32_t(sel - kFirstCodeSelector) >> 3) * kCodeEntriesPerSelector +
            off / kCodeEntryStride;
        if (index >= code.size()) return -1;
        return static_cast<int>(index);
    }
};

Machine::Machine(const MachineProfile& profile) : impl_(new Impl(*this)) {
    static std::uint64_t machinesBuilt = 0;
    serial_ = ++machinesBuilt;
    profile_ = profile;
    portAccessCost_ = profile.portAccess;
    fastForward_ = fastForwardByDefault();
    ports_ = impl_->ports;
    impl_->farMemory.reset(new FarMemory(*this));
    farMemory_ = impl_->farMemory.get();
    liveMachines().push_back(this);
    currentMachine_ = this;
}

Machine::~Machine() {
    // Newest first: an engine goes before what it was built on.
    while (!impl_->attachments.empty()) {
        std::shared_ptr<void> last = std::move(impl_->attachments.back().second);
        impl_->attachments.pop_back();
        last.reset();
    }
    // Timers that outlive the machine (their owners go later) must not
    // look for it.
    for (Timer* t : impl_->heap) t->index_ = -1;
    impl_->heap.clear();
    auto& live = liveMachines();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    currentMachine_ = live.empty() ? nullptr : live.back();
}

Machine* Machine::currentMachine_ = nullptr;

void Machine::noCurrentMachine() {
    {
        std::fprintf(stderr, "sim: a platform call was made with no simulated machine alive\n");
        throw Fault{"no simulated machine is alive: construct a sim::Machine (or sim::Pc) first",
                    0};
    }
}

// ------------------------------------------------------------------ time

void Machine::pastFault(const char* what, Time at) const {
    fault(std::string(what) + " in the past (at " + std::to_string(at) + " ns, now " +
          std::to_string(now_) + " ns)");
}

EventId Machine::schedule(Time at, std::function<void()> fn) {
    if (at < now_) pastFault("event scheduled", at);
    ++activity_;
    return impl_->add(at, std::move(fn));
}

EventId Machine::scheduleIn(Time delay, std::function<void()> fn) {
    return schedule(now_ + delay, std::move(fn));
}

void Machine::cancel(EventId id) {
    if (id == 0) return;             // "no event"
    if (!impl_->remove(id)) return;  // already ran or cancelled
    ++activity_;
}

bool Machine::hasPendingEvents() const { return !impl_->heap.empty(); }

void Machine::startTimer(Timer& t, Time at) {
    if (at < now_) pastFault("timer started", at);
    // As a cancel and a schedule: both are activity.
    if (t.index_ >= 0) {
        impl_->erase(&t);
        ++activity_;
    }
    ++activity_;
    impl_->insert(&t, at);
}

void Machine::stopTimer(Timer& t) {
    if (t.index_ < 0) return;
    impl_->erase(&t);
    ++activity_;
}

Timer::~Timer() {
    if (index_ >= 0) machine_->stopTimer(*this);
}

void Machine::chargeWithEvents(Time target) {
    impl_->runEventsUntil(target);
    if (target > now_) now_ = target;
}

void Machine::idleUntil(Time t) {
    Impl& m = *impl_;
    watch_->port = kNoSpin;  // a halted processor is not polling
    ++activity_;
    for (;;) {
        checkPoint();
        if (nextDue_ > t) {
            // The closing check point is still at the time of the last
            // event: an interrupt taken there may start something (a
            // character, a timer) that falls due before t, and it must run
            // before time moves on to t.
            checkPoint();
            if (nextDue_ > t) break;
        }
        m.runEventsUntil(nextDue_);
    }
    if (t > now_) now_ = t;
}

// ------------------------------------------------------------- processor

void Machine::updateSlowPath() {
    injectedPending_ = !impl_->injected.empty();
    slowCheckPoint_ = interruptFlag_ && (intr_ || injectedPending_);
}

void Machine::slowCheckPoint() {
    Impl& m = *impl_;
    if (!interruptFlag_) return;

    // Injected interrupts first: a sweep counts the check points at which an
    // interrupt could have come in, whatever the hardware is doing.
    if (!m.injected.empty()) {
        std::vector<std::function<void()>> due;
        for (auto it = m.injected.begin(); it != m.injected.end();) {
            if (--it->remaining == 0) {
                due.push_back(std::move(it->fn));
                it = m.injected.erase(it);
            } else {
                ++it;
            }
        }
        updateSlowPath();
        for (auto& fn : due) {
            interruptFlag_ = false;
            updateSlowPath();
            ++m.interruptsTaken;
            ++activity_;
            enterLevel(m.depth + 1);
            forgetSpin(m.depth);
            charge(profile_.interruptEntry);
            fn();
            forgetSpin(m.depth);
            enterLevel(m.depth - 1);
            interruptFlag_ = true;
            updateSlowPath();
        }
    }

    unsigned taken = 0;
    while (interruptFlag_ && intr_) {
        if (!m.pic) fault("INTR asserted with no interrupt controller attached");
        if (++taken > kInterruptStormLimit)
            fault("interrupt storm: the request stays asserted through " +
                  std::to_string(kInterruptStormLimit) + " handler runs");
        interruptFlag_ = false;
        updateSlowPath();
        std::uint8_t v = m.pic->acknowledge();
        ++m.interruptsTaken;
        ++activity_;
        enterLevel(m.depth + 1);
        forgetSpin(m.depth);
        charge(profile_.interruptEntry);
        std::uint32_t handler = m.vectors[v];
        if (handler == 0)
            fault("interrupt through vector " + hex(v, 2) + "h, which has no handler");
        if (m.guest && m.codeIndex(handler) < 0 && m.guest->isGuestCode(handler)) {
            struct Frame {
                Machine& m;
                ~Frame() { m.popFrame(); }
            } frame{*this};
            pushFrame(kGuestInterruptFrame, handler);
            m.guest->callGuest(handler, true);
        } else if (!callHostCode(handler)) {
            callCode(handler, "the handler of interrupt vector " + hex(v, 2) + "h");
        }
        forgetSpin(m.depth);
        enterLevel(m.depth - 1);
        interruptFlag_ = true;
        updateSlowPath();
    }
}

void Machine::interruptAtCheckPoint(std::uint64_t n, std::function<void()> fn) {
    if (n == 0) fault("interruptAtCheckPoint: n counts from 1 (the next check point)");
    impl_->injected.push_back({n, std::move(fn)});
    updateSlowPath();
}

void Machine::setInterruptRequest(bool asserted) {
    intr_ = asserted;
    updateSlowPath();
}

bool Machine::interruptRequest() const { return intr_; }

void Machine::setInterruptController(InterruptController* pic) { impl_->pic = pic; }

std::uint64_t Machine::interruptsTaken() const { return impl_->interruptsTaken; }

int Machine::interruptDepth() const { return impl_->depth; }

void Machine::runDelayLoop(std::uint32_t iterations) {
    const Time cost = profile_.delayLoopIteration;
    ++activity_;
    while (iterations > 0) {
        if (slowCheckPoint_ || cost == 0) {
            charge(cost);
            checkPoint();
            --iterations;
            continue;
        }
        // Nothing can come in before the pass during which the next event
        // falls due: charge every pass up to and including that one at once.
        // The check points of the skipped passes would have found nothing.
        std::uint64_t passes = iterations;
        if (nextDue_ != ~Time(0)) {
            Time gap = nextDue_ > now_ ? nextDue_ - now_ : 0;
            std::uint64_t untilEvent = (gap + cost - 1) / cost;
            if (untilEvent == 0) untilEvent = 1;
            passes = std::min<std::uint64_t>(passes, untilEvent);
        }
        checkPoints_ += passes - 1;
        charge(passes * cost);
        checkPoint();
        iterations -= static_cast<std::uint32_t>(passes);
    }
}

// ---------------------------------------------------------- code, vectors

std::uint32_t Machine::registerCode(std::function<void()> fn, const std::string& name) {
    Impl& m = *impl_;
    if (m.code.size() >= kMaxCodeEntries) fault("too many code addresses registered");
    std::uint32_t index = static_cast<std::uint32_t>(m.code.size());
    m.code.push_back({std::move(fn), name});
    std::uint16_t sel =
        static_cast<std::uint16_t>(kFirstCodeSelector + 8 * (index / kCodeEntriesPerSelector));
    std::uint16_t off =
        static_cast<std::uint16_t>((index % kCodeEntriesPerSelector) * kCodeEntryStride);
    return (std::uint32_t(sel) << 16) | off;
}

std::uint32_t Machine::codeFor(const void* key, std::function<void()> fn, const std::string& name) {
    auto it = impl_->codeByKey.find(key);
    if (it != impl_->codeByKey.end()) return it->second;
    std::uint32_t a = registerCode(std::move(fn), name);
    impl_->codeByKey.emplace(key, a);
    return a;
}

bool Machine::isCode(std::uint32_t address) const {
    return impl_->codeIndex(address) >= 0 || (impl_->guest && impl_->guest->isGuestCode(address));
}

std::string Machine::codeName(std::uint32_t address) const {
    int i = impl_->codeIndex(address);
    if (i < 0) return impl_->guest ? impl_->guest->guestCodeName(address) : std::string();
    return impl_->code[i].name;
}

void Machine::setGuestCode(GuestCode* guest) { impl_->guest = guest; }

GuestCode* Machine::guestCode() const { return impl_->guest; }

void Machine::callCode(std::uint32_t address, const std::string& what) {
    int i = impl_->codeIndex(address);
    if (i < 0 && impl_->guest && impl_->guest->isGuestCode(address)) {
        struct Frame {
            Machine& m;
            ~Frame() { m.popFrame(); }
        } frame{*this};
        pushFrame(kFarCallFrame, address);
        impl_->guest->callGuest(address, false);
        return;
    }
    if (i < 0) fault("far call to " + farAddress(address) + ", which is not code (" + what + ")");
    callHostCode(address);
}

bool Machine::callHostCode(std::uint32_t address) {
    int i = impl_->codeIndex(address);
    if (i < 0) return false;
    ++activity_;
    // By reference: entries never move (a deque) and are never removed.
    const std::function<void()>& fn = impl_->code[i].fn;
    struct Frame {
        Machine& m;
        ~Frame() { m.popFrame(); }
    } frame{*this};
    pushFrame(kFarCallFrame, address);
    fn();
    return true;
}

std::uint32_t Machine::vector(std::uint8_t n) const { return impl_->vectors[n]; }

void Machine::setVector(std::uint8_t n, std::uint32_t address) {
    if (address != 0 && !isCode(address))
        fault("interrupt vector " + hex(n, 2) + "h set to " + farAddress(address) +
              ", which is not code");
    impl_->vectors[n] = address;
}

// ------------------------------------------------------------------- bus

void Machine::claimPorts(std::uint16_t first, unsigned count, PortDevice* device) {
    for (unsigned i = 0; i < count; ++i) {
        unsigned p = first + i;
        if (p > 0xFFFF)
            fault("port range " + hex(first, 4) + "h+" + std::to_string(count) + " passes FFFFh");
        if (ports_[p] && ports_[p] != device)
            fault("port " + hex(p, 4) + "h claimed by two devices");
        ports_[p] = device;
    }
}

void Machine::releasePorts(std::uint16_t first, unsigned count) {
    for (unsigned i = 0; i < count && first + i <= 0xFFFF; ++i) ports_[first + i] = nullptr;
}

std::uint8_t Machine::busRead(std::uint16_t port) {
    PortDevice* d = ports_[port];
    return d ? d->portRead(port) : 0xFF;
}

void Machine::busWrite(std::uint16_t port, std::uint8_t value) {
    PortDevice* d = ports_[port];
    if (d) {
        d->portWrite(port, value);
    } else {
        impl_->unclaimed.push_back({now_, port, value, true});
    }
}

void Machine::traceAccess(std::uint16_t port, std::uint8_t value, bool write) {
    impl_->trace.push_back({now_, port, value, write});
}

// ------------------------------------------------------------ fast-forward

void Machine::setFastForward(bool on) { fastForward_ = on; }

void Machine::notePollOfClock(std::uint32_t value, Time changesAt) {
    Watch& c = clock_;
    if (c.port == kClockPoll && value == c.value && activity_ == c.activity) {
        if (notePass(c, kClockPassesBeforeSkipping)) trySkip(c, changesAt);
    } else {
        c.port = kClockPoll;
        c.value = value;
        c.alike = 0;
    }
    c.last = now_;
    c.activity = ++activity_;
    c.checkPoints = checkPoints_;
    c.enables = enables_;
}

void Machine::trySkip(Watch& w, Time changesAt) {
    const Time period = w.period;
    // Passes that let no interrupt in are the handler's own counted polls.
    if (period == 0 || !(w.passEnables > 0 || interruptFlag_) || intr_ || injectedPending_) return;
    // Only code that runs under a frame (an entry point, a handler) is the
    // driver's: host code polling outside every frame, a test's or a tool's
    // own loop, may look at the machine's clock directly between its polls.
    if (frameCount_ == 0) return;

    // The last time the next skipped poll could be made with nothing
    // changed: before the next event, and before the input changes.
    const bool clock = &w == &clock_;
    Time horizon = nextDue_;
    if (clock) {
        horizon = std::min(horizon, changesAt);
    } else {
        PortDevice* d = ports_[w.port];
        if (d && !d->readIsSteady(static_cast<std::uint16_t>(w.port))) return;
    }
    if (horizon <= now_) return;
    // The passes that fit in `span`: every bound below is a whole number of
    // periods in a span of time, so the least span gives the count.
    Time span = horizon - now_ - 1;
    if (!clock) {
        // Not past the read at which the watchdog would stop the run: that
        // read is made for real.
        if (spinLimit_) {
            Time end = w.since + spinLimit_;
            if (end <= now_) return;
            span = std::min(span, end - now_);
        }
        if (period > kSpinGapLimit) return;
    }
    // An endless wait with nothing that could end it is skipped a second at
    // a time (a second's passes and one more): the run hangs either way,
    // but a time limit set later is seen.
    span = std::min(span, kSecond + period);
    const std::uint64_t passes = span / period;
    if (passes == 0) return;

    if (!clock) {
        if (tracing_) {
            std::uint8_t v = static_cast<std::uint8_t>(w.value);
            for (std::uint64_t i = 1; i <= passes; ++i)
                impl_->trace.push_back(
                    {now_ + i * period, static_cast<std::uint16_t>(w.port), v, false});
        }
        w.reads += passes;
    }
    now_ += passes * period;
    checkPoints_ += passes * w.passCheckPoints;
    enables_ += passes * w.passEnables;
    pollsSkipped_ += passes;
}

void Machine::setTracing(bool on) { tracing_ = on; }

const std::vector<PortAccess>& Machine::trace() const { return impl_->trace; }

void Machine::clearTrace() { impl_->trace.clear(); }

const std::vector<PortAccess>& Machine::unclaimedWrites() const { return impl_->unclaimed; }

void Machine::clearUnclaimedWrites() { impl_->unclaimed.clear(); }

void Machine::attach(const void* key, std::shared_ptr<void> object) {
    for (auto& a : impl_->attachments)
        if (a.first == key) {
            a.second = std::move(object);
            return;
        }
    impl_->attachments.emplace_back(key, std::move(object));
}

void* Machine::attached(const void* key) const {
    for (const auto& a : impl_->attachments)
        if (a.first == key) return a.second.get();
    return nullptr;
}

// ---------------------------------------------------------------- watchdog

void Machine::setSpinLimit(Time limit) {
    spinLimit_ = limit;
    spinQuiet_ = limit ? std::min(kSpinGapLimit, limit) : Time(1) << 62;
    for (int d = 0; d < kSpinLevels; ++d) forgetSpin(d);
}

void Machine::forgetSpin(int depth) {
    Watch& w = watches_[std::min(depth, kSpinLevels - 1)];
    w.port = kNoSpin;
    w.quietUntil = 0;
}

void Machine::enterLevel(int depth) {
    impl_->depth = depth;
    watch_ = &watches_[std::min(depth, kSpinLevels - 1)];
}

// A read of the spin's port past its quiet time: time to look at the gap
// since the last read and at the length of the spin.  The read itself is
// counted after this.
void Machine::spinCheck(std::uint16_t port, std::uint8_t value) {
    Watch& w = *watch_;
    if (!spinLimit_) {
        // No watchdog: the port's further reads take the quiet path.
        w.quietUntil = ~Time(0);
        return;
    }
    if (now_ - w.last > kSpinGapLimit) {
        w.since = now_;
        w.reads = 0;
    }
    // Until the gap limit from now has passed, every read of this port comes
    // within it of the one before; the spin limit is the other bound.
    w.quietUntil = std::min(now_ + kSpinGapLimit, w.since + spinLimit_);
    if (now_ - w.since <= spinLimit_) return;
    char text[320];
    std::snprintf(
        text, sizeof text,
        "watchdog: port %04Xh read %llu times in a row (last value %02Xh) from %.3f ms to %.3f ms "
        "of virtual time at interrupt depth %d, no other port accessed at that depth: a busy wait "
        "that "
        "never ends",
        port, static_cast<unsigned long long>(w.reads + 1), value, w.since / 1e6, now_ / 1e6,
        impl_->depth);
    w.port = kNoSpin;
    w.quietUntil = 0;
    fault(text);
}

void Machine::setTimeLimit(Time at) {
    Impl& m = *impl_;
    if (m.timeLimitEvent) cancel(m.timeLimitEvent);
    m.timeLimitEvent = 0;
    m.timeLimit = at;
    if (at == 0) return;
    if (at <= now_)
        fault("time limit set at " + std::to_string(at) + " ns, which has passed (now " +
              std::to_string(now_) + " ns)");
    m.timeLimitEvent = schedule(at, [this] {
        impl_->timeLimitEvent = 0;
        char text[160];
        std::snprintf(text, sizeof text,
                      "watchdog: the run reached its virtual-time limit of %.3f ms without ending",
                      impl_->timeLimit / 1e6);
        impl_->timeLimit = 0;
        fault(text);
    });
}

Time Machine::timeLimit() const { return impl_->timeLimit; }

std::string Machine::backTrace() const {
    std::string out;
    int kept = frameCount_ < kMaxFrames ? frameCount_ : kMaxFrames;
    if (frameCount_ > kept) out = std::to_string(frameCount_ - kept) + " deeper frames <- ";
    for (int i = kept - 1; i >= 0; --i) {
        const CallFrame& f = frames_[i];
        if (f.what == kFarCallFrame) {
            std::string name = codeName(f.a);
            out += (name.empty() ? std::string("code") : name) + " at " + farAddress(f.a);
        } else if (f.what == kGuestInterruptFrame) {
            std::string name = codeName(f.a);
            out += std::string(kGuestInterruptFrame) + " at " + farAddress(f.a);
            if (!name.empty()) out += " (" + name + ")";
        } else {
            out += std::string(f.what) + "(" + hex(f.a, 4) + "h";
            if (f.b) out += ", " + hex(f.b, 8) + "h";
            out += ")";
        }
        if (i > 0) out += " <- ";
    }
    return out;
}

void Machine::fault(const std::string& message) const {
    std::string trace = backTrace();
    throw Fault{trace.empty() ? message : message + "\n  back trace, innermost first: " + trace,
                now_};
}

}  // namespace sim
