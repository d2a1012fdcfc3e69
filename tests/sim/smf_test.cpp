#include "sim/smf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A format 1 song that uses every kind of event the format has.
Smf everyKindSong() {
    Smf s;
    s.format = 1;
    s.division = 96;
    SmfTrack conductor;
    conductor.events = {
        SmfEvent::meta(0, smfmeta::kSequenceNumber, {0x00, 0x07}),
        SmfEvent::text(0, smfmeta::kTrackName, "Conductor"),
        SmfEvent::text(0, smfmeta::kCopyright, "(c) us"),
        SmfEvent::meta(0, smfmeta::kSmpteOffset, {0x60, 0x00, 0x00, 0x00, 0x00}),
        SmfEvent::meta(0, smfmeta::kTimeSignature, {0x04, 0x02, 0x18, 0x08}),
        SmfEvent::meta(0, smfmeta::kKeySignature, {0xFD, 0x01}),  // 3 flats, minor
        SmfEvent::tempo(0, 400000),
        SmfEvent::text(96, smfmeta::kMarker, "B"),
        SmfEvent::tempo(192, 1000000),
        SmfEvent::meta(192, smfmeta::kSequencerSpecific, {0x00, 0x21, 0x4B, 0x01}),
        SmfEvent::meta(384, smfmeta::kEndOfTrack, {}),
    };
    SmfTrack notes;
    notes.events = {
        SmfEvent::text(0, smfmeta::kInstrument, "Piano"),
        SmfEvent::meta(0, smfmeta::kChannelPrefix, {0x00}),
        SmfEvent::channel(0, {0xC0, 0x05}),
        SmfEvent::channel(0, {0xB0, 0x07, 0x64}),
        SmfEvent::channel(0, {0xB0, 0x0A, 0x40}),  // running status candidate
        SmfEvent::channel(0, {0x90, 0x3C, 0x40}),
        SmfEvent::channel(0, {0x90, 0x40, 0x40}),
        SmfEvent::channel(48, {0xA0, 0x3C, 0x20}),
        SmfEvent::channel(50, {0xD0, 0x30}),
        SmfEvent::channel(50, {0xD0, 0x31}),
        SmfEvent::channel(60, {0xE0, 0x00, 0x40}),
        SmfEvent::text(90, smfmeta::kLyric, "la"),
        SmfEvent::channel(96, {0x80, 0x3C, 0x40}),
        SmfEvent::channel(96, {0x80, 0x40, 0x40}),
        // A delta that needs all four bytes of a variable-length quantity.
        SmfEvent::channel(96 + 0x0FFFFF00, {0x90, 0x41, 0x01}),
        SmfEvent::meta(96 + 0x0FFFFF00, smfmeta::kEndOfTrack, {}),
    };
    SmfTrack exclusive;
    Bytes dump = {0xF0, 0x00, 0x21, 0x4B};
    for (int i = 0; i < 300; ++i) dump.push_back(i & 0x7F);  // length needs two VLQ bytes
    dump.push_back(0xF7);
    exclusive.events = {
        SmfEvent::sysex(10, dump),
        SmfEvent::channel(10, {0x91, 0x30, 0x50}),  // after sysex: status written again
        SmfEvent::sysex(20, {0xF0, 0x43, 0x12}),    // first packet, no F7
        SmfEvent::escape(30, {0x00, 0x01, 0xF7}),   // continuation
        SmfEvent::escape(40, {0xF8}),               // an escaped real-time byte
        SmfEvent::text(40, smfmeta::kCuePoint, "cue"),
        SmfEvent::text(41, smfmeta::kText, ""),
        SmfEvent::meta(41, smfmeta::kEndOfTrack, {}),
    };
    s.tracks = {conductor, notes, exclusive};
    return s;
}

void expectSameSong(const Smf& a, const Smf& b) {
    EXPECT_EQ(a.format, b.format);
    EXPECT_EQ(a.division, b.division);
    ASSERT_EQ(a.tracks.size(), b.tracks.size());
    for (std::size_t t = 0; t < a.tracks.size(); ++t) {
        ASSERT_EQ(a.tracks[t].events.size(), b.tracks[t].events.size()) << "track " << t;
        for (std::size_t i = 0; i < a.tracks[t].events.size(); ++i)
            EXPECT_TRUE(a.tracks[t].events[i] == b.tracks[t].events[i])
                << "track " << t << " event " << i;
    }
}

TEST(SmfRoundTrip, EveryEventKindSurvivesWithAndWithoutRunningStatus) {
    const Smf song = everyKindSong();
    const Bytes withRs = writeSmf(song, true);
    const Bytes without = writeSmf(song, false);
    // 90 40 40, B0 0A 40, D0 31 and 80 40 40 each lose their status byte.
    EXPECT_EQ(without.size() - withRs.size(), 4u);
    for (const Bytes* file : {&withRs, &without}) {
        Smf back;
        std::string error;
        ASSERT_TRUE(readSmf(*file, back, error)) << error;
        expectSameSong(song, back);
    }
}

TEST(SmfRoundTrip, FormatZeroAndFileOnDisk) {
    Smf s;
    s.format = 0;
    s.division = 0xE728;  // 25 fps, 40 ticks a frame
    s.tracks.resize(1);
    s.tracks[0].events = {SmfEvent::channel(0, {0x99, 0x24, 0x7F}),
                          SmfEvent::channel(40, {0x89, 0x24, 0x00}),
                          SmfEvent::meta(40, smfmeta::kEndOfTrack, {})};
    const std::string path = ::testing::TempDir() + "smf_round_trip.mid";
    std::string error;
    ASSERT_TRUE(writeSmfFile(path, s, error)) << error;
    Smf back;
    ASSERT_TRUE(readSmfFile(path, back, error)) << error;
    expectSameSong(s, back);

    EXPECT_FALSE(readSmfFile(path + ".missing", back, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    std::remove(path.c_str());
}

// A writer that emits an End of Track where the caller put it, or events in
// the order given, writes a file whose reader drops whatever follows: the
// writer must put events in tick order and the End of Track last.
TEST(SmfWriter, OutOfOrderEventsAndEarlyEndOfTrackLoseNothing) {
    Smf s;
    s.format = 0;
    s.division = 96;
    s.tracks.resize(1);
    s.tracks[0].events = {
        SmfEvent::channel(10, {0x90, 0x3C, 0x40}),
        SmfEvent::meta(5, smfmeta::kEndOfTrack, {}),
        SmfEvent::channel(0, {0xC0, 0x01}),
        SmfEvent::channel(20, {0x80, 0x3C, 0x40}),
    };
    Smf back;
    std::string error;
    ASSERT_TRUE(readSmf(writeSmf(s), back, error)) << error;
    const auto& ev = back.tracks[0].events;
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0], SmfEvent::channel(0, {0xC0, 0x01}));
    EXPECT_EQ(ev[1], SmfEvent::channel(10, {0x90, 0x3C, 0x40}));
    EXPECT_EQ(ev[2], SmfEvent::channel(20, {0x80, 0x3C, 0x40}));
    EXPECT_EQ(ev[3], SmfEvent::meta(20, smfmeta::kEndOfTrack, {}));
}

Bytes withHeader(std::uint16_t format, std::uint16_t ntracks, std::uint16_t division,
                 const std::vector<Bytes>& trackBodies) {
    Bytes f = {'M',
               'T',
               'h',
               'd',
               0,
               0,
               0,
               6,
               std::uint8_t(format >> 8),
               std::uint8_t(format),
               std::uint8_t(ntracks >> 8),
               std::uint8_t(ntracks),
               std::uint8_t(division >> 8),
               std::uint8_t(division)};
    for (const Bytes& body : trackBodies) {
        const std::uint32_t n = static_cast<std::uint32_t>(body.size());
        f.insert(f.end(), {'M', 'T', 'r', 'k', std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                           std::uint8_t(n >> 8), std::uint8_t(n)});
        f.insert(f.end(), body.begin(), body.end());
    }
    return f;
}

// Made by hand, as another sequencer writes it: running status across a
// meta event, note-off as note-on with velocity 0, a tempo change halfway,
// an unknown chunk, and a two-byte delta.
TEST(SmfReader, HandMadeFileWithRunningStatusAndMetaEvents) {
    const Bytes track = {
        0x00, 0xFF, 0x03, 0x04, 'D',  'e',  'm',  'o',  // track name
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,       // 500 000 us a quarter
        0x00, 0x90, 0x3C, 0x40,                         // note on
        0x60, 0x3C, 0x00,                               // running: note off by velocity 0
        0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40,       // 1 000 000 us a quarter
        0x00, 0x3E, 0x40,                               // running status across the meta event
        0x81, 0x40, 0x3E, 0x00,                         // delta 0xC0 = 192
        0x00, 0xC2, 0x10,                               // program change
        0x0A, 0x11,                                     // running program change
        0x00, 0xFF, 0x2F, 0x00,
    };
    Bytes file = withHeader(0, 1, 96, {track});
    // An unknown chunk after the track is skipped.
    file.insert(file.end(), {'X', 'y', 'z', 'w', 0, 0, 0, 2, 0xAA, 0xBB});

    Smf s;
    std::string error;
    ASSERT_TRUE(readSmf(file, s, error)) << error;
    ASSERT_EQ(s.tracks.size(), 1u);
    const auto& ev = s.tracks[0].events;
    ASSERT_EQ(ev.size(), 10u);
    EXPECT_EQ(ev[0], SmfEvent::text(0, smfmeta::kTrackName, "Demo"));
    EXPECT_EQ(ev[2], SmfEvent::channel(0, {0x90, 0x3C, 0x40}));
    EXPECT_EQ(ev[3], SmfEvent::channel(96, {0x90, 0x3C, 0x00}));
    EXPECT_EQ(ev[5], SmfEvent::channel(96, {0x90, 0x3E, 0x40}));
    EXPECT_EQ(ev[6], SmfEvent::channel(288, {0x90, 0x3E, 0x00}));
    EXPECT_EQ(ev[7], SmfEvent::channel(288, {0xC2, 0x10}));
    EXPECT_EQ(ev[8], SmfEvent::channel(298, {0xC2, 0x11}));
    EXPECT_EQ(ev[9], SmfEvent::meta(298, smfmeta::kEndOfTrack, {}));

    std::vector<TimedMidi> tl;
    ASSERT_TRUE(smfTimeline(s, tl, error)) << error;
    ASSERT_EQ(tl.size(), 6u);  // meta events are not played
    EXPECT_EQ(tl[0].micros, 0u);
    EXPECT_EQ(tl[1].micros, 500000u);            // 96 ticks at 0.5 s a quarter
    EXPECT_EQ(tl[2].micros, 500000u);            // the tempo change takes effect at its tick
    EXPECT_EQ(tl[3].micros, 2500000u);           // + 192 ticks at 1 s a quarter
    EXPECT_EQ(tl[5].micros, 2500000u + 104166);  // + 10 ticks, cut to the microsecond
    EXPECT_EQ(tl[5].bytes, (Bytes{0xC2, 0x11}));
}

TEST(SmfReader, MissingEndOfTrackIsSupplied) {
    Smf s;
    std::string error;
    ASSERT_TRUE(
        readSmf(withHeader(0, 1, 96, {{0x00, 0x90, 0x3C, 0x40, 0x10, 0x80, 0x3C, 0x40}}), s, error))
        << error;
    ASSERT_EQ(s.tracks[0].events.size(), 3u);
    EXPECT_EQ(s.tracks[0].events[2], SmfEvent::meta(16, smfmeta::kEndOfTrack, {}));
}

TEST(SmfReader, BadFilesGiveAClearError) {
    const Bytes eot = {0x00, 0xFF, 0x2F, 0x00};
    Bytes truncatedTrack = withHeader(0, 1, 96, {eot});
    truncatedTrack[21] = 0x10;  // the chunk now claims 16 bytes
    struct Case {
        const char* name;
        Bytes file;
        const char* expect;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "not a Standard MIDI File"},
        {"RIFF wrapper", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'R', 'M', 'I', 'D', 0, 0}, "MThd"},
        {"short header", {'M', 'T', 'h', 'd', 0, 0, 0, 4, 0, 0, 0, 1, 0, 96}, "not 6"},
        {"format 3", withHeader(3, 1, 96, {eot}), "unknown file format 3"},
        {"division 0", withHeader(0, 1, 0, {eot}), "division is 0"},
        {"bad SMPTE rate", withHeader(0, 1, 0xE928, {eot}), "SMPTE"},
        {"truncated chunk", truncatedTrack, "runs past the end of the file"},
        {"data with no status", withHeader(0, 1, 96, {{0x00, 0x3C, 0x40}}), "no running status"},
        {"status in data", withHeader(0, 1, 96, {{0x00, 0x90, 0x3C, 0x90}}), "where a data byte"},
        {"real time in track", withHeader(0, 1, 96, {{0x00, 0xF8}}), "cannot stand in a track"},
        {"five-byte delta", withHeader(0, 1, 96, {{0x81, 0x81, 0x81, 0x81, 0x01, 0xC0, 0x00}}),
         "longer than four bytes"},
        {"meta past chunk", withHeader(0, 1, 96, {{0x00, 0xFF, 0x01, 0x05, 'a', 'b'}}),
         "runs past the end of its chunk"},
        {"sysex past chunk", withHeader(0, 1, 96, {{0x00, 0xF0, 0x7F}}), "runs past the end"},
        {"note cut off", withHeader(0, 1, 96, {{0x00, 0x90, 0x3C}}), "channel message"},
        {"too few tracks", withHeader(1, 2, 96, {eot}), "announces 2 tracks"},
        {"format 0, two tracks", withHeader(0, 2, 96, {eot, eot}), "must hold one track"},
    };
    for (const Case& c : cases) {
        Smf s;
        std::string error;
        EXPECT_FALSE(readSmf(c.file, s, error)) << c.name;
        EXPECT_NE(error.find(c.expect), std::string::npos) << c.name << ": " << error;
    }
    // The error names the track and where in the file the fault lies.
    Smf s;
    std::string error;
    EXPECT_FALSE(
        readSmf(withHeader(1, 2, 96, {eot, {0x00, 0x90, 0x3C, 0x40, 0x00, 0xF9}}), s, error));
    EXPECT_EQ(error,
              "track 1: status 0xF9 at offset 0x27 cannot stand in a track (only channel, "
              "F0, F7 and FF events can)");
}

TEST(SmfTimeline, MergesTracksUnderOneTempoMap) {
    const Smf song = everyKindSong();
    std::vector<TimedMidi> tl;
    std::string error;
    ASSERT_TRUE(smfTimeline(song, tl, error)) << error;
    // Ticks never go back, and at equal ticks the lower track comes first.
    for (std::size_t i = 1; i < tl.size(); ++i) {
        ASSERT_LE(tl[i - 1].tick, tl[i].tick);
        if (tl[i - 1].tick == tl[i].tick) {
            ASSERT_LE(tl[i - 1].track, tl[i].track);
        }
    }
    auto find = [&](const Bytes& b) -> const TimedMidi* {
        for (const TimedMidi& m : tl)
            if (m.bytes == b) return &m;
        return nullptr;
    };
    // 400 000 us a quarter (track 0) applies to track 1: 48 ticks = 200 ms.
    ASSERT_NE(find({0xA0, 0x3C, 0x20}), nullptr);
    EXPECT_EQ(find({0xA0, 0x3C, 0x20})->micros, 200000u);
    EXPECT_EQ(find({0x80, 0x3C, 0x40})->micros, 400000u);
    // After the change at 192 ticks (800 ms), 1 s a quarter.
    EXPECT_EQ(find({0x90, 0x41, 0x01})->micros,
              800000u + (std::uint64_t(96 + 0x0FFFFF00) - 192) * 1000000u / 96);
    EXPECT_EQ(smfTickToMicros(song, 288), 800000u + 1000000u);
    // System exclusive goes out with its F0; an escape exactly as stored.
    ASSERT_NE(find({0xF0, 0x43, 0x12}), nullptr);
    EXPECT_EQ(find({0xF0, 0x43, 0x12})->kind, SmfEventKind::SysEx);
    EXPECT_NE(find({0x00, 0x01, 0xF7}), nullptr);
    EXPECT_NE(find({0xF8}), nullptr);
}

TEST(SmfTimeline, SmpteDivisionAndRefusals) {
    Smf s;
    s.format = 0;
    s.tracks.resize(1);
    s.tracks[0].events = {SmfEvent::tempo(0, 100000),  // ignored under SMPTE time
                          SmfEvent::channel(1000, {0x90, 0x3C, 0x40})};
    std::vector<TimedMidi> tl;
    std::string error;
    s.division = 0xE728;  // 25 frames of 40 ticks: one tick a millisecond
    ASSERT_TRUE(smfTimeline(s, tl, error)) << error;
    EXPECT_EQ(tl.at(0).micros, 1000000u);
    s.division = 0xE350;  // 29.97 drop-frame, 80 ticks a frame
    ASSERT_TRUE(smfTimeline(s, tl, error)) << error;
    EXPECT_EQ(tl.at(0).micros, 417083u);  // 1000 / (80 * 30000 / 1001) s

    s.division = 96;
    s.format = 2;
    EXPECT_FALSE(smfTimeline(s, tl, error));
    EXPECT_NE(error.find("format 2"), std::string::npos);
    s.format = 0;
    s.tracks[0].events[0].data.pop_back();
    EXPECT_FALSE(smfTimeline(s, tl, error));
    EXPECT_NE(error.find("tempo event at tick 0 has 2 bytes"), std::string::npos) << error;
}

}  // namespace
}  // namespace sim
