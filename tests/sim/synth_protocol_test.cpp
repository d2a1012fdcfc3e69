// The simulated synthesizer and the driver each spell out the exchange from
// their own side; here the two are held against each other, so that a wrong
// byte in either is a failure instead of a mirror image.
#include <gtest/gtest.h>

#include "link/link.h"
#include "sim/midi_events.h"
#include "sim/synth_protocol.h"

namespace {

namespace sp = sim::synth_protocol;

TEST(SynthProtocol, DriverAndSynthesizerAgreeOnEveryByteOfTheExchange) {
    struct Pair {
        const char* name;
        int driver;
        int synth;
    };
    const Pair pairs[] = {
        {"maker id 1", MAKER_ID1, sp::kMakerId1},
        {"maker id 2", MAKER_ID2, sp::kMakerId2},
        {"maker id 3", MAKER_ID3, sp::kMakerId3},
        {"family", SYNTH_FAMILY, sp::kFamily},
        {"universal non-real-time", UNIVERSAL_NON_REALTIME, sp::kUniversalNonRealTime},
        {"device id all", DEVICE_ID_ALL, sp::kDeviceIdAll},
        {"general information", SUB_ID_GENERAL_INFO, sp::kGeneralInformation},
        {"identity request", SUB_ID_IDENTITY_REQUEST, sp::kIdentityRequest},
        {"identity reply", SUB_ID_IDENTITY_REPLY, sp::kIdentityReply},
        {"link-speed command", LINK_COMMAND_SET_SPEED, sp::kLinkSpeedCommand},
        {"link-speed ack", LINK_SPEED_ACK, sp::kLinkSpeedAck},
    };
    for (const Pair& p : pairs) EXPECT_EQ(p.driver, p.synth) << p.name;
}

TEST(SynthProtocol, SynthesizerMessagesAreClassifiedAsTheExchangeTheyBelongTo) {
    const std::uint8_t rev[4] = {1, 0, 0, 0};
    EXPECT_EQ(sim::classifySysEx(sim::midi::identityRequest()), sim::SysExKind::IdentityRequest);
    EXPECT_EQ(sim::classifySysEx(sim::midi::identityReply(0x7F, sp::kFamily, 0, 1, 0, rev)),
              sim::SysExKind::IdentityReply);
    EXPECT_EQ(sim::classifySysEx(sim::midi::linkSpeedCommand(LINK_SPEED_115K2, sp::kFamily)),
              sim::SysExKind::LinkSpeedCommand);
    EXPECT_EQ(sim::classifySysEx(sim::midi::linkSpeedAck(sp::kFamily)),
              sim::SysExKind::LinkSpeedAck);
}

}  // namespace
