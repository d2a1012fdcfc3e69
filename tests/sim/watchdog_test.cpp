// The watchdog at the machine: what makes a spin (one port, at one
// interrupt nesting level, with no long gaps), the exact read at which it
// stops one, and the time limit moved, lifted and reached.
#include <gtest/gtest.h>

#include <string>

#include "sim/machine.h"
#include "tests/sim/vector40_pic.h"

namespace {

constexpr std::uint16_t kPort = 0x300;
constexpr std::uint16_t kOther = 0x301;

struct Spin {
    const char* name;
    sim::Time spinLimit;       // 0: the watchdog off
    bool alternate;            // the loop reads two ports in turn
    sim::Time pause;           // charged between two reads
    bool handlerReadsAnother;  // an interrupt every 10 ms reads kOther
    bool stops;                // the watchdog stops the loop
    sim::Time exactlyAt;       // where it does, when the reads are regular (0: not checked)
};

struct Outcome {
    bool stopped = false;
    sim::Time at = 0;
    std::string message;
};

// Reads in a loop, outside every frame (so that nothing is skipped), for
// three seconds of virtual time or until the watchdog stops it.
Outcome runLoop(const Spin& s) {
    sim::Machine m;
    m.setSpinLimit(s.spinLimit);
    simtest::Vector40Pic pic(m);
    m.setInterruptController(&pic);
    m.setVector(0x40, m.registerCode([&] { m.portIn(kOther); }, "handler"));
    std::function<void()> tick = [&] {
        m.setInterruptRequest(true);
        m.scheduleIn(10 * sim::kMillisecond, tick);
    };
    if (s.handlerReadsAnother) m.scheduleIn(10 * sim::kMillisecond, tick);
    Outcome out;
    try {
        for (unsigned i = 0; m.now() < 3 * sim::kSecond; ++i) {
            m.portIn(s.alternate && i % 2 ? kOther : kPort);
            m.charge(s.pause);
        }
    } catch (const sim::Fault& f) {
        out.stopped = true;
        out.at = f.at;
        out.message = f.message;
    }
    return out;
}

TEST(WatchdogTest, ASpinIsOnePortAtOneLevelAndStopsAtTheFirstReadPastTheLimit) {
    const sim::Time access = sim::MachineProfile::isa486().portAccess;
    const sim::Time second = sim::kSecond;
    // The first read is made at `access`; the one that stops the run is the
    // first one more than the limit after it.
    const Spin cases[] = {
        {"one port, read after read", second, false, 0, false, true, access + second + access},
        {"a limit of 50 ms", 50 * sim::kMillisecond, false, 0, false, true,
         access + 50 * sim::kMillisecond + access},
        {"a limit of 250 ms, past the gap limit", 250 * sim::kMillisecond, false, 0, false, true,
         access + 250 * sim::kMillisecond + access},
        {"a handler reads another port meanwhile", second, false, 0, true, true, 0},
        {"two ports in turn", second, true, 0, false, false, 0},
        {"reads just within the gap limit", second, false, 100 * sim::kMillisecond - access, false,
         true, access + 11 * 100 * sim::kMillisecond},
        {"reads farther apart than the gap limit", second, false, 100 * sim::kMillisecond, false,
         false, 0},
        {"the watchdog off", 0, false, 0, false, false, 0},
    };
    for (const Spin& s : cases) {
        SCOPED_TRACE(s.name);
        Outcome out = runLoop(s);
        ASSERT_EQ(out.stopped, s.stops) << out.message;
        if (!s.stops) continue;
        EXPECT_NE(out.message.find("watchdog: port 0300h read"), std::string::npos) << out.message;
        EXPECT_NE(out.message.find("at interrupt depth 0"), std::string::npos) << out.message;
        if (s.exactlyAt) {
            EXPECT_EQ(out.at, s.exactlyAt);
        } else {
            EXPECT_GT(out.at, s.spinLimit);
            EXPECT_LT(out.at, s.spinLimit + 200 * sim::kMillisecond);
        }
    }
}

TEST(WatchdogTest, TheTimeLimitStopsTheRunOnceWhereverItIsAndCanBeMovedOrLifted) {
    sim::Machine m;
    m.setTimeLimit(5 * sim::kMillisecond);
    m.setTimeLimit(8 * sim::kMillisecond);  // moved: 5 ms passes quietly
    EXPECT_EQ(m.timeLimit(), 8 * sim::kMillisecond);
    try {
        m.idleUntil(20 * sim::kMillisecond);
        ADD_FAILURE() << "the run passed its limit";
    } catch (const sim::Fault& f) {
        EXPECT_EQ(f.at, 8 * sim::kMillisecond);
        EXPECT_NE(f.message.find("virtual-time limit of 8.000 ms"), std::string::npos) << f.message;
    }
    EXPECT_EQ(m.timeLimit(), 0u);
    m.idleUntil(30 * sim::kMillisecond);  // reached once, then gone

    m.setTimeLimit(40 * sim::kMillisecond);
    m.setTimeLimit(0);
    m.idleUntil(50 * sim::kMillisecond);
    EXPECT_FALSE(m.hasPendingEvents());
    EXPECT_THROW(m.setTimeLimit(m.now()), sim::Fault);
}

}  // namespace
