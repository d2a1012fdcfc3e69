// The processor at the machine: interrupts nested through the flag, the
// count and depth of them, and requests it cannot serve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/machine.h"
#include "tests/sim/vector40_pic.h"

namespace {

using Pic = simtest::Vector40Pic;

TEST(ProcessorTest, AHandlerThatSetsTheFlagLetsTheNextInterruptNestInIt) {
    sim::Machine m;
    Pic pic(m);
    m.setInterruptController(&pic);
    std::vector<std::string> seen;
    auto note = [&](const std::string& what) {
        seen.push_back(what + " depth " + std::to_string(m.interruptDepth()) +
                       (m.interruptsEnabled() ? " IF" : ""));
    };
    m.setVector(0x40, m.registerCode(
                          [&] {
                              note("hardware");
                              m.setInterruptsEnabled(true);  // STI in the handler
                              m.checkPoint();                // the injected one comes in here
                              note("hardware again");
                          },
                          "handler"));
    m.interruptAtCheckPoint(2, [&] { note("injected"); });
    m.setInterruptRequest(true);
    m.checkPoint();  // the hardware interrupt; the first check point the injection counts
    note("after");
    EXPECT_EQ(seen, (std::vector<std::string>{"hardware depth 1", "injected depth 2",
                                              "hardware again depth 1 IF", "after depth 0 IF"}));
    EXPECT_EQ(m.interruptsTaken(), 2u);
    EXPECT_EQ(m.now(), 2 * m.profile().interruptEntry);
}

TEST(ProcessorTest, RequestsItCannotServeAreFaults) {
    struct Case {
        const char* name;
        bool controller;
        bool stuck;
        const char* message;
    } cases[] = {
        {"INTR with no controller", false, false, "no interrupt controller"},
        {"a request no handler withdraws", true, true, "interrupt storm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Machine m;
        Pic pic(m);
        pic.stuck = c.stuck;
        if (c.controller) m.setInterruptController(&pic);
        m.setVector(0x40, m.registerCode([] {}, "handler"));
        m.setInterruptRequest(true);
        try {
            m.checkPoint();
            ADD_FAILURE() << "served";
        } catch (const sim::Fault& f) {
            EXPECT_NE(f.message.find(c.message), std::string::npos) << f.message;
        }
    }
    sim::Machine m;
    EXPECT_THROW(m.interruptAtCheckPoint(0, [] {}), sim::Fault);
}

}  // namespace
