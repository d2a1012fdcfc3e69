// Identification and link-rate negotiation against the simulated synthesizer.
#include <gtest/gtest.h>

#include <algorithm>

#include "negotiate_fixture.h"
#include "negotiate_scenarios.h"
#include "win31/mmsystem/mmsystem.h"

namespace {

using linktest::LinkFixture;
using linktest::Scenario;
using linktest::Wire;
using linktest::kScenarios;
using linktest::kAckFirst;
using linktest::kAckSecond;
using linktest::kRefused;

class NegotiationTest : public LinkFixture, public ::testing::WithParamInterface<Scenario> {};

TEST_P(NegotiationTest, EndsAtTheExpectedRate) {
    const Scenario& s = GetParam();
    gState.speedLimit = s.speedLimit;
    if (s.attached) {
        sim::SynthConfig c = sim::SynthConfig::model(s.model);
        c.startRate = s.startRate;
        c.acceptedRates = ~s.refused;
        attachSynth(c);
    }
    ASSERT_EQ(ClaimPort(), 1);
    sim::Time t0 = pc->now();

    WORD result = OptimizeLinkSpeed();

    double ms = msSince(t0);
    EXPECT_EQ(result, s.result);
    EXPECT_EQ(gState.linkSpeed, s.linkSpeed);
    EXPECT_EQ(gState.model, s.modelSeen);
    EXPECT_EQ(divisor(), s.divisor);
    EXPECT_EQ(gState.hostSpeed, s.linkSpeed);
    EXPECT_EQ(wire(), s.wire);
    EXPECT_EQ(gState.linkBusy, 0);
    EXPECT_EQ(gState.portHeld, 1) << "held on entry, held on return";
    if (s.attached) {
        EXPECT_EQ(synth->rate(), s.linkSpeed) << "both ends agree";
        if (s.model == 1) {
            EXPECT_EQ(synth->counters().speedCommands, 0u);
        }
    }
    // Each wait ends on the first millisecond tick at or past its length,
    // so it may come up to 1 ms short of it.
    EXPECT_GE(ms, s.fixedMs - 30) << "took " << ms << " ms";
    EXPECT_LE(ms, s.fixedMs + s.slackMs) << "took " << ms << " ms";
    RecordProperty("virtual_ms", std::to_string(ms));
    std::printf("[ figures  ] %-40s %8.3f ms\n", s.name, ms);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, NegotiationTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

class NegotiationTimingTest : public LinkFixture {};

// Nothing answers: only the fixed waits, the characters and the port
// accesses take time.  IdentifyDevice waits 50 + 4 x (5 + 140) + 50 ms in
// 26 waits, OptimizeLinkSpeed adds 140 + 4 x (5 + 140) in 26 more.  Each wait
// ends on the first clock tick at or past its length, i.e. up to 1 ms early
// against the virtual nanoseconds; the characters sent come on top (76 of
// them for IdentifyDevice, 80 more for the rest, none slower than 28.8k).
TEST_F(NegotiationTimingTest, NothingAttachedTakesTheFixedWaits) {
    ASSERT_EQ(ClaimPort(), 1);
    sim::Time t0 = pc->now();
    IdentifyDevice();
    double identifyMs = msSince(t0);
    EXPECT_EQ(gState.model, 0);
    EXPECT_EQ(gState.linkSpeed, 18);
    EXPECT_EQ(divisor(), 3);
    const double charMs28k8 = 10.0 / 28800 * 1000;
    EXPECT_GE(identifyMs, 680 - 26);
    EXPECT_LE(identifyMs, 680 + 76 * charMs28k8);

    pc->advance(7 * sim::kMillisecond + 300 * sim::kMicrosecond);  // another phase of the tick
    t0 = pc->now();
    EXPECT_EQ(OptimizeLinkSpeed(), 0);
    double optimizeMs = msSince(t0);
    EXPECT_GE(optimizeMs, 1400 - 52);
    EXPECT_LE(optimizeMs, 1400 + 156 * charMs28k8);
    std::printf("[ figures  ] IdentifyDevice, nothing attached   %8.3f ms\n", identifyMs);
    std::printf("[ figures  ] OptimizeLinkSpeed, nothing attached %8.3f ms\n", optimizeMs);
}

// The millisecond clock passes 2^32 in the middle of a wait: the waits must
// still last their length, and the outcome must be that of any other run.
TEST_F(NegotiationTimingTest, WaitsAreUnharmedByTheClocksWrap) {
    struct Case {
        const char* name;
        DWORD start;
        bool attached;
    } cases[] = {
        {"wrap during the first wait, nothing attached", 0xFFFFFFFFu - 20, false},
        {"wrap at the very first poll, nothing attached", 0xFFFFFFFFu, false},
        {"wrap during the climb, synthesizer present", 0xFFFFFFFFu - 200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        win31::setTimeStart(c.start);
        if (c.attached) attachSynth(sim::SynthConfig::model(2));
        ASSERT_EQ(ClaimPort(), 1);
        sim::Time t0 = pc->now();
        WORD result = OptimizeLinkSpeed();
        double ms = msSince(t0);
        if (c.attached) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(gState.linkSpeed, 19);
            EXPECT_EQ(divisor(), 1);
            EXPECT_GE(ms, 5 + kAckSecond + 3 * kAckFirst - 10);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(gState.linkSpeed, 18);
            EXPECT_GE(ms, 1400 - 52);
            EXPECT_LE(ms, 1460);
        }
    }
}

class NegotiationPortTest : public LinkFixture {};

// The connection manager always holds the port; called without it the
// routines claim it themselves and give it back.
TEST_F(NegotiationPortTest, ClaimsAndReleasesThePortWhenNotHeld) {
    attachSynth(sim::SynthConfig::model(2));
    EXPECT_EQ(OptimizeLinkSpeed(), 1);
    EXPECT_EQ(gState.portHeld, 0);
    EXPECT_EQ(gState.uartOpen, 0);
    EXPECT_EQ(gState.linkSpeed, 19);
    EXPECT_EQ(synth->rate(), 19) << "left where it was negotiated";
}

// A port that cannot be opened: IdentifyDevice leaves model and linkSpeed
// alone, and OptimizeLinkSpeed fails without sending a byte.
TEST_F(NegotiationPortTest, APortThatCannotBeOpenedFailsWithoutTouchingTheLine) {
    gState.comPort = 5;
    gState.model = 2;
    gState.linkSpeed = 17;
    IdentifyDevice();
    EXPECT_EQ(gState.model, 2);
    EXPECT_EQ(gState.linkSpeed, 17);
    EXPECT_EQ(gState.linkBusy, 0);
    EXPECT_EQ(OptimizeLinkSpeed(), 0);
    EXPECT_EQ(gState.portHeld, 0);
    EXPECT_EQ(gState.linkBusy, 0);
    EXPECT_TRUE(wire().empty());
}

class DiagnosticBoxTest : public LinkFixture {
protected:
    struct Box {
        std::string caption, text;
        bool operator==(const Box& o) const { return caption == o.caption && text == o.text; }
    };
    std::vector<Box> boxes() {
        std::vector<Box> out;
        for (const win31::Appearance& a : win31::appearances()) {
            if (a.kind != win31::Appearance::MessageBox) continue;
            EXPECT_EQ(a.style, unsigned(MB_OK));
            EXPECT_EQ(a.owner, 0);
            out.push_back({a.caption, a.text});
        }
        return out;
    }
    void SetUp() override {
        LinkFixture::SetUp();
        writeSystemIni("[kelmid.drv]\ncom=1\nwarn=0\ndebug=1\n");
        win31::setAutoAnswerBoxes(true);
    }
};

const char kId[] = "IdentifyDevice()";
const char kOpt[] = "OptimizeLinkSpeed()";

TEST_F(DiagnosticBoxTest, ASuccessfulClimbShowsItsStepsInOrder) {
    attachSynth(sim::SynthConfig::model(2));
    ASSERT_EQ(ClaimPort(), 1);
    EXPECT_EQ(OptimizeLinkSpeed(), 1);
    const std::vector<Box> expected = {
        {kId, "Identity Request"},
        {kOpt, "Retrying Connection"},
        {kOpt, "Connected at 38.4k baud rate."},
        {kOpt, "Attempting to connect at 38.4k baud."},
        {kOpt, "Connected at 38.4k baud rate."},
        {kOpt, "Host Speed: 38.4k\nRequesting: 57.6k"},
        {kOpt, "Connected at 57.6k baud rate."},
        {kOpt, "Host Speed: 57.6k\nRequesting: 115.2k"},
        {kOpt, "Connected at 115.2k baud rate."},
        {kOpt, "LINK SPEED is 115.2k Baud"},
    };
    std::vector<Box> got = boxes();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].caption, expected[i].caption) << "box " << i;
        EXPECT_EQ(got[i].text, expected[i].text) << "box " << i;
    }
}

TEST_F(DiagnosticBoxTest, NothingAttachedEndsWithTheAssumption) {
    ASSERT_EQ(ClaimPort(), 1);
    EXPECT_EQ(OptimizeLinkSpeed(), 0);
    std::vector<Box> expected = {{kId, "Identity Request"}};
    for (int i = 0; i < 4; ++i) expected.push_back({kOpt, "Retrying Connection"});
    expected.push_back({kOpt, "Attempting to connect at 38.4k baud."});
    expected.push_back({kOpt, "Retrying Connection"});
    for (const char* rate : {"28.8k", "38.4k", "57.6k", "115.2k"}) {
        expected.push_back({kOpt, std::string("Attempting to connect at ") + rate + " baud."});
        expected.push_back({kOpt, "Retrying Connection"});
    }
    expected.push_back({kOpt, "Could not connect -- assuming 38.4k"});
    std::vector<Box> got = boxes();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].caption, expected[i].caption) << "box " << i;
        EXPECT_EQ(got[i].text, expected[i].text) << "box " << i;
    }
}

TEST_F(DiagnosticBoxTest, APortThatCannotBeOpenedIsReportedByIdentifyDevice) {
    gState.comPort = 0;
    EXPECT_EQ(OptimizeLinkSpeed(), 0);
    std::vector<Box> got = boxes();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].caption, kId);
    EXPECT_EQ(got[1].text, "Could not open port.");
}

TEST_F(DiagnosticBoxTest, NoBoxesWithoutTheDebugKey) {
    writeSystemIni("[kelmid.drv]\ncom=1\nwarn=0\ndebug=0\n");
    attachSynth(sim::SynthConfig::model(2));
    ASSERT_EQ(ClaimPort(), 1);
    EXPECT_EQ(OptimizeLinkSpeed(), 1);
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(gState.debugBoxes, 0);
}

// Negotiation paths the main scenarios do not take: a synthesizer found only
// by the rate scan (its identity never heard at 38.4k, and 38.4k itself
// refused), and a step down to the speed limit that is not acknowledged.
struct PathCase {
    const char* name;
    std::uint8_t startRate;
    std::uint32_t refused;  // bits of rates the synthesizer will not take
    WORD speedLimit;
    WORD linkSpeed;  // expected, with the result always 1
    std::uint16_t divisor;
    BYTE model;
    Wire afterIdentify;  // what OptimizeLinkSpeed sends once IdentifyDevice is done
};

// Left at 57.6k and refusing 38.4k: IdentifyDevice cannot bring it back,
// and neither can the first attempt of OptimizeLinkSpeed; the scan reaches
// it at position 2, which becomes the working position.
const Wire kScanTo57k6 = {"s18@38400", "s18@38400", "s16@28800", "s16@28800",
                          "s18@38400", "s18@38400", "s17@57600"};

Wire plus(Wire w, std::initializer_list<const char*> more) {
    for (const char* m : more) w.push_back(m);
    return w;
}

const PathCase kCases[] = {
    {"found by the scan, then climbs", 17, 1u << 18, NO_SPEED_LIMIT, 19, 1, 0,
     plus(kScanTo57k6, {"s19@57600"})},
    {"found by the scan above the limit: one step down", 17, 1u << 18, 16, 16, 4, 0,
     plus(kScanTo57k6, {"s16@57600"})},
    // The step down is refused: the link stays at the working rate although
    // that lies above the limit, and the result is still a success.
    {"found by the scan, the step down refused", 17, 1u << 18, 18, 17, 2, 0,
     plus(kScanTo57k6, {"s18@57600", "s18@38400"})},
    {"at 38.4k, the step down to 28.8k refused",
     18,
     1u << 16,
     0,
     18,
     3,
     2,
     {"s18@38400", "s16@38400", "s16@28800"}},
};

class NegotiationPathTest : public LinkFixture {};

TEST_F(NegotiationPathTest, ScanAndStepDownEndWhereTheSynthesizerIs) {
    for (const PathCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        gState.speedLimit = c.speedLimit;
        sim::SynthConfig config = sim::SynthConfig::model(2);
        config.startRate = c.startRate;
        config.acceptedRates = ~c.refused;
        attachSynth(config);
        ASSERT_EQ(ClaimPort(), 1);

        EXPECT_EQ(OptimizeLinkSpeed(), 1);
        EXPECT_EQ(gState.linkSpeed, c.linkSpeed);
        EXPECT_EQ(gState.hostSpeed, c.linkSpeed);
        EXPECT_EQ(divisor(), c.divisor);
        EXPECT_EQ(synth->rate(), c.linkSpeed) << "both ends agree";
        EXPECT_EQ(gState.model, c.model);
        EXPECT_EQ(gState.linkBusy, 0);

        // Skip IdentifyDevice's part: up to and including its second
        // Identity Request.
        Wire all = wire();
        std::size_t ids = 0, from = 0;
        for (std::size_t i = 0; i < all.size() && ids < 2; ++i)
            if (all[i].rfind("id@", 0) == 0 && ++ids == 2) from = i + 1;
        ASSERT_EQ(ids, 2u);
        EXPECT_EQ(Wire(all.begin() + from, all.end()), c.afterIdentify);
    }
}

}  // namespace
