// Fast-forward of polled waits at the machine: a THRE wait skipped where it
// may be, made poll by poll where it may not, and in every case the same
// times, check points and port trace as a machine that makes every poll.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/pc.h"

namespace {

constexpr std::uint16_t kBase = 0x3F8;

struct Wait {
    bool underFrame;        // the driver's code (an entry point is running)
    bool letsInterruptsIn;  // STI once a pass, as the driver's THRE wait does
    bool injectPending;     // a sweep's interrupt still to come
};

struct Outcome {
    sim::Time end = 0;
    std::uint64_t checkPoints = 0;
    std::vector<sim::PortAccess> trace;
    std::uint64_t skipped = 0;
    std::uint64_t injectedRan = 0;
    sim::Time injectedAt = 0;  // the check point it came in at, by time
};

// Twenty bytes at 115.2k, each written once THRE is up, so that every byte
// but the first waits about one character time.
Outcome sendTwentyBytes(const Wait& w, bool fastForward) {
    sim::PcConfig config;
    config.tracePorts = true;
    sim::Pc pc(config);
    sim::Machine& m = pc.machine();
    m.setFastForward(fastForward);
    m.portOut(kBase + 3, 0x80);
    m.portOut(kBase + 0, 1);
    m.portOut(kBase + 1, 0);
    m.portOut(kBase + 3, 0x03);
    Outcome out;
    if (w.injectPending)
        m.interruptAtCheckPoint(500, [&] {
            ++out.injectedRan;
            out.injectedAt = m.now();
        });
    std::unique_ptr<sim::FrameScope> frame;
    if (w.underFrame) frame.reset(new sim::FrameScope("test sender"));
    if (!w.letsInterruptsIn) m.setInterruptsEnabled(false);
    for (int i = 0; i < 20; ++i) {
        for (;;) {
            if (w.letsInterruptsIn) m.setInterruptsEnabled(false);
            std::uint8_t lsr = m.portIn(kBase + 5);
            m.charge(m.profile().ioDelay);
            if (w.letsInterruptsIn) {
                m.setInterruptsEnabled(true);
                m.checkPoint();
            }
            if (lsr & 0x20) break;
        }
        m.portOut(kBase, static_cast<std::uint8_t>(i));
    }
    m.setInterruptsEnabled(true);
    out.end = m.now();
    out.checkPoints = m.checkPointCount();
    out.trace = m.trace();
    out.skipped = m.pollsSkipped();
    return out;
}

void expectSameRun(const Outcome& a, const Outcome& b) {
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.checkPoints, b.checkPoints);
    EXPECT_EQ(a.injectedRan, b.injectedRan);
    EXPECT_EQ(a.injectedAt, b.injectedAt);
    ASSERT_EQ(a.trace.size(), b.trace.size());
    for (std::size_t i = 0; i < a.trace.size(); ++i) {
        ASSERT_TRUE(a.trace[i].at == b.trace[i].at && a.trace[i].port == b.trace[i].port &&
                    a.trace[i].value == b.trace[i].value && a.trace[i].write == b.trace[i].write)
            << "access " << i;
    }
}

TEST(FastForwardMachine, SkipsOnlyTheDriversWaitsThatLetInterruptsIn) {
    struct Case {
        const char* name;
        Wait wait;
        bool skips;
    } cases[] = {
        {"the driver's THRE wait", {true, true, false}, true},
        {"a poll with interrupts off (counted, as the handler's persistence)",
         {true, false, false},
         false},
        {"a host loop outside every frame", {false, true, false}, false},
        {"an injected interrupt pending, then taken", {true, true, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome slow = sendTwentyBytes(c.wait, false);
        Outcome fast = sendTwentyBytes(c.wait, true);
        EXPECT_EQ(slow.skipped, 0u);
        if (c.skips) {
            // About 57 polls a byte at 1.5 us each; all but the first few skipped.
            EXPECT_GT(fast.skipped, 19u * 40u);
        } else if (!c.wait.injectPending) {
            EXPECT_EQ(fast.skipped, 0u);
        }
        expectSameRun(slow, fast);
        if (c.wait.injectPending) {
            EXPECT_EQ(fast.injectedRan, 1u);
        }
    }
}

// A transmitter that never drains: the watchdog stops the wait at the same
// virtual time, with the same count of reads, whether the polls were made
// or skipped.
TEST(FastForwardMachine, TheWatchdogStopsASkippedWaitWhereItStopsAMadeOne) {
    std::string messages[2];
    sim::Time at[2] = {0, 0};
    for (int ff = 0; ff < 2; ++ff) {
        sim::Pc pc;
        sim::Machine& m = pc.machine();
        m.setFastForward(ff == 1);
        pc.uart(1)->setTransmitterStuck(true);
        sim::FrameScope frame("test sender");
        try {
            while (!(m.portIn(kBase + 5) & 0x20)) m.charge(m.profile().ioDelay);
            ADD_FAILURE() << "the wait ended";
        } catch (const sim::Fault& f) {
            messages[ff] = f.message;
            at[ff] = f.at;
        }
        if (ff == 1) {
            EXPECT_GT(m.pollsSkipped(), 0u);
        }
    }
    EXPECT_NE(messages[0].find("watchdog: port 03FDh read"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[1], messages[0]);
    EXPECT_EQ(at[1], at[0]);
}

// A read with a side effect is no steady poll: latched line errors are
// cleared by the first LSR read, which the machine must make.
TEST(FastForwardMachine, AReadThatClearsSomethingIsMade) {
    sim::Pc pc;
    sim::Uart& u = *pc.uart(1);
    pc.machine().portOut(kBase + 3, 0x03);
    pc.line(1).transmit(1, 0x55, 57600);  // at 9600 baud: garbled, with a framing error
    pc.advance(2 * sim::kMillisecond);
    EXPECT_FALSE(u.readIsSteady(kBase + 5));
    EXPECT_FALSE(u.readIsSteady(kBase + 0));  // a byte waits
    EXPECT_TRUE(u.readIsSteady(kBase + 3));
    std::uint8_t first = pc.machine().portIn(kBase + 5);
    EXPECT_NE(first & 0x08, 0);  // FE, now cleared
    EXPECT_TRUE(u.readIsSteady(kBase + 5));
}

}  // namespace
