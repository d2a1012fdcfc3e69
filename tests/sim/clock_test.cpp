// The machine's clock and event queue: one order for timers and scheduled
// functions at the same time, timers moved, stopped and destroyed while
// pending, ids that outlive their events, and the heap against a plain
// model of it through a long random run.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine.h"
#include "tests/sim/vector40_pic.h"

namespace {

using Log = std::vector<std::pair<std::string, sim::Time>>;

// A timer that notes its name and the time whenever it runs.
struct Tick {
    Tick(sim::Machine& machine, Log& log, std::string name)
        : m(machine), log(log), name(std::move(name)) {}
    void fire() { log.push_back({name, m.now()}); }
    sim::Machine& m;
    Log& log;
    std::string name;
    sim::Timer timer{m, &sim::Timer::method<Tick, &Tick::fire>, this};
};

TEST(ClockTest, SameTimeTimersAndFunctionsRunInTheOrderTheyWereLastStarted) {
    sim::Machine m;
    Log log;
    Tick a(m, log, "a"), b(m, log, "b"), c(m, log, "c");
    auto note = [&](const char* name) { return [&, name] { log.push_back({name, m.now()}); }; };
    a.timer.startAt(100);
    m.schedule(100, note("f"));
    b.timer.startAt(100);
    a.timer.startAt(100);  // started again: now behind b
    c.timer.startAt(50);
    m.schedule(50, note("g"));
    c.timer.startIn(200);  // moved later
    EXPECT_TRUE(a.timer.pending());
    EXPECT_EQ(a.timer.dueAt(), 100u);
    EXPECT_EQ(m.nextEventTime(), 50u);
    m.charge(1000);
    EXPECT_EQ(log, (Log{{"g", 50}, {"f", 100}, {"b", 100}, {"a", 100}, {"c", 200}}));
    EXPECT_FALSE(a.timer.pending());
    EXPECT_FALSE(m.hasPendingEvents());
    EXPECT_THROW(a.timer.startAt(999), sim::Fault);
}

TEST(ClockTest, ATimerStoppedOrDestroyedWhilePendingNeverRuns) {
    sim::Machine m;
    Log log;
    Tick x(m, log, "x"), y(m, log, "y");
    auto z = std::make_unique<Tick>(m, log, "z");
    auto w = std::make_unique<Tick>(m, log, "w");
    x.timer.startAt(100);
    y.timer.startAt(200);
    z->timer.startAt(300);
    m.schedule(250, [&] { log.push_back({"f", m.now()}); });
    y.timer.stop();
    y.timer.stop();  // not pending: nothing to do
    z.reset();
    // Two events at 500: the first destroys the second before its turn.
    m.schedule(500, [&] {
        log.push_back({"killer", m.now()});
        w.reset();
    });
    w->timer.startAt(500);
    m.charge(1000);
    EXPECT_EQ(log, (Log{{"x", 100}, {"f", 250}, {"killer", 500}}));
    EXPECT_FALSE(m.hasPendingEvents());
}

TEST(ClockTest, AnIdWhoseEventRanOrWasCancelledCancelsNothingLater) {
    sim::Machine m;
    std::vector<int> ran;
    sim::EventId first = m.schedule(100, [&] { ran.push_back(1); });
    m.charge(200);
    // The next event takes the slot the first one freed, under a new id.
    sim::EventId second = m.schedule(300, [&] { ran.push_back(2); });
    EXPECT_NE(second, first);
    m.cancel(first);
    sim::EventId third = m.schedule(400, [&] { ran.push_back(3); });
    m.cancel(third);
    m.cancel(third);
    m.schedule(400, [&] { ran.push_back(4); });  // the slot of the third
    m.cancel(third);
    m.cancel(0);  // "no event"
    m.charge(1000);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 4}));
}

TEST(ClockTest, AnEventDueAtTheEndOfAChargeRunsInItWithWhatItStartsForThatTime) {
    sim::Machine m;
    Log log;
    auto note = [&](const char* name) { return [&, name] { log.push_back({name, m.now()}); }; };
    m.schedule(1000, [&] {
        note("e1")();
        m.schedule(m.now(), note("e2"));
        m.scheduleIn(1, note("e3"));
    });
    m.charge(1000);
    EXPECT_EQ(log, (Log{{"e1", 1000}, {"e2", 1000}}));
    EXPECT_EQ(m.now(), 1000u);
    m.charge(0);
    EXPECT_EQ(log.size(), 2u);
    m.charge(1);
    EXPECT_EQ(log.back(), (std::pair<std::string, sim::Time>{"e3", 1001}));
}

// Random starts, moves, stops, schedules, cancels and charges, many of them
// at the same times, against a map ordered by (time, order of starting).
TEST(ClockTest, TheQueueRunsWhatAPlainModelOfItRuns) {
    sim::Machine m;
    std::mt19937_64 random(20240611);  // the raw draws are the same everywhere
    auto draw = [&](std::uint64_t n) { return random() % n; };

    using Key = std::pair<sim::Time, std::uint64_t>;
    std::map<Key, int> model;  // pending events -> label
    std::map<int, Key> keyOf;  // label -> its place in the model
    std::uint64_t order = 0;
    std::vector<std::pair<int, sim::Time>> ran, expected;
    std::size_t checked = 0;

    struct Probe {
        int label;
        std::vector<std::pair<int, sim::Time>>* ran;
        sim::Machine* m;
        void fire() { ran->push_back({label, m->now()}); }
    };
    constexpr int kTimers = 16;
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<std::unique_ptr<sim::Timer>> timers;
    for (int i = 0; i < kTimers; ++i) {
        probes.emplace_back(new Probe{i, &ran, &m});
        timers.emplace_back(
            new sim::Timer(m, &sim::Timer::method<Probe, &Probe::fire>, probes.back().get()));
    }
    std::map<int, sim::EventId> ids;  // scheduled functions by label
    int nextFunction = 1000;

    auto unmodel = [&](int label) {
        auto it = keyOf.find(label);
        if (it == keyOf.end()) return;
        model.erase(it->second);
        keyOf.erase(it);
    };
    auto addToModel = [&](int label, sim::Time at) {
        unmodel(label);
        Key k{at, order++};
        model[k] = label;
        keyOf[label] = k;
    };

    for (int step = 0; step < 20000; ++step) {
        const sim::Time at = m.now() + draw(40);
        switch (draw(6)) {
        case 0:
        case 1: {  // start or move a timer
            int t = static_cast<int>(draw(kTimers));
            timers[t]->startAt(at);
            addToModel(t, at);
            break;
        }
        case 2: {  // stop a timer
            int t = static_cast<int>(draw(kTimers));
            timers[t]->stop();
            unmodel(t);
            break;
        }
        case 3: {  // schedule a function
            int label = nextFunction++;
            ids[label] = m.schedule(at, [&ran, &m, label] { ran.push_back({label, m.now()}); });
            addToModel(label, at);
            break;
        }
        case 4: {  // cancel a function, pending or not
            if (ids.empty()) break;
            auto it = ids.lower_bound(1000 + static_cast<int>(draw(nextFunction - 1000)));
            if (it == ids.end()) it = ids.begin();
            m.cancel(it->second);
            unmodel(it->first);
            ids.erase(it);
            break;
        }
        case 5: {  // time moves on
            const sim::Time target = m.now() + draw(30);
            while (!model.empty() && model.begin()->first.first <= target) {
                auto first = model.begin();
                expected.push_back({first->second, first->first.first});
                keyOf.erase(first->second);
                model.erase(first);
            }
            m.charge(target - m.now());
            ASSERT_EQ(m.now(), target);
            break;
        }
        }
        ASSERT_EQ(ran.size(), expected.size()) << "step " << step;
        for (; checked < ran.size(); ++checked)
            ASSERT_EQ(ran[checked], expected[checked]) << "step " << step;
        ASSERT_EQ(m.hasPendingEvents(), !model.empty()) << "step " << step;
        if (!model.empty()) {
            ASSERT_EQ(m.nextEventTime(), model.begin()->first.first) << "step " << step;
        }
        for (int t = 0; t < kTimers; ++t) ASSERT_EQ(timers[t]->pending(), keyOf.count(t) == 1);
    }
    EXPECT_GT(ran.size(), 3000u);
}

TEST(ClockTest, ATimerThatOutlivesItsMachineIsLeftAlone) {
    int runs = 0;
    auto m = std::make_unique<sim::Machine>();
    sim::Timer t(
        *m, [](void* context) { ++*static_cast<int*>(context); }, &runs);
    t.startIn(100);
    m.reset();
    EXPECT_FALSE(t.pending());
    t.stop();
    EXPECT_EQ(runs, 0);
}  // t goes after its machine

// Idle time is a HLT loop: an interrupt comes in at once when the flag is
// set, and what its handler starts before the end of the wait runs in it.
TEST(ClockTest, IdlingTakesInterruptsAsTheyComeOnlyWithTheFlagSet) {
    for (bool flag : {true, false}) {
        SCOPED_TRACE(flag ? "interrupts on" : "interrupts off");
        sim::Machine m;
        simtest::Vector40Pic pic(m);
        m.setInterruptController(&pic);
        Log log;
        Tick later(m, log, "timer");
        m.setVector(0x40, m.registerCode(
                              [&] {
                                  log.push_back({"handler", m.now()});
                                  later.timer.startIn(5 * sim::kMicrosecond);
                              },
                              "handler"));
        m.schedule(100 * sim::kMicrosecond, [&] { m.setInterruptRequest(true); });
        m.setInterruptsEnabled(flag);
        m.idleUntil(sim::kMillisecond);
        EXPECT_EQ(m.now(), sim::kMillisecond);
        const sim::Time entry = m.profile().interruptEntry;
        if (flag) {
            const sim::Time taken = 100 * sim::kMicrosecond + entry;
            EXPECT_EQ(log, (Log{{"handler", taken}, {"timer", taken + 5 * sim::kMicrosecond}}));
        } else {
            EXPECT_TRUE(log.empty());
            m.setInterruptsEnabled(true);
            m.checkPoint();
            EXPECT_EQ(log, (Log{{"handler", sim::kMillisecond + entry}}));
        }
    }
}

}  // namespace
