/*
 * Checks how MIDI bytes become events, mostly by handing parseMidi a whole stream and comparing
 * kinds, bytes and running-status marks with hand-written lists. The timing test instead feeds
 * MidiParser one byte at a time with a timestamp, and a callback collects the events as they are
 * completed. An event's bytes include the status byte even when running status left it off the
 * wire; the expected lists and the byte count over random data both depend on that rule. Other
 * tests cover system exclusive cut short, recognition of link exchange messages, and a round trip
 * through RunningStatusEncoder.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "link/link.h"
#include "sim/midi_events.h"

namespace sim {
namespace {

// One event that a stream should give. `running` may be left out, so only rows for messages sent
// without their own status byte set it.
struct Expected {
    MidiKind kind;
    Bytes bytes;
    bool running = false;
};

void expectEvents(const Bytes& stream, const std::vector<Expected>& want, const char* name) {
    const std::vector<MidiEvent> got = parseMidi(stream);
    // A wrong count ends this helper before the loop can index past the end of `got`; the caller
    // still goes on to its next case.
    ASSERT_EQ(got.size(), want.size()) << name;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].kind, want[i].kind) << name << " event " << i << ": " << got[i].describe();
        EXPECT_EQ(got[i].bytes, want[i].bytes)
            << name << " event " << i << ": " << got[i].describe();
        EXPECT_EQ(got[i].runningStatus, want[i].running) << name << " event " << i;
    }
}

TEST(MidiParser, StreamsAsAReceiverSeesThem) {
    using K = MidiKind;
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Expected> want;
    };
    // With running status the expected bytes hold more than the wire did: after 90 3C 40, the two
    // bytes 3E 40 must come out as 90 3E 40 with the flag set. Data bytes that no status covers
    // come out as Stray, one event per byte.
    const std::vector<Case> cases = {
        {"running status with clocks between and inside messages",
         {0x90, 0x3C, 0x40, 0xF8, 0x3E, 0x40, 0x40, 0xF8, 0x40, 0x3C, 0x00},
         {{K::Channel, {0x90, 0x3C, 0x40}},
          {K::RealTime, {0xF8}},
          {K::Channel, {0x90, 0x3E, 0x40}, true},
          {K::RealTime, {0xF8}},  // between two data bytes: the clock comes first
          {K::Channel, {0x90, 0x40, 0x40}, true},
          {K::Channel, {0x90, 0x3C, 0x00}, true}}},
        {"one-data-byte messages repeat on running status",
         {0xC5, 0x01, 0x02, 0xD5, 0x10, 0x11},
         {{K::Channel, {0xC5, 0x01}},
          {K::Channel, {0xC5, 0x02}, true},
          {K::Channel, {0xD5, 0x10}},
          {K::Channel, {0xD5, 0x11}, true}}},
        {"real time inside system exclusive",
         {0xF0, 0x01, 0xF8, 0x02, 0xFE, 0xF7},
         {{K::RealTime, {0xF8}}, {K::RealTime, {0xFE}}, {K::SysEx, {0xF0, 0x01, 0x02, 0xF7}}}},
        {"system common cancels running status",
         {0x90, 0x3C, 0x40, 0xF2, 0x01, 0x02, 0x3E, 0x40, 0xF6, 0xF1, 0x33},
         {{K::Channel, {0x90, 0x3C, 0x40}},
          {K::Common, {0xF2, 0x01, 0x02}},
          {K::Stray, {0x3E}},
          {K::Stray, {0x40}},
          {K::Common, {0xF6}},
          {K::Common, {0xF1, 0x33}}}},
        {"real time keeps running status",
         {0xB0, 0x07, 0x64, 0xFA, 0xFC, 0x0A, 0x40},
         {{K::Channel, {0xB0, 0x07, 0x64}},
          {K::RealTime, {0xFA}},
          {K::RealTime, {0xFC}},
          {K::Channel, {0xB0, 0x0A, 0x40}, true}}},
        {"a status cuts a message short; sysex cancels running status",
         {0x90, 0x3C, 0x80, 0x3C, 0x00, 0xF0, 0x7D, 0xF7, 0x3C},
         {{K::Incomplete, {0x90, 0x3C}},
          {K::Channel, {0x80, 0x3C, 0x00}},
          {K::SysEx, {0xF0, 0x7D, 0xF7}},
          {K::Stray, {0x3C}}}},
        {"F7 alone and data with no status",
         {0x12, 0xF7, 0x34},
         {{K::Stray, {0x12}}, {K::Stray, {0xF7}}, {K::Stray, {0x34}}}},
    };
    for (const Case& c : cases) expectEvents(c.stream, c.want, c.name);
}

TEST(MidiParser, SysExCutShortIsKeptAndMarked) {
    // The status byte 90 ends the open exclusive message without an F7 and still starts a note of
    // its own, hence three events.
    const std::vector<MidiEvent> got = parseMidi({0xF0, 0x01, 0x02, 0x90, 0x3C, 0x40, 0xF0, 0x05});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, MidiKind::SysEx);
    EXPECT_TRUE(got[0].unterminated);
    EXPECT_EQ(got[0].bytes, (Bytes{0xF0, 0x01, 0x02}));
    EXPECT_EQ(got[1].bytes, (Bytes{0x90, 0x3C, 0x40}));
    // What was still open at the end is flushed, not dropped.
    EXPECT_TRUE(got[2].unterminated);
    EXPECT_EQ(got[2].bytes, (Bytes{0xF0, 0x05}));
}

TEST(MidiParser, ArrivalTimesOfFirstAndLastByte) {
    std::vector<MidiEvent> got;
    // The callback appends to `got` by reference, so `got` is declared before the parser and
    // outlives it.
    MidiParser p([&](const MidiEvent& e) { got.push_back(e); });
    p.feed(0x90, 100);
    p.feed(0x3C, 200);
    p.feed(0xF8, 250);
    p.feed(0x40, 300);
    p.feed(0x3E, 400);
    p.feed(0x00, 500);
    // Events come in order of completion, not of start: the clock at 250 falls inside the note
    // begun at 100 and is delivered before it, so the clock is got[0] and the note got[1].
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].start, 250u);
    EXPECT_EQ(got[1].start, 100u);
    EXPECT_EQ(got[1].time, 300u);
    EXPECT_EQ(got[2].start, 400u);  // running status: starts at its first data byte
    EXPECT_EQ(got[2].time, 500u);
    // The first byte sits lowest: 0x90 + (0x3C << 8) + (0x40 << 16) = 0x403C90.
    EXPECT_EQ(got[1].packed(), 0x403C90u);
}

TEST(MidiParser, LinkExchangeMessagesAreRecognised) {
    const std::uint8_t rev[4] = {1, 2, 3, 4};
    struct Case {
        Bytes msg;
        SysExKind kind;
    };
    const std::vector<Case> cases = {
        {midi::identityRequest(), SysExKind::IdentityRequest},
        {midi::identityRequest(0x03), SysExKind::IdentityRequest},
        {midi::identityReply(0x7F, SYNTH_FAMILY, 0, 0x05, 0, rev), SysExKind::IdentityReply},
        {midi::linkSpeedCommand(19, SYNTH_FAMILY), SysExKind::LinkSpeedCommand},
        {midi::linkSpeedAck(SYNTH_FAMILY), SysExKind::LinkSpeedAck},
        {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0x00, 0xF7}, SysExKind::None},        // request too long
        {{0xF0, 0x00, 0x21, 0x4C, 0x0E, 0x16, 0x13, 0xF7}, SysExKind::None},  // another maker
        {{0xF0, MAKER_ID1, MAKER_ID2, MAKER_ID3, 0x0E, 0x16, 0xF7}, SysExKind::None},  // no index
        {midi::sysexDump(4), SysExKind::None},
    };
    for (const Case& c : cases) {
        const std::vector<MidiEvent> got = parseMidi(c.msg);
        // Recognised or not, a message must parse as one event, so None here means an exclusive
        // message of no known kind, not a parsing failure.
        ASSERT_EQ(got.size(), 1u) << hexBytes(c.msg);
        EXPECT_EQ(got[0].sysex, c.kind) << hexBytes(c.msg);
    }
    // The index 19 is 0x13, the last data byte before F7.
    EXPECT_EQ(midi::linkSpeedCommand(19, SYNTH_FAMILY),
              (Bytes{0xF0, MAKER_ID1, MAKER_ID2, MAKER_ID3, 0x0E, 0x16, 0x13, 0xF7}));
    // 17 bytes: F0 7E, the device id, 06 02, three maker bytes, two each for family and member,
    // four for the revision, and F7.
    EXPECT_EQ(midi::identityReply(0x7F, SYNTH_FAMILY, 0, 0x05, 0, rev).size(), 17u);
}

// Whatever arrives, every byte ends up in exactly one event, and what a
// running-status sender encodes comes back as the messages it was given.
TEST(MidiParser, NothingIsLostAndEncoderRoundTrips) {
    // The fixed seed gives the same noise on every run.
    std::mt19937 rng(7);
    Bytes noise(5000);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    std::size_t total = 0;
    // A running-status event carries a status byte that the stream did not repeat, so one is taken
    // off. For C5 01 02 the events hold 2 + 2 bytes and the sum is 2 + 1 = 3.
    for (const MidiEvent& e : parseMidi(noise)) total += e.bytes.size() - (e.runningStatus ? 1 : 0);
    EXPECT_EQ(total, noise.size());

    std::vector<Bytes> msgs;
    for (int i = 0; i < 400; ++i) {
        // With at most two channels, neighbouring messages often share a status byte, which gives
        // the encoder something to leave out.
        switch (rng() % 6) {
        case 0: msgs.push_back(midi::noteOn(rng() % 2, rng() % 128, rng() % 128)); break;
        case 1: msgs.push_back(midi::noteOff(rng() % 2, rng() % 128)); break;
        case 2: msgs.push_back(midi::programChange(rng() % 2, rng() % 128)); break;
        case 3: msgs.push_back(midi::pitchBend(0, rng() % 0x4000)); break;
        case 4: msgs.push_back(midi::sysexDump(rng() % 40)); break;
        default: msgs.push_back({0xF8}); break;
        }
    }
    RunningStatusEncoder enc;
    Bytes wire;
    // One encoder serves the whole sequence, because whether a status can be left out depends on
    // what was sent before.
    for (const Bytes& m : msgs) enc.append(wire, m);
    const std::vector<MidiEvent> got = parseMidi(wire);
    ASSERT_EQ(got.size(), msgs.size());
    for (std::size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(got[i].bytes, msgs[i]) << i;
    // Plain concatenation would also pass the comparisons above; this one fails unless the encoder
    // really left bytes out.
    EXPECT_LT(wire.size(), [&] {
        std::size_t n = 0;
        for (const Bytes& m : msgs) n += m.size();
        return n;
    }());
}

}  // namespace
}  // namespace sim
