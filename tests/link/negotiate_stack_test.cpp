// The negotiation matrix through MMSYSTEM and the driver manager: Windows
// boots with the driver set up on COM1 and the scenario's limit in
// SYSTEM.INI, an application opens the output device, and the link must end
// where the matrix says, with the same messages on the cable.  Nothing here
// looks inside the driver, so it holds for the host build and the binary.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "negotiate_fixture.h"
#include "negotiate_scenarios.h"
#include "tests/support/driver_fixture.h"

namespace {

using linktest::Scenario;

std::string limitValue(WORD limit) {
    if (limit == NO_SPEED_LIMIT) return "";  // an empty value is "no limit"
    char text[8];
    std::snprintf(text, sizeof text, "%Xh", limit);
    return text;
}

class NegotiationStack : public stack::DriverStack,
                         public ::testing::WithParamInterface<Scenario> {};

TEST_P(NegotiationStack, TheFirstOpenEndsAtTheExpectedRate) {
    const Scenario& s = GetParam();
    config.systemIni =
        "[boot]\r\nshell=progman.exe\r\n\r\n[drivers]\r\nmidi=kelmid.drv\r\n\r\n"
        "[kelmid.drv]\r\nlimit=" +
        limitValue(s.speedLimit) + "\r\ncom=1\r\nint=\r\nport=\r\npers=300\r\nwarn=0\r\n";
    config.synthCom = s.attached ? 1 : 0;
    if (s.attached) {
        config.synth = sim::SynthConfig::model(s.model);
        config.synth.startRate = s.startRate;
        config.synth.acceptedRates = ~s.refused;
    }
    start();
    ASSERT_TRUE(sentByPc().empty()) << "booting sends nothing";

    HMIDIOUT out = 0;
    const sim::Time t0 = now();
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    const double ms = double(now() - t0) / double(sim::kMillisecond);

    EXPECT_EQ(linktest::messagesFromPc(pc->line(1)), s.wire);
    EXPECT_EQ(pc->uart(1)->divisor(), s.divisor);
    if (s.attached) {
        EXPECT_EQ(synth->rate(), s.linkSpeed) << "both ends agree";
        if (s.model == 1) {
            EXPECT_EQ(synth->counters().speedCommands, 0u);
        }
    }
    // The open around the negotiation costs a little on top of the matrix's
    // own bounds.
    EXPECT_GE(ms, s.fixedMs - 30) << "took " << ms << " ms";
    EXPECT_LE(ms, s.fixedMs + s.slackMs + 5) << "took " << ms << " ms";

    // The application's notes go out at the negotiated rate.
    if (s.attached) {
        synth->clearReceived();
        ASSERT_EQ(midiOutShortMsg(out, shortMessage(0x90, 0x3C, 0x64)), MMSYSERR_NOERROR);
        advance(5 * sim::kMillisecond);
        EXPECT_EQ(synth->shortMessages(),
                  std::vector<std::uint32_t>{shortMessage(0x90, 0x3C, 0x64)});
    }
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, NegotiationStack, ::testing::ValuesIn(linktest::kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
