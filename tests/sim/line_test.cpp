// The serial line: what a receiver makes of a character at its own and at
// a foreign rate, arrival times, noise, and a transmitter that overruns its
// own character.
#include <gtest/gtest.h>

#include "sim/line.h"
#include "sim/machine.h"

namespace {

TEST(LineTest, ReceiverTakesCharactersWithinTheToleranceAndGarblesTheRest) {
    struct Case {
        std::uint32_t tx, rx;
        bool garbled;
    };
    for (Case c : {Case{38400, 38400, false}, Case{39063, 38400, false} /*1.7 % off*/,
                   Case{115200, 38400, true}, Case{38400, 115200, true}, Case{57600, 38400, true},
                   Case{41000, 38400, true} /*6.8 % off*/}) {
        SCOPED_TRACE(testing::Message() << c.tx << " -> " << c.rx);
        for (unsigned v : {0x00u, 0x55u, 0xF0u, 0xFFu}) {
            sim::Received r = sim::receiveAt({static_cast<std::uint8_t>(v), c.tx}, c.rx);
            EXPECT_EQ(r.garbled, c.garbled);
            EXPECT_EQ(r.framingError, c.garbled);
            if (!c.garbled) {
                EXPECT_EQ(r.value, v);
            }
        }
    }
    // The garbled value is what sampling the sender's bits at the receiver's
    // rate gives: 115.2k into 38.4k samples the sender's bits 4, 7 and the idle line.
    sim::Received r = sim::receiveAt({0x08, 115200}, 38400);  // bit 3 set = sender bit index 4
    EXPECT_EQ(r.value & 0x01, 0x01);
    EXPECT_EQ(r.value & 0xFC, 0xFC);
    // A break is all zeros with no stop bit.
    sim::LineChar brk{0, 38400};
    brk.brk = true;
    EXPECT_TRUE(sim::receiveAt(brk, 38400).framingError);
}

class Recorder : public sim::LineEnd {
public:
    explicit Recorder(sim::Machine& m) : m_(m) {}
    void lineReceive(const sim::LineChar& c) override { got.push_back({m_.now(), c.value}); }
    std::vector<std::pair<sim::Time, std::uint8_t>> got;

private:
    sim::Machine& m_;
};

TEST(LineTest, CharactersArriveOneCharacterTimeAfterTheyStart) {
    sim::Machine m;
    sim::SerialLine line(m);
    Recorder pc(m);
    line.attach(0, &pc);
    m.charge(100);
    line.transmit(1, 0x90, 38400);
    EXPECT_THROW(line.transmit(1, 0x3C, 38400), sim::Fault);  // previous character still going
    m.charge(sim::charTime(38400));
    line.transmit(1, 0x3C, 38400);
    m.charge(sim::kMillisecond);
    ASSERT_EQ(pc.got.size(), 2u);
    EXPECT_EQ(pc.got[0].first, 100 + sim::charTime(38400));
    EXPECT_EQ(pc.got[1].first, 100 + 2 * sim::charTime(38400));
    EXPECT_EQ(sim::charTime(38400), 260417u);
    EXPECT_EQ(sim::charTime(115200), 86806u);
    ASSERT_EQ(line.history().size(), 2u);
    EXPECT_EQ(line.history()[1].fromSide, 1);
}

TEST(LineTest, NoiseIsDeterministicForASeed) {
    auto run = [](std::uint64_t seed) {
        sim::Machine m;
        sim::SerialLine line(m);
        Recorder pc(m);
        line.attach(0, &pc);
        sim::SerialLine::Noise n;
        n.bitFlipPpm = 100000;
        n.dropPpm = 100000;
        n.seed = seed;
        line.setNoise(n);
        for (int i = 0; i < 200; ++i) {
            line.transmit(1, static_cast<std::uint8_t>(i), 115200);
            m.charge(sim::charTime(115200));
        }
        m.charge(sim::kMillisecond);
        return pc.got;
    };
    auto a = run(7), b = run(7), c = run(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_LT(a.size(), 200u);
    EXPECT_GT(a.size(), 140u);
}

}  // namespace
