// What lives and dies with the machine: attached objects, replaced by key
// and destroyed newest first while the machine can still run their timers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace {

// An object attached to the machine, with a timer pending on it: its
// destructor stops the timer, so the machine must still be whole then.
struct Engine {
    Engine(sim::Machine& machine, std::vector<std::string>& log, std::string name)
        : m(machine), log(log), name(std::move(name)) {
        timer.startIn(sim::kSecond);
    }
    ~Engine() {
        bool current = sim::Machine::hasCurrent() && &sim::Machine::current() == &m;
        log.push_back(name + (current && timer.pending() ? "" : " (machine gone)"));
    }
    void fire() {}
    sim::Machine& m;
    std::vector<std::string>& log;
    std::string name;
    sim::Timer timer{m, &sim::Timer::method<Engine, &Engine::fire>, this};
};

TEST(MachineTest, AttachedObjectsGoNewestFirstWhileTheMachineIsStillWhole) {
    std::vector<std::string> log;
    int keyA = 0, keyB = 0;
    {
        sim::Machine m;
        m.attach(&keyA, std::make_shared<Engine>(m, log, "a"));
        m.attach(&keyB, std::make_shared<Engine>(m, log, "b"));
        auto replacement = std::make_shared<Engine>(m, log, "a2");
        m.attach(&keyA, replacement);  // the old one goes at once
        EXPECT_EQ(log, (std::vector<std::string>{"a"}));
        EXPECT_EQ(m.attached(&keyA), replacement.get());
        EXPECT_NE(m.attached(&keyB), nullptr);
        int other = 0;
        EXPECT_EQ(m.attached(&other), nullptr);
        replacement.reset();
    }
    // a2 took a's place, which came before b's.
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "a2"}));
}

}  // namespace
