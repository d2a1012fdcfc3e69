// The machine's I/O bus: which device a port belongs to, what nobody's
// ports give and keep, and the bus access alone beside the processor's.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sim/machine.h"

namespace {

// A register that reads back what was last written, counting its reads.
struct Latch : sim::PortDevice {
    std::uint8_t portRead(std::uint16_t) override {
        ++reads;
        return value;
    }
    void portWrite(std::uint16_t port, std::uint8_t v) override {
        writes.push_back({port, v});
        value = v;
    }
    std::uint8_t value = 0;
    int reads = 0;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
};

TEST(BusTest, APortBelongsToOneDeviceUntilItIsReleased) {
    sim::Machine m;
    Latch a, b;
    m.claimPorts(0x300, 8, &a);
    m.claimPorts(0x300, 8, &a);  // again by the same device: no conflict
    EXPECT_THROW(m.claimPorts(0x307, 2, &b), sim::Fault);
    EXPECT_THROW(m.claimPorts(0xFFF0, 0x20, &b), sim::Fault);
    m.claimPorts(0x308, 1, &b);  // right after a's range
    m.portOut(0x307, 1);
    m.portOut(0x308, 2);
    EXPECT_EQ(a.writes, (decltype(a.writes){{0x307, 1}}));
    EXPECT_EQ(b.writes, (decltype(b.writes){{0x308, 2}}));

    m.releasePorts(0x300, 8);
    EXPECT_EQ(m.portIn(0x303), 0xFF);
    m.claimPorts(0x300, 8, &b);
    m.portOut(0x303, 3);
    EXPECT_EQ(b.writes.back(), (std::pair<std::uint16_t, std::uint8_t>{0x303, 3}));
    EXPECT_EQ(a.writes.size(), 1u);
    m.releasePorts(0xFFFF, 4);  // a range past the top is released up to it
}

TEST(BusTest, NobodysPortsReadFFhAndTheirWritesAreKeptWithTheirTimes) {
    sim::Machine m;
    const sim::Time access = m.profile().portAccess;
    m.charge(1234);
    EXPECT_EQ(m.portIn(0x2E8), 0xFF);
    m.portOut(0x2E8, 0x42);
    m.busWrite(0x2E9, 0x07);
    ASSERT_EQ(m.unclaimedWrites().size(), 2u);
    const sim::PortAccess& out = m.unclaimedWrites()[0];
    EXPECT_EQ(out.at, 1234 + 2 * access);  // after its own access was charged
    EXPECT_EQ(out.port, 0x2E8);
    EXPECT_EQ(out.value, 0x42);
    EXPECT_TRUE(out.write);
    EXPECT_EQ(m.unclaimedWrites()[1].at, 1234 + 2 * access);
    m.clearUnclaimedWrites();
    EXPECT_TRUE(m.unclaimedWrites().empty());
}

TEST(BusTest, ABusAccessAloneTakesNoTimeAndLeavesNoTraceButTheDeviceSeesIt) {
    sim::Machine m;
    Latch latch;
    m.claimPorts(0x300, 1, &latch);
    m.setTracing(true);
    const sim::Time t0 = m.now();
    const std::uint64_t points = m.checkPointCount();
    m.busWrite(0x300, 7);
    EXPECT_EQ(m.busRead(0x300), 7);
    EXPECT_EQ(m.busRead(0x301), 0xFF);
    EXPECT_EQ(latch.reads, 1);
    EXPECT_EQ(m.now(), t0);
    EXPECT_EQ(m.checkPointCount(), points);
    EXPECT_TRUE(m.trace().empty());

    // The processor's accesses, for comparison: charged, traced, check points.
    m.portOut(0x300, 9);
    EXPECT_EQ(m.portIn(0x300), 9);
    const sim::Time access = m.profile().portAccess;
    ASSERT_EQ(m.trace().size(), 2u);
    EXPECT_TRUE(m.trace()[0].write);
    EXPECT_EQ(m.trace()[0].at, t0 + access);
    EXPECT_FALSE(m.trace()[1].write);
    EXPECT_EQ(m.trace()[1].value, 9);
    EXPECT_EQ(m.trace()[1].at, t0 + 2 * access);
    EXPECT_EQ(m.checkPointCount(), points + 2);
    m.setTracing(false);
    m.portIn(0x300);
    EXPECT_EQ(m.trace().size(), 2u);
    m.clearTrace();
    EXPECT_TRUE(m.trace().empty());
}

}  // namespace
