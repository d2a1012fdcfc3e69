// The synthesizer on the line, seen from a bare PC end that sends and
// receives characters at a chosen rate (no UART, no driver).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "link/link.h"
#include "sim/line.h"
#include "sim/machine.h"
#include "sim/midi_events.h"
#include "sim/smf.h"
#include "sim/synth.h"

namespace sim {
namespace {

constexpr std::uint32_t k38k4 = 38400;
constexpr std::uint32_t k57k6 = 57600;
constexpr std::uint32_t k115k2 = 115200;

// The PC's side of the cable, without a UART: characters go out back to back
// at `baud`; what arrives is decoded at `baud`.
class PcEnd : public LineEnd {
public:
    PcEnd(Machine& m, SerialLine& line) : m_(m), line_(line) { line_.attach(0, this); }
    ~PcEnd() override { line_.attach(0, nullptr); }

    std::uint32_t baud = k38k4;
    struct Got {
        Time at;
        Received r;
        std::uint32_t senderBaud;
    };
    std::vector<Got> got;

    void lineReceive(const LineChar& c) override {
        got.push_back({m_.now(), receiveAt(c, baud), c.baud});
    }

    // Returns when the last character has arrived at the synthesizer.
    Time send(const Bytes& bytes) {
        Time t = freeAt_ > m_.now() ? freeAt_ : m_.now();
        const std::uint32_t b = baud;
        for (std::uint8_t v : bytes) {
            m_.schedule(t, [this, v, b] { line_.transmit(0, v, b); });
            t += charTime(b);
        }
        freeAt_ = t;
        return t;
    }
    Bytes understood() const {
        Bytes out;
        for (const Got& g : got)
            if (!g.r.garbled && !g.r.framingError) out.push_back(g.r.value);
        return out;
    }
    std::size_t garbled() const {
        std::size_t n = 0;
        for (const Got& g : got) n += g.r.garbled ? 1 : 0;
        return n;
    }

private:
    Machine& m_;
    SerialLine& line_;
    Time freeAt_ = 0;
};

class SynthLine : public ::testing::Test {
protected:
    Machine m;
    SerialLine line{m};
    PcEnd pc{m, line};

    void runFor(Time t) { m.idleUntil(m.now() + t); }
    Bytes reply(const SynthConfig& c, std::uint8_t dev) {
        return midi::identityReply(dev, c.familyLow, c.familyHigh, c.memberLow, c.memberHigh,
                                   c.revision);
    }
};

TEST(LinkRates, FollowTheIndexRule) {
    struct Case {
        unsigned index;
        std::uint32_t baud;
    };
    const Case cases[] = {{16, 28800},  {17, 57600}, {18, 38400},  {19, 115200}, {0, 19531},
                          {1, 39063},   {10, 28409}, {15, 312500}, {21, 76800},  {30, 51200},
                          {31, 460800}, {32, 0},     {255, 0}};
    for (const Case& c : cases) EXPECT_EQ(linkRateBaud(c.index), c.baud) << c.index;
}

TEST_F(SynthLine, AnswersTheIdentityRequestForEachModel) {
    const std::uint8_t members[] = {0x03, 0x05, 0x04};
    for (int model = 1; model <= 3; ++model) {
        const SynthConfig cfg = SynthConfig::model(model);
        EXPECT_EQ(cfg.memberLow, members[model - 1]);
        Synth synth(m, line, cfg);
        pc.got.clear();
        const Time requestEnd = pc.send(midi::identityRequest());
        runFor(20 * kMillisecond);

        const Bytes want = reply(cfg, 0x7F);
        ASSERT_EQ(want.size(), 17u);
        EXPECT_EQ(want[8], SYNTH_FAMILY);
        EXPECT_EQ(pc.understood(), want) << "model " << model;
        // It answers replyDelay after the request ends, at its own rate,
        // one character after another with no gap.
        ASSERT_EQ(synth.sentChars().size(), 17u);
        EXPECT_EQ(synth.sentChars()[0].start, requestEnd + cfg.replyDelay);
        for (std::size_t i = 1; i < 17; ++i) {
            EXPECT_EQ(synth.sentChars()[i].start - synth.sentChars()[i - 1].start, charTime(k38k4));
            EXPECT_EQ(synth.sentChars()[i].baud, k38k4);
        }
        ASSERT_EQ(synth.events().size(), 1u);
        EXPECT_EQ(synth.events()[0].sysex, SysExKind::IdentityRequest);
        EXPECT_EQ(synth.events()[0].time, requestEnd);
        EXPECT_EQ(synth.counters().identityRequests, 1u);
    }
}

TEST_F(SynthLine, IdentityAnswerDependsOnAddressAndConfiguration) {
    struct Case {
        const char* name;
        bool answers;
        std::uint8_t synthId;
        std::uint8_t requestId;
        bool expectReply;
    };
    const Case cases[] = {
        {"switched to silence", false, 0x7F, 0x7F, false},
        {"addressed to another device", true, 0x05, 0x03, false},
        {"addressed to it", true, 0x05, 0x05, true},
        {"addressed to all", true, 0x05, 0x7F, true},
    };
    for (const Case& c : cases) {
        SynthConfig cfg;
        cfg.answersIdentity = c.answers;
        cfg.deviceId = c.synthId;
        Synth synth(m, line, cfg);
        pc.got.clear();
        pc.send(midi::identityRequest(c.requestId));
        runFor(20 * kMillisecond);
        EXPECT_EQ(pc.understood(), c.expectReply ? reply(cfg, c.synthId) : Bytes{}) << c.name;
        EXPECT_EQ(synth.counters().identityRequests, 1u) << c.name;
    }
}

TEST_F(SynthLine, ForeignFamilyIsReportedAndIgnoresOurCommand) {
    SynthConfig cfg;
    cfg.familyLow = 0x0F;
    Synth synth(m, line, cfg);
    pc.send(midi::identityRequest());
    runFor(20 * kMillisecond);
    ASSERT_EQ(pc.understood().size(), 17u);
    EXPECT_EQ(pc.understood()[8], 0x0F);
    pc.got.clear();
    pc.send(midi::linkSpeedCommand(LINK_SPEED_115K2, SYNTH_FAMILY));
    runFor(50 * kMillisecond);
    EXPECT_TRUE(pc.got.empty());
    EXPECT_EQ(synth.rate(), LINK_SPEED_38K4);
    EXPECT_EQ(synth.counters().rejectedCommands, 1u);
}

// The driver's move to 115.2k: acknowledged at 38.4k, then only 115.2k is
// understood.
TEST_F(SynthLine, SpeedCommandIsAcknowledgedThenTheRateChanges) {
    Synth synth(m, line);
    pc.send(midi::linkSpeedCommand(LINK_SPEED_115K2, SYNTH_FAMILY));
    runFor(10 * kMillisecond);
    EXPECT_EQ(pc.understood(), midi::linkSpeedAck(SYNTH_FAMILY));
    ASSERT_EQ(synth.sentChars().size(), 7u);
    EXPECT_EQ(synth.sentChars().back().baud, k38k4);
    const Time ackEnd = synth.sentChars().back().start + charTime(k38k4);
    ASSERT_EQ(synth.rateChanges().size(), 1u);
    EXPECT_EQ(synth.rateChanges()[0].at, ackEnd + synth.config().switchDelay);
    EXPECT_EQ(synth.rateChanges()[0].to, LINK_SPEED_115K2);
    EXPECT_EQ(synth.events().at(0).sysex, SysExKind::LinkSpeedCommand);
    EXPECT_EQ(synth.events().at(0).speedIndex(), LINK_SPEED_115K2);

    // Still at 38.4k, the PC is not understood.
    pc.got.clear();
    pc.send(midi::identityRequest());
    runFor(20 * kMillisecond);
    EXPECT_TRUE(pc.got.empty());
    EXPECT_EQ(synth.counters().garbled, 6u);
    EXPECT_EQ(synth.events().size(), 1u);

    pc.baud = k115k2;
    pc.send(midi::identityRequest());
    runFor(20 * kMillisecond);
    EXPECT_EQ(pc.understood(), reply(synth.config(), 0x7F));
    EXPECT_EQ(synth.sentChars().back().baud, k115k2);
}

TEST_F(SynthLine, LeftAt115kIgnoresARequestAt38k) {
    SynthConfig cfg;
    cfg.startRate = LINK_SPEED_115K2;
    Synth synth(m, line, cfg);
    pc.send(midi::identityRequest());
    runFor(60 * kMillisecond);
    EXPECT_TRUE(pc.got.empty());
    EXPECT_TRUE(synth.events().empty());
    EXPECT_EQ(synth.counters().garbled, 6u);
    EXPECT_EQ(synth.counters().understood, 0u);

    // What the driver's rate hunt does next: ask at 115.2k to go to 38.4k.
    pc.baud = k115k2;
    pc.send(midi::linkSpeedCommand(LINK_SPEED_38K4, SYNTH_FAMILY));
    runFor(10 * kMillisecond);
    EXPECT_EQ(pc.understood(), midi::linkSpeedAck(SYNTH_FAMILY));
    EXPECT_EQ(synth.rate(), LINK_SPEED_38K4);
}

TEST_F(SynthLine, GarbledCharactersCanBeTakenAsLatched) {
    SynthConfig cfg;
    cfg.startRate = LINK_SPEED_115K2;
    cfg.ignoresGarbled = false;
    Synth synth(m, line, cfg);
    pc.send(midi::identityRequest());
    runFor(10 * kMillisecond);
    EXPECT_EQ(synth.counters().garbled, 6u);
    EXPECT_EQ(synth.understoodBytes().size(), 6u);
    EXPECT_NE(synth.understoodBytes(), midi::identityRequest());
}

TEST_F(SynthLine, NoiseAtItsOwnRateIsCountedAndDropped) {
    Synth synth(m, line);
    SerialLine::Noise noise;
    noise.framingErrorPpm = 1000000;
    line.setNoise(noise);
    pc.send(midi::identityRequest());
    runFor(20 * kMillisecond);
    EXPECT_EQ(synth.counters().errored, 6u);
    EXPECT_EQ(synth.counters().garbled, 0u);
    EXPECT_TRUE(synth.understoodBytes().empty());
    EXPECT_TRUE(pc.got.empty());

    line.setNoise(SerialLine::Noise());
    pc.send(midi::identityRequest());
    runFor(20 * kMillisecond);
    EXPECT_EQ(pc.understood(), reply(synth.config(), 0x7F));
}

TEST_F(SynthLine, RefusedSpeedCommands) {
    struct Case {
        const char* name;
        std::uint32_t accepted;
        bool obeys;
        std::uint8_t index;
    };
    const Case cases[] = {
        {"rate not accepted", ~(1u << LINK_SPEED_115K2), true, LINK_SPEED_115K2},
        {"does not obey", 0xFFFFFFFFu, false, LINK_SPEED_57K6},
        {"index beyond the 32 rates", 0xFFFFFFFFu, true, 0x40},
    };
    for (const Case& c : cases) {
        SynthConfig cfg;
        cfg.acceptedRates = c.accepted;
        cfg.obeysSpeedCommands = c.obeys;
        Synth synth(m, line, cfg);
        pc.got.clear();
        pc.send(midi::linkSpeedCommand(c.index, SYNTH_FAMILY));
        runFor(60 * kMillisecond);
        EXPECT_TRUE(pc.got.empty()) << c.name;
        EXPECT_EQ(synth.rate(), LINK_SPEED_38K4) << c.name;
        EXPECT_EQ(synth.counters().rejectedCommands, 1u) << c.name;
    }
}

TEST_F(SynthLine, ParserReproducesANoteStreamWithRunningStatusAndClocks) {
    Synth synth(m, line);
    const Bytes stream = {0x90, 0x3C, 0x40, 0xF8, 0x3E, 0x40, 0x43, 0xF8,
                          0x40, 0x80, 0x3C, 0x40, 0x3E, 0x40, 0xF8};
    const Time end = pc.send(stream);
    runFor(10 * kMillisecond);
    const std::vector<std::uint32_t> want = {0x403C90, 0x403E90, 0x404390, 0x403C80, 0x403E80};
    EXPECT_EQ(synth.shortMessages(), want);
    EXPECT_EQ(synth.shortMessages(true).size(), 8u);
    EXPECT_EQ(synth.understoodBytes(), stream);
    ASSERT_EQ(synth.events().size(), 8u);
    EXPECT_EQ(synth.events().back().time, end);
    // The clock inside the third note arrived before the note was complete.
    EXPECT_EQ(synth.events()[3].kind, MidiKind::RealTime);
    EXPECT_LT(synth.events()[3].time, synth.events()[4].time);
    EXPECT_GT(synth.events()[3].time, synth.events()[4].start);
}

TEST_F(SynthLine, LateAnswerComesAfterTheDriversAllowance) {
    SynthConfig cfg;
    cfg.replyDelay = 60 * kMillisecond;
    Synth synth(m, line, cfg);
    const Time requestEnd = pc.send(midi::identityRequest());
    runFor(100 * kMillisecond);
    ASSERT_EQ(pc.understood().size(), 17u);
    EXPECT_GT(pc.got.front().at, requestEnd + 50 * kMillisecond);
}

TEST_F(SynthLine, AcknowledgesOnlyTheSecondSend) {
    // The driver's retry: the first command at the old rate, the repeat at
    // the new one.  With the first acknowledgement lost the synth has moved.
    {
        SynthConfig cfg;
        cfg.acksOnlySecondSend = true;
        Synth synth(m, line, cfg);
        pc.baud = k38k4;
        pc.send(midi::linkSpeedCommand(LINK_SPEED_57K6, SYNTH_FAMILY));
        runFor(80 * kMillisecond);
        EXPECT_TRUE(pc.got.empty());
        EXPECT_EQ(synth.rate(), LINK_SPEED_57K6);
        pc.baud = k57k6;
        pc.send(midi::linkSpeedCommand(LINK_SPEED_57K6, SYNTH_FAMILY));
        runFor(20 * kMillisecond);
        EXPECT_EQ(pc.understood(), midi::linkSpeedAck(SYNTH_FAMILY));
        EXPECT_EQ(synth.counters().speedCommands, 2u);
        EXPECT_EQ(synth.counters().acks, 1u);
        // The next attempt at the same rate is a new pair: its first send
        // goes unanswered again.
        pc.got.clear();
        pc.send(midi::linkSpeedCommand(LINK_SPEED_57K6, SYNTH_FAMILY));
        runFor(60 * kMillisecond);
        EXPECT_TRUE(pc.got.empty());
    }
    // Without the silent switch the repeat is only understood at the old rate.
    {
        pc.got.clear();
        SynthConfig cfg;
        cfg.acksOnlySecondSend = true;
        cfg.silentFirstSwitches = false;
        Synth synth(m, line, cfg);
        pc.baud = k38k4;
        pc.send(midi::linkSpeedCommand(LINK_SPEED_57K6, SYNTH_FAMILY));
        pc.send(midi::linkSpeedCommand(LINK_SPEED_57K6, SYNTH_FAMILY));
        runFor(20 * kMillisecond);
        EXPECT_EQ(pc.understood(), midi::linkSpeedAck(SYNTH_FAMILY));
        EXPECT_EQ(synth.rate(), LINK_SPEED_57K6);
        // A command for another rate in between starts a new pair.
        pc.got.clear();
        pc.baud = k57k6;
        pc.send(midi::linkSpeedCommand(LINK_SPEED_115K2, SYNTH_FAMILY));
        pc.send(midi::linkSpeedCommand(LINK_SPEED_38K4, SYNTH_FAMILY));
        pc.send(midi::linkSpeedCommand(LINK_SPEED_115K2, SYNTH_FAMILY));
        runFor(20 * kMillisecond);
        EXPECT_TRUE(pc.got.empty());
        EXPECT_EQ(synth.rate(), LINK_SPEED_57K6);
    }
}

TEST_F(SynthLine, AcknowledgesButNeverSwitches) {
    SynthConfig cfg;
    cfg.neverSwitches = true;
    Synth synth(m, line, cfg);
    pc.send(midi::linkSpeedCommand(LINK_SPEED_115K2, SYNTH_FAMILY));
    runFor(50 * kMillisecond);
    EXPECT_EQ(pc.understood(), midi::linkSpeedAck(SYNTH_FAMILY));
    EXPECT_EQ(synth.rate(), LINK_SPEED_38K4);
    EXPECT_TRUE(synth.rateChanges().empty());
}

TEST_F(SynthLine, SwitchingBeforeTheAcknowledgementGarblesIt) {
    SynthConfig cfg;
    cfg.switchesBeforeAck = true;
    Synth synth(m, line, cfg);
    pc.send(midi::linkSpeedCommand(LINK_SPEED_115K2, SYNTH_FAMILY));
    runFor(10 * kMillisecond);
    EXPECT_EQ(pc.garbled(), 7u);
    EXPECT_EQ(synth.sentChars().front().baud, k115k2);
}

TEST_F(SynthLine, EchoesWhatItUnderstands) {
    SynthConfig cfg;
    cfg.echoes = true;
    Synth synth(m, line, cfg);
    pc.send(midi::identityRequest());
    runFor(20 * kMillisecond);
    Bytes want = midi::identityRequest();
    const Bytes rep = reply(cfg, 0x7F);
    want.insert(want.end(), rep.begin(), rep.end());
    EXPECT_EQ(pc.understood(), want);
}

TEST_F(SynthLine, SwitchedOffItHearsAndSaysNothing) {
    SynthConfig cfg;
    cfg.replyDelay = 2 * kMillisecond;
    Synth synth(m, line, cfg);
    synth.setRate(LINK_SPEED_115K2);
    pc.baud = k115k2;
    // A request whose answer is due after the power goes: no answer.
    const Time end = pc.send(midi::identityRequest());
    synth.powerOffAt(end + 1 * kMillisecond);
    synth.sendAt(end + 5 * kMillisecond, midi::noteOn(0, 60, 100));
    runFor(10 * kMillisecond);
    EXPECT_FALSE(synth.poweredOn());
    EXPECT_TRUE(pc.got.empty());
    pc.send(midi::identityRequest());
    runFor(10 * kMillisecond);
    EXPECT_EQ(synth.counters().whileOff, 6u);
    EXPECT_TRUE(pc.got.empty());

    // On again: back at its power-on rate, and answering.
    synth.powerOnAt(m.now());
    runFor(1 * kMillisecond);
    EXPECT_TRUE(synth.poweredOn());
    EXPECT_EQ(synth.rate(), LINK_SPEED_38K4);
    pc.baud = k38k4;
    pc.send(midi::identityRequest());
    runFor(20 * kMillisecond);
    EXPECT_EQ(pc.understood(), reply(cfg, 0x7F));
}

TEST_F(SynthLine, PowerLossCancelsAPendingRateSwitch) {
    SynthConfig cfg;
    cfg.switchDelay = 10 * kMillisecond;
    cfg.powerOnRate = LINK_SPEED_57K6;
    Synth synth(m, line, cfg);
    pc.send(midi::linkSpeedCommand(LINK_SPEED_115K2, SYNTH_FAMILY));
    runFor(5 * kMillisecond);
    ASSERT_EQ(pc.understood(), midi::linkSpeedAck(SYNTH_FAMILY));
    synth.powerOffAt(m.now());
    synth.powerOnAt(m.now() + kMillisecond);  // on again before the switch was due
    runFor(30 * kMillisecond);
    EXPECT_EQ(synth.rate(), LINK_SPEED_57K6);
    ASSERT_EQ(synth.rateChanges().size(), 1u);
    EXPECT_EQ(synth.rateChanges()[0].to, LINK_SPEED_57K6);
}

TEST_F(SynthLine, PowerLossCutsAMessageInHalf) {
    Synth synth(m, line);
    m.idleUntil(pc.send({0x90, 0x3C}));
    synth.powerOffAt(m.now());
    synth.powerOnAt(m.now() + kMillisecond);
    runFor(2 * kMillisecond);
    pc.send({0x3E, 0x40});
    runFor(2 * kMillisecond);
    // The half message is kept as such, and the running status is gone.
    ASSERT_EQ(synth.events().size(), 3u);
    EXPECT_EQ(synth.events()[0].kind, MidiKind::Incomplete);
    EXPECT_EQ(synth.events()[1].kind, MidiKind::Stray);
    EXPECT_EQ(synth.events()[0].bytes, (Bytes{0x90, 0x3C}));
    EXPECT_EQ(synth.events()[2].kind, MidiKind::Stray);
}

TEST_F(SynthLine, ScriptedSendingIsBackToBackWhenTimesCoincide) {
    Synth synth(m, line);
    const Time t0 = 5 * kMillisecond;
    synth.sendAt(t0, midi::noteOn(0, 60, 100));
    synth.sendAt(t0, midi::noteOn(0, 64, 100));
    synth.sendAt(t0 + 20 * kMillisecond, midi::noteOff(0, 60));
    EXPECT_EQ(synth.sendIdleAt(), t0 + 20 * kMillisecond + 3 * charTime(k38k4));
    runFor(40 * kMillisecond);
    const auto& s = synth.sentChars();
    ASSERT_EQ(s.size(), 9u);
    EXPECT_EQ(s[0].start, t0);
    for (int i = 1; i < 6; ++i) EXPECT_EQ(s[i].start, t0 + i * charTime(k38k4)) << i;
    EXPECT_EQ(s[6].start, t0 + 20 * kMillisecond);
    EXPECT_EQ(pc.understood(), (Bytes{0x90, 60, 100, 0x90, 64, 100, 0x80, 60, 0x40}));
    EXPECT_EQ(pc.got.back().at, t0 + 20 * kMillisecond + 3 * charTime(k38k4));
}

// sendIdleAt is a prediction: once nothing more is queued and the rate
// stays, every answer it gives must be the moment the last character
// actually leaves.  Sends at random times (past, present, future, out of
// order, coinciding), time passing in between, and a rate change now and then.
TEST_F(SynthLine, SendIdleAtPredictsWhenTheLastCharacterLeaves) {
    Synth synth(m, line);
    std::mt19937 rng(17);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const std::uint8_t rates[] = {LINK_SPEED_38K4, LINK_SPEED_115K2, LINK_SPEED_57K6};
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::vector<Time> predictions;  // since the last send or rate change
        const int ops = pick(1, 12);
        for (int op = 0; op < ops; ++op) {
            switch (op == 0 ? 0 : pick(0, 5)) {  // every round sends
            case 0:
            case 1: {
                // A past time is sent as soon as the line is free.
                const std::int64_t offset =
                    pick(-2000, 3000) * static_cast<std::int64_t>(kMicrosecond);
                const Time at = offset < 0 && Time(-offset) > m.now()
                                    ? 0
                                    : Time(std::int64_t(m.now()) + offset);
                synth.sendAt(at, Bytes(pick(1, 40), 0x42));
                predictions.clear();
                break;
            }
            case 2:
                if (pick(0, 3) == 0) {
                    synth.setRate(rates[pick(0, 2)]);
                    predictions.clear();
                }
                break;
            default: runFor(pick(0, 800) * kMicrosecond); break;
            }
            const Time predicted = synth.sendIdleAt();
            ASSERT_GE(predicted, m.now());
            // With nothing queued the line is free now: no prediction.
            if (synth.queuedBytes() > 0) predictions.push_back(predicted);
        }
        // Let it all go out, asking on the way.
        while (synth.queuedBytes() > 0) {
            predictions.push_back(synth.sendIdleAt());
            runFor(pick(1, 400) * kMicrosecond);
        }
        ASSERT_FALSE(synth.sentChars().empty());
        const Synth::SentChar& last = synth.sentChars().back();
        const Time end = last.start + charTime(last.baud);
        for (std::size_t i = 0; i < predictions.size(); ++i)
            ASSERT_EQ(predictions[i], end) << "prediction " << i;
        runFor(pick(0, 3) * kMillisecond);
    }
}

TEST_F(SynthLine, ScriptWithRunningStatusClocksAndALongDump) {
    Synth synth(m, line);
    const Bytes dump = midi::sysexDump(3000);
    const std::vector<Synth::Timed> script = {
        {0, midi::noteOn(1, 60, 100)},
        {0, midi::noteOn(1, 62, 100)},  // running status
        {0, {0xF8}},
        {kMillisecond, {0x91, 0x40, 0xF8, 0x50}},  // a clock inside a message
        {2 * kMillisecond, dump},
        {2 * kMillisecond, midi::noteOn(1, 62, 0)},  // status again after the dump
    };
    synth.sendScript(0, script, true);
    runFor(2 * kSecond);
    std::vector<MidiEvent> got = parseMidi(pc.understood());
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].bytes, midi::noteOn(1, 60, 100));
    EXPECT_TRUE(got[1].runningStatus);
    EXPECT_EQ(got[3].bytes, (Bytes{0xF8}));
    EXPECT_EQ(got[4].bytes, (Bytes{0x91, 0x40, 0x50}));
    EXPECT_EQ(got[5].bytes, dump);
    EXPECT_FALSE(got[6].runningStatus);
    // The dump ran at line speed, with nothing between its characters.
    const auto& s = synth.sentChars();
    EXPECT_EQ(s.back().start - s[s.size() - 3 - dump.size()].start,
              (dump.size() + 2) * charTime(k38k4));
}

TEST_F(SynthLine, AnswerWaitsForADumpInProgress) {
    Synth synth(m, line);
    const Bytes dump = midi::sysexDump(500);
    synth.sendAt(0, dump);
    m.idleUntil(10 * kMillisecond);
    pc.send(midi::identityRequest());
    runFor(300 * kMillisecond);
    Bytes want = dump;
    const Bytes rep = reply(synth.config(), 0x7F);
    want.insert(want.end(), rep.begin(), rep.end());
    EXPECT_EQ(pc.understood(), want);
}

TEST_F(SynthLine, PlaysAMidiFileOnItsTempoMap) {
    Smf smf;
    smf.format = 1;
    smf.division = 100;
    smf.tracks.resize(2);
    smf.tracks[0].events = {SmfEvent::tempo(0, 250000),
                            SmfEvent::text(0, smfmeta::kTrackName, "x")};
    smf.tracks[1].events = {SmfEvent::channel(0, midi::noteOn(0, 60, 90)),
                            SmfEvent::channel(200, midi::noteOn(0, 60, 0)),
                            SmfEvent::sysex(400, midi::sysexDump(3))};
    Synth synth(m, line);
    std::string error;
    const Time start = 3 * kMillisecond;
    ASSERT_TRUE(synth.sendSmf(start, smf, error)) << error;
    runFor(2 * kSecond);
    EXPECT_EQ(pc.understood(), (Bytes{0x90, 60, 90, 60, 0, 0xF0, 0, 1, 2, 0xF7}));
    const auto& s = synth.sentChars();
    ASSERT_EQ(s.size(), 10u);
    EXPECT_EQ(s[0].start, start);
    EXPECT_EQ(s[3].start, start + 500 * kMillisecond);  // 200 ticks at 0.25 s / 100 ticks
    EXPECT_EQ(s[5].start, start + 1000 * kMillisecond);

    smf.format = 2;
    EXPECT_FALSE(synth.sendSmf(start, smf, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace sim
