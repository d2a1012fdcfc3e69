// The back trace: how frames are named in a fault, what happens past the
// frames kept, and which machine a FrameScope belongs to.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/machine.h"

namespace {

TEST(BackTraceTest, AFaultNamesTheFramesInnermostFirst) {
    sim::Machine m;
    m.pushFrame("MODMESSAGE", 8, 0x00120034);
    m.pushFrame("callback", 3);
    std::string inside;
    // The handler takes the back trace while it runs, so the frame callCode opens for it is
    // innermost; that frame is gone again by the time of the fault below.
    std::uint32_t handler = m.registerCode([&] { inside = m.backTrace(); }, "handler");
    m.callCode(handler, "test");
    EXPECT_EQ(inside, "handler at 000F:0000 <- callback(0003h) <- MODMESSAGE(0008h, 00120034h)");
    m.charge(777);
    try {
        m.fault("no such thing");
        ADD_FAILURE();
    } catch (const sim::Fault& f) {
        EXPECT_EQ(f.message,
                  "no such thing\n  back trace, innermost first: callback(0003h) <- "
                  "MODMESSAGE(0008h, 00120034h)");
        EXPECT_EQ(f.at, 777u);
    }
    m.popFrame();
    m.popFrame();
    // With no frames open, the message carries no back trace part at all.
    try {
        m.fault("no such thing");
    } catch (const sim::Fault& f) {
        EXPECT_EQ(f.message, "no such thing");
    }
}

TEST(BackTraceTest, FramesPastTheKeptOnesAreCountedAndTheOutermostKept) {
    sim::Machine m;
    // 64 frames are kept, 0 to 3Fh; the last 6 of the 70 are only counted.
    for (std::uint32_t i = 0; i < 70; ++i) m.pushFrame("f", i);
    std::string trace = m.backTrace();
    EXPECT_EQ(trace.rfind("6 deeper frames <- f(003Fh) <- f(003Eh) <- ", 0), 0u) << trace;
    EXPECT_EQ(trace.substr(trace.size() - 20), "f(0001h) <- f(0000h)");
    // Pops use up the counted frames first, so after six of them 3Fh is innermost again.
    for (int i = 0; i < 6; ++i) m.popFrame();
    EXPECT_EQ(m.backTrace().rfind("f(003Fh) <- ", 0), 0u);
    // The 65th pop finds nothing and must leave the depth at zero, or the push of g would land
    // wrongly.
    for (int i = 0; i < 65; ++i) m.popFrame();  // one more than there are
    EXPECT_EQ(m.backTrace(), "");
    m.pushFrame("g", 1);
    EXPECT_EQ(m.backTrace(), "g(0001h)");
}

TEST(BackTraceTest, AFrameScopePopsOnlyTheMachineItWasOpenedOnWhileItIsCurrent) {
    sim::Machine first;
    // The scope is given no machine: it opens its frame on the current one, here first.
    auto outer = std::make_unique<sim::FrameScope>("outer");
    EXPECT_EQ(first.backTrace(), "outer(0000h)");
    {
        sim::Machine second;  // now the current machine
        EXPECT_EQ(second.backTrace(), "");
        second.pushFrame("second's");
        // The scope ends while second is current, so second's own frame must survive.
        outer.reset();
        EXPECT_EQ(second.backTrace(), "second's(0000h)");
        sim::FrameScope inner("inner", 2);
        EXPECT_EQ(second.backTrace(), "inner(0002h) <- second's(0000h)");
    }
    // A scope that outlives its machine leaves it alone.
    auto machine = std::make_unique<sim::Machine>();
    auto scope = std::make_unique<sim::FrameScope>("late");
    // The machine goes before its scope, whose end must not touch the destroyed object; first is
    // current again afterwards.
    machine.reset();
    scope.reset();
    EXPECT_EQ(&sim::Machine::current(), &first);
}

}  // namespace
