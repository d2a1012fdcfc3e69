// The synthesizer on COM1 of the simulated PC, driven through the UART's
// registers the way a polling driver would (no driver code).
#include <gtest/gtest.h>

#include <vector>

#include "link/link.h"
#include "sim/midi_events.h"
#include "sim/synth.h"
#include "tests/support/sim_pc.h"

namespace {

using namespace sim::uart;
using sim::Bytes;
using sim::kMillisecond;

constexpr std::uint16_t kBase = 0x3F8;
// The line rate is 115200 / divisor, so 3 gives 38400 and 1 gives 115200.
constexpr std::uint16_t kDivisor38k4 = 3;
constexpr std::uint16_t kDivisor115k2 = 1;

class SynthUart : public SimPcFixture {
protected:
    // May be called again in mid-test to move the UART to another rate; the synthesizer's own rate
    // is not touched.
    void program(std::uint16_t divisor) {
        programUart(kBase, divisor);
        outb(kBase + MCR, MCR_DTR | MCR_RTS);
    }
    void send(const Bytes& bytes) {
        for (std::uint8_t b : bytes) {
            // Writing while THR is full would overwrite the byte waiting there. The loop ends
            // because register reads take simulated time. On return the last characters may still
            // be on their way out, so the time given to collect() has to cover them too.
            while (!(inb(kBase + LSR) & LSR_THRE)) {
            }
            outb(kBase + THR, b);
        }
    }
    // A character with the line status read just before it was taken, so that an error stays tied
    // to its own character.
    struct Rx {
        std::uint8_t value;
        std::uint8_t lsr;
    };
    // Polls the receiver for `dt` and takes every character it offers.
    std::vector<Rx> collect(sim::Time dt) {
        std::vector<Rx> got;
        const sim::Time end = now() + dt;
        while (now() < end) {
            // LSR has to be read once and kept: the read clears the error bits, and reading RBR
            // first would take the character they belong to.
            const std::uint8_t lsr = inb(kBase + LSR);
            if (lsr & LSR_DR) got.push_back({inb(kBase + RBR), lsr});
        }
        return got;
    }
    static Bytes values(const std::vector<Rx>& rx) {
        Bytes v;
        for (const Rx& r : rx) v.push_back(r.value);
        return v;
    }
    // True for an empty list as well, so the tests also check what arrived or how many events it
    // made.
    static bool clean(const std::vector<Rx>& rx) {
        for (const Rx& r : rx)
            if (r.lsr & LSR_ERRORS) return false;
        return true;
    }
    static Bytes replyOf(const sim::SynthConfig& c) {
        return sim::midi::identityReply(c.deviceId, c.familyLow, c.familyHigh, c.memberLow,
                                        c.memberHigh, c.revision);
    }
};

TEST_F(SynthUart, IdentityRequestAt38k4GetsTheReply) {
    program(kDivisor38k4);
    sim::Synth synth(machine(), pc().line(1), sim::SynthConfig::model(3));
    send(sim::midi::identityRequest());
    const std::vector<Rx> rx = collect(20 * kMillisecond);
    EXPECT_EQ(values(rx), replyOf(synth.config()));
    // Index 10 follows F0 7E, the device id, 06 02, three maker bytes and two family bytes, which
    // makes it the low member byte.
    EXPECT_EQ(values(rx)[10], sim::kMemberTolva3);
    EXPECT_TRUE(clean(rx));
    // The request is six bytes long: F0 7E 7F 06 01 F7.
    EXPECT_EQ(synth.counters().understood, 6u);
}

TEST_F(SynthUart, CommandFor115k2IsAcknowledgedAt38k4ThenOnly115k2IsUnderstood) {
    program(kDivisor38k4);
    sim::Synth synth(machine(), pc().line(1));
    send(sim::midi::linkSpeedCommand(LINK_SPEED_115K2, SYNTH_FAMILY));
    std::vector<Rx> rx = collect(30 * kMillisecond);
    // The UART is still at 38400, so a readable acknowledgement shows that the synthesizer changes
    // its rate only after sending it.
    EXPECT_EQ(values(rx), sim::midi::linkSpeedAck(SYNTH_FAMILY));
    EXPECT_TRUE(clean(rx));
    EXPECT_EQ(synth.rate(), LINK_SPEED_115K2);

    send(sim::midi::identityRequest());
    EXPECT_TRUE(collect(60 * kMillisecond).empty());
    // Exactly the six bytes of this request; the earlier command added none.
    EXPECT_EQ(synth.counters().garbled, 6u);

    program(kDivisor115k2);
    send(sim::midi::identityRequest());
    rx = collect(20 * kMillisecond);
    EXPECT_EQ(values(rx), replyOf(synth.config()));
    EXPECT_TRUE(clean(rx));
}

TEST_F(SynthUart, SynthLeftAt115k2IgnoresARequestAt38k4) {
    program(kDivisor38k4);
    sim::SynthConfig cfg;
    cfg.startRate = LINK_SPEED_115K2;
    sim::Synth synth(machine(), pc().line(1), cfg);
    send(sim::midi::identityRequest());
    EXPECT_TRUE(collect(60 * kMillisecond).empty());
    // Garbled characters produce no events at all, not even stray ones.
    EXPECT_TRUE(synth.events().empty());
    EXPECT_EQ(synth.counters().garbled, 6u);
}

TEST_F(SynthUart, ItsMidiReachesTheUartOnlyAtTheSameRate) {
    program(kDivisor38k4);
    sim::Synth synth(machine(), pc().line(1));
    synth.setRate(LINK_SPEED_57K6);
    synth.sendAt(now(), sim::midi::noteOn(0, 60, 100));
    std::vector<Rx> rx = collect(5 * kMillisecond);
    // Characters at a foreign rate still arrive, one for one. Without this count the loop below
    // would pass on an empty list.
    ASSERT_EQ(rx.size(), 3u);
    for (const Rx& r : rx) EXPECT_TRUE(r.lsr & LSR_FE);

    synth.setRate(LINK_SPEED_38K4);
    synth.sendAt(now(), sim::midi::noteOn(0, 60, 100));
    rx = collect(5 * kMillisecond);
    EXPECT_EQ(values(rx), sim::midi::noteOn(0, 60, 100));
    EXPECT_TRUE(clean(rx));
}

TEST_F(SynthUart, ALongScriptAt115k2ArrivesIntact) {
    program(kDivisor115k2);
    sim::SynthConfig cfg;
    cfg.startRate = LINK_SPEED_115K2;
    sim::Synth synth(machine(), pc().line(1), cfg);
    // Times are offsets from the start passed to sendScript. The note-off falls due at 2 ms, while
    // the dump is still going out, and has to wait for its end.
    const std::vector<sim::Synth::Timed> script = {
        {0, sim::midi::noteOn(2, 60, 100)},
        {0, sim::midi::noteOn(2, 64, 100)},
        {kMillisecond, {0xF8}},
        {kMillisecond, sim::midi::sysexDump(1000)},
        {2 * kMillisecond, sim::midi::noteOff(2, 60)},
    };
    synth.sendScript(now(), script, true);
    // At 10 bits a character, a thousand characters take about 87 ms at 115200, so 150 ms leaves
    // room for the whole script.
    const std::vector<Rx> rx = collect(150 * kMillisecond);
    EXPECT_TRUE(clean(rx));
    const std::vector<sim::MidiEvent> got = sim::parseMidi(values(rx));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1].bytes, sim::midi::noteOn(2, 64, 100));
    // Both note-ons have status 92, so the second travels as two data bytes and the parser puts
    // the status back.
    EXPECT_TRUE(got[1].runningStatus);
    EXPECT_EQ(got[3].bytes, sim::midi::sysexDump(1000));
    EXPECT_EQ(got[4].bytes, sim::midi::noteOff(2, 60));
    // Polling kept up with the line: no character was lost because an earlier one had not been
    // read.
    EXPECT_EQ(com1().overruns(), 0u);
}

}  // namespace
