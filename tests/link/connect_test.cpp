// Bringing the link up as a whole: ConnectSynth with its retry and connected
// boxes, and the silent ReconnectSynth.
#include <gtest/gtest.h>

#include <cstdlib>

#include "negotiate_fixture.h"
#include "tests/support/appearances.h"
#include "win31/kernel/kernel.h"
#include "win31/mmsystem/mmsystem.h"

namespace {

using linktest::LinkFixture;
using testutil::control;

const char kStatus[] = "STATUS";
const char kConnectedText[] = "\nConnected to external synth.\nLink speed is %s baud.";
const char kRetryText[] =
    "The external synth was not successfully\nlocated.  Please check your connections.\n\n"
    "Would you like to retry connection?";

std::vector<const win31::Appearance*> statusBoxes() {
    std::vector<const win31::Appearance*> out;
    for (const win31::Appearance& a : win31::appearances())
        if (a.templateName == kStatus) out.push_back(&a);
    return out;
}

double openMs(const win31::Appearance& a) { return double(a.closedAt - a.openedAt) / 1e6; }

std::string connectedText(const char* rate) {
    char text[128];
    std::snprintf(text, sizeof text, kConnectedText, rate);
    return text;
}

class ConnectTest : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        gState.warnings = 1;
        instancesBefore = win31::liveProcInstances();
    }
    // Every box gave back its timer and its procedure instances.
    void expectNothingLeft() {
        EXPECT_TRUE(win31::liveTimers().empty());
        EXPECT_EQ(win31::liveProcInstances(), instancesBefore);
    }
    int instancesBefore = 0;
};

TEST_F(ConnectTest, WarningsOffShowNothingAndKeepThePort) {
    gState.warnings = 0;
    EXPECT_EQ(ConnectSynth(), 0);
    EXPECT_TRUE(win31::appearances().empty());
    EXPECT_EQ(gState.portHeld, 1);
    EXPECT_EQ(gState.linkSpeed, 18);
    EXPECT_EQ(divisor(), 3);

    ReleasePort();
    attachSynth(sim::SynthConfig::model(2));
    EXPECT_EQ(ConnectSynth(), 1) << "the negotiation's own result";
    EXPECT_TRUE(win31::appearances().empty());
}

TEST_F(ConnectTest, ConnectedBoxTellsTheRateAndClosesAfterFourSeconds) {
    attachSynth(sim::SynthConfig::model(2));
    win31::script(win31::op::waitForClose(kStatus));
    EXPECT_EQ(ConnectSynth(), 1);

    auto boxes = statusBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    const win31::Appearance& a = *boxes[0];
    EXPECT_EQ(a.caption, "Ostrel Serial MIDI Driver");
    EXPECT_EQ(a.owner, 0);
    EXPECT_EQ(control(a, IDC_STATUS_TEXT).text, connectedText("115.2k"));
    EXPECT_TRUE(control(a, IDC_STATUS_MIDDLE).visible);
    EXPECT_EQ(control(a, IDC_STATUS_MIDDLE).text, "OK");
    EXPECT_FALSE(control(a, IDC_STATUS_LEFT).visible);
    EXPECT_FALSE(control(a, IDC_STATUS_RIGHT).visible);
    EXPECT_EQ(a.result, 1);
    EXPECT_NEAR(openMs(a), 4000, 2);
    expectNothingLeft();
}

TEST_F(ConnectTest, ConnectedBoxIgnoresEscAndClosesOnOk) {
    attachSynth(sim::SynthConfig::model(2));
    win31::script({win31::op::escape(kStatus), win31::op::wait(kStatus, 1000),
                   win31::op::click(kStatus, IDC_STATUS_MIDDLE)});
    EXPECT_EQ(ConnectSynth(), 1);
    EXPECT_EQ(win31::pendingSteps(), 0u) << "Esc left the box open for the wait and the click";
    auto boxes = statusBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NEAR(openMs(*boxes[0]), 1000, 2);
    expectNothingLeft();
}

// Without a timer the box waits for its button.
TEST_F(ConnectTest, ConnectedBoxWithoutATimerStaysUntilOk) {
    attachSynth(sim::SynthConfig::model(2));
    win31::setTimerLimit(0);
    win31::script({win31::op::wait(kStatus, 6000), win31::op::click(kStatus, IDC_STATUS_MIDDLE)});
    EXPECT_EQ(ConnectSynth(), 1);
    auto boxes = statusBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NEAR(openMs(*boxes[0]), 6000, 2);
    expectNothingLeft();
}

TEST_F(ConnectTest, RetryBoxAnsweredNoKeepsThePortAtTheOpeningRate) {
    sim::Time t0 = pc->now();
    win31::script(win31::op::click(kStatus, IDC_STATUS_RIGHT));
    EXPECT_EQ(ConnectSynth(), IDNO);

    auto boxes = statusBoxes();
    ASSERT_EQ(boxes.size(), 1u) << "no connected box after No";
    const win31::Appearance& a = *boxes[0];
    EXPECT_EQ(control(a, IDC_STATUS_TEXT).text, kRetryText);
    EXPECT_TRUE(control(a, IDC_STATUS_LEFT).visible);
    EXPECT_EQ(control(a, IDC_STATUS_LEFT).text, "Yes");
    EXPECT_FALSE(control(a, IDC_STATUS_MIDDLE).visible);
    EXPECT_TRUE(control(a, IDC_STATUS_RIGHT).visible);
    EXPECT_EQ(control(a, IDC_STATUS_RIGHT).text, "No");
    // It comes up after one failed negotiation.
    EXPECT_NEAR(double(a.openedAt - t0) / 1e6, 1420, 25);
    EXPECT_EQ(gState.portHeld, 1);
    EXPECT_EQ(gState.linkSpeed, 18);
    EXPECT_EQ(divisor(), 3);
    expectNothingLeft();
}

TEST_F(ConnectTest, RetryBoxLeftAloneAnswersNoAfterThirtySeconds) {
    win31::script({win31::op::escape(kStatus), win31::op::waitForClose(kStatus)});
    EXPECT_EQ(ConnectSynth(), IDNO);
    auto boxes = statusBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->result, IDNO);
    EXPECT_NEAR(openMs(*boxes[0]), 30000, 2);
    EXPECT_EQ(gState.portHeld, 1);
    expectNothingLeft();
}

TEST_F(ConnectTest, EveryYesNegotiatesAgainUntilTheSynthesizerAnswers) {
    // Off at first; switched on while the second retry box is open.
    sim::Synth& s = attachSynth(sim::SynthConfig::model(2));
    s.powerOffAt(0);
    win31::script({win31::op::click(kStatus, IDC_STATUS_LEFT), win31::op::wait(kStatus, 500),
                   win31::op::click(kStatus, IDC_STATUS_LEFT), win31::op::waitForClose(kStatus)});
    // Negotiation 1 ~1.42 s, box 1, negotiation 2 ~1.42 s, box 2 opens near
    // 2.85 s: power comes on while it waits.
    s.powerOnAt(3 * sim::kSecond);

    EXPECT_EQ(ConnectSynth(), 1);
    auto boxes = statusBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0]->result, IDYES);
    EXPECT_EQ(boxes[1]->result, IDYES);
    EXPECT_EQ(control(*boxes[2], IDC_STATUS_TEXT).text, connectedText("115.2k"));
    EXPECT_EQ(gState.linkSpeed, 19);
    EXPECT_EQ(synth->rate(), 19);
    expectNothingLeft();
}

TEST_F(ConnectTest, NoBoxWhenThePortCannotBeClaimed) {
    gState.comPort = 0;
    EXPECT_EQ(ConnectSynth(), 0);
    EXPECT_TRUE(win31::appearances().empty());
    EXPECT_EQ(gState.portHeld, 0);
}

TEST_F(ConnectTest, ReconnectLeavesThePortAsItFoundIt) {
    attachSynth(sim::SynthConfig::model(2));
    win31::setAutoAnswerBoxes(false);

    // Not held: claimed, negotiated and released again.
    EXPECT_EQ(ReconnectSynth(), 1);
    EXPECT_EQ(gState.portHeld, 0);
    EXPECT_EQ(gState.uartOpen, 0);
    EXPECT_EQ(gState.linkSpeed, 19) << "the rate the synthesizer was left at";
    EXPECT_EQ(synth->rate(), 19);

    // Held (a device is open): released, opened again at 38.4k, which finds
    // the synthesizer at 115.2k and brings it down before climbing anew.
    ASSERT_EQ(ClaimPort(), 1);
    gState.speedLimit = 17;
    std::size_t before = wire().size();
    EXPECT_EQ(ReconnectSynth(), 1);
    EXPECT_EQ(gState.portHeld, 1);
    EXPECT_EQ(gState.uartOpen, 1);
    EXPECT_EQ(gState.linkSpeed, 17);
    EXPECT_EQ(divisor(), 2);
    EXPECT_EQ(synth->rate(), 17);
    std::vector<std::string> sent = wire();
    ASSERT_GT(sent.size(), before);
    EXPECT_EQ(sent[before], "id@38400");
    EXPECT_EQ(sent.back(), "s17@38400");
    EXPECT_TRUE(win31::appearances().empty()) << "ReconnectSynth shows none of the status boxes";
}

TEST_F(ConnectTest, ReconnectFailsWhenThePortCannotBeClaimed) {
    gState.comPort = 0;
    EXPECT_EQ(ReconnectSynth(), 0);
    EXPECT_EQ(gState.portHeld, 0);
}

// Pictures of both boxes as they look once open, for a look with an image
// viewer; written where KELMID_PNG_DIR points, if it does.
TEST_F(ConnectTest, PicturesOfBothBoxes) {
    const char* dir = std::getenv("KELMID_PNG_DIR");
    if (!dir) GTEST_SKIP() << "KELMID_PNG_DIR not set";
    int shot = 0;
    win31::setAppearanceHook([&](const win31::Appearance& a, HWND h) {
        if (a.templateName != kStatus) return;
        std::string path =
            std::string(dir) + (shot++ == 0 ? "/status_retry.png" : "/status_connected.png");
        std::string error;
        EXPECT_TRUE(win31::renderWindowToPng(h, path, &error)) << error;
    });
    sim::Synth& s = attachSynth(sim::SynthConfig::model(2));
    s.powerOffAt(0);
    s.powerOnAt(2 * sim::kSecond);
    win31::script({win31::op::wait(kStatus, 1000), win31::op::click(kStatus, IDC_STATUS_LEFT),
                   win31::op::click(kStatus, IDC_STATUS_MIDDLE)});
    EXPECT_EQ(ConnectSynth(), 1);
    win31::setAppearanceHook(nullptr);
    EXPECT_EQ(shot, 2);
}

}  // namespace

// While the link is being negotiated nothing the synthesizer sends reaches
// an application; afterwards it does again.
#include "tests/core/entry_fixture.h"

namespace {

class LinkBusyTest : public entrytest::StackFixture {};

TEST_F(LinkBusyTest, InputIsWithheldOnlyWhileNegotiating) {
    KELMID_HOST_BUILD_ONLY("renegotiates by calling ReconnectSynth itself");
    // It never says who it is, so the first wait of a negotiation lasts its
    // whole 50 ms at 38.4k; the limit keeps the link at 38.4k throughout.
    sim::SynthConfig mute = sim::SynthConfig::model(2);
    mute.answersIdentity = false;
    build(sim::PcConfig(), 2, &mute);
    writeSystemIni(
        "[drivers]\nmidi=kelmid.drv\n\n[kelmid.drv]\ncom=2\nlimit=12h\nwarn=0\npers=0\n");
    ASSERT_TRUE(dm->boot(driver()));

    std::vector<DWORD> data;
    DWORD callback =
        win31::registerFunctionCallback([&](HANDLE, UINT message, DWORD, DWORD p1, DWORD) {
            if (message == MIM_DATA) data.push_back(p1);
        });
    HMIDIIN in = 0;
    ASSERT_EQ(midiInOpen(&in, 0, callback, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    ASSERT_EQ(gState.linkSpeed, 18);

    sim::Time t0 = pc->now();
    synth->sendAt(t0 + 10 * sim::kMillisecond, {0x90, 0x3C, 0x40});
    EXPECT_EQ(ReconnectSynth(), 1);
    EXPECT_EQ(gState.linkBusy, 0);
    EXPECT_TRUE(data.empty()) << "the note came in during the negotiation";

    synth->sendAt(pc->now() + sim::kMillisecond, {0x90, 0x3E, 0x40});
    pc->advance(20 * sim::kMillisecond);
    EXPECT_EQ(data, (std::vector<DWORD>{0x403E90}));

    midiInStop(in);
    midiInClose(in);
    win31::unregisterFunctionCallback(callback);
}

}  // namespace
