// What the run keeps as MIDI: --received (what the synthesizer understood),
// record --output (what the programs received), matches_received, -v.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "sim/midi_events.h"
#include "sim/smf.h"
#include "tests/tools/kelmidsim_runner.h"

namespace {

using kelmidtool::Json;

struct Ev {
    std::uint32_t tick;
    sim::Bytes bytes;
};

// The playable events of a file read back, with their absolute ticks.
std::vector<Ev> events(const std::string& path, sim::Smf* smf) {
    std::string err;
    EXPECT_TRUE(sim::readSmfFile(path, *smf, err)) << path << ": " << err;
    std::vector<Ev> out;
    for (const sim::SmfTrack& t : smf->tracks)
        for (const sim::SmfEvent& e : t.events)
            if (e.kind != sim::SmfEventKind::Meta) out.push_back({e.tick, e.wireBytes()});
    return out;
}

sim::Smf tune(std::uint16_t division) {
    sim::Smf smf;
    smf.format = 1;
    smf.division = division;
    sim::SmfTrack tempo, notes;
    tempo.events.push_back(sim::SmfEvent::tempo(0, 400000));  // 150 beats a minute
    const int q = division;
    notes.events.push_back(sim::SmfEvent::channel(0, {0xC0, 0x05}));
    notes.events.push_back(sim::SmfEvent::channel(0, {0x90, 0x3C, 0x40}));
    notes.events.push_back(sim::SmfEvent::channel(q, {0x80, 0x3C, 0x00}));
    notes.events.push_back(
        sim::SmfEvent::sysex(q, {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}));
    notes.events.push_back(sim::SmfEvent::channel(3 * q, {0x90, 0x40, 0x50}));
    notes.events.push_back(sim::SmfEvent::channel(4 * q, {0x90, 0x40, 0x00}));
    smf.tracks = {tempo, notes};
    return smf;
}

// The synthesizer's file holds the played messages in order, with the
// file's division and the song's timing: at 150 beats a minute a quarter
// note of the input is 0.8 of one at the 120 the output is written at.
TEST(KelmidsimReceived, PlayWritesWhatTheSynthesizerUnderstoodWithItsTiming) {
    kelmidtool::TempDir tmp;
    std::string err;
    ASSERT_TRUE(sim::writeSmfFile(tmp.file("tune.mid"), tune(96), err)) << err;
    kelmidtool::RunResult raw;
    Json j = kelmidtool::runJson({"play", tmp.file("tune.mid"), "--received", tmp.file("got.mid")},
                                 &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    ASSERT_TRUE(j["play"]["matches_file"].b);

    sim::Smf got;
    std::vector<Ev> ev = events(tmp.file("got.mid"), &got);
    EXPECT_EQ(got.format, 0);
    EXPECT_EQ(got.division, 96);
    ASSERT_EQ(ev.size(), 6u) << "no link message among them";
    const std::vector<sim::Bytes> bytes = {
        {0xC0, 0x05},       {0x90, 0x3C, 0x40},
        {0x80, 0x3C, 0x00}, {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7},
        {0x90, 0x40, 0x50}, {0x90, 0x40, 0x00}};
    const std::vector<double> beats = {0, 0, 0.8, 0.8, 2.4, 3.2};
    for (std::size_t i = 0; i < ev.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ev[i].bytes, bytes[i]);
        EXPECT_NEAR(double(ev[i].tick), beats[i] * 96, 2.0)
            << "a character or two of cable time at most";
    }
}

TEST(KelmidsimReceived, RecordOutputHoldsWhatTheProgramsGotAndMatchesWhatWasSent) {
    kelmidtool::TempDir tmp;
    kelmidtool::RunResult raw;
    // A stray data byte (11) is an error to the program, not a message.
    Json j = kelmidtool::runJson(
        {"record", "--synth-sends", "90 3C 40 3E 50 F0 01 02 03 04 05 F7 11 F8 80 3C 00",
         "--buffers", "2:4", "--output", tmp.file("rec.mid")},
        &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(j["synth"]["matches_received"].kind, Json::Bool);
    EXPECT_TRUE(j["synth"]["matches_received"].b) << j["synth"]["received_mismatch"].s;
    EXPECT_EQ(j["synth"]["received_mismatch"].kind, Json::Null);

    sim::Smf rec;
    std::vector<Ev> ev = events(tmp.file("rec.mid"), &rec);
    EXPECT_EQ(rec.format, 0);
    std::vector<sim::Bytes> got;
    for (const Ev& e : ev) got.push_back(e.bytes);
    const std::vector<sim::Bytes> expected = {{0x90, 0x3C, 0x40},
                                              {0x90, 0x3E, 0x50},
                                              {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7},
                                              {0xF8},
                                              {0x80, 0x3C, 0x00}};
    EXPECT_EQ(got, expected) << "the dump joined from the two buffers it filled";
    for (std::size_t i = 1; i < ev.size(); ++i) EXPECT_GE(ev[i].tick, ev[i - 1].tick);
}

// A synthesizer that acknowledges a rate and stays at its own: what it
// sends afterwards is garbled, and the report says the programs did not
// get it.
TEST(KelmidsimReceived, AGarbledLinkIsNotAMatch) {
    kelmidtool::RunResult raw;
    Json j = kelmidtool::runJson(
        {"record", "--synth-fault", "no-switch", "--synth-sends", "90 3C 40 80 3C 00"}, &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(j["synth"]["matches_received"].kind, Json::Bool);
    EXPECT_FALSE(j["synth"]["matches_received"].b);
    EXPECT_NE(j["synth"]["received_mismatch"].s.find("90 3C 40"), std::string::npos)
        << j["synth"]["received_mismatch"].s;
    kelmidtool::RunResult text =
        kelmidtool::run({"record", "--synth-fault", "no-switch", "--synth-sends", "90 3C 40"});
    EXPECT_NE(text.out.find("exact receipt   NO: "), std::string::npos) << text.out;

    // No input, nothing to compare: null, and always present.
    Json c = kelmidtool::runJson({"connect"});
    EXPECT_TRUE(c["synth"].has("matches_received"));
    EXPECT_EQ(c["synth"]["matches_received"].kind, Json::Null);
    EXPECT_TRUE(c["synth"].has("mismatch"));
    EXPECT_EQ(c["synth"]["mismatch"].kind, Json::Null);
}

TEST(KelmidsimReceived, VerboseListsEveryMessageAndQuietOnlyTheSummary) {
    const std::vector<std::string> args = {"record", "--synth-sends",
                                           "90 3C 40 F0 01 02 F7 80 3C 00"};
    std::vector<std::string> v = args, q = args;
    v.push_back("-v");
    q.push_back("-q");
    kelmidtool::RunResult rv = kelmidtool::run(v);
    ASSERT_EQ(rv.status, 0) << rv.err;
    std::size_t at = rv.out.find("Received by the programs\n");
    ASSERT_NE(at, std::string::npos) << rv.out;
    std::size_t a = rv.out.find("] 90 3C 40\n", at), b = rv.out.find("] F0 01 02 F7\n", at),
                c = rv.out.find("] 80 3C 00\n", at);
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos &&
                a < b && b < c)
        << rv.out;

    kelmidtool::RunResult rq = kelmidtool::run(q);
    ASSERT_EQ(rq.status, 0) << rq.err;
    EXPECT_EQ(rq.out.rfind("Summary\n", 0), 0u) << rq.out;
    EXPECT_NE(rq.out.find("exact receipt   yes"), std::string::npos) << rq.out;
    EXPECT_EQ(rq.out.find("midiInOpen"), std::string::npos) << "no narrative";

    std::vector<std::string> both = args;
    both.push_back("-v");
    both.push_back("-q");
    EXPECT_EQ(kelmidtool::run(both).status, 2);
}

// The files are checked before the run: a path nobody can write is exit
// status 2 at once, and --output belongs to the commands that record.
TEST(KelmidsimReceived, OutputPathsAreCheckedBeforeTheRun) {
    kelmidtool::TempDir tmp;
    std::ofstream(tmp.file("plain.txt")) << "x";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"record", "--output", tmp.file("no/such/dir/rec.mid")},
             {"connect", "--received", tmp.file("no/such/dir/got.mid")},
             {"connect", "--output", tmp.file("rec.mid")},
             {"record", "--output", ""},
             {"connect", "--timeline", tmp.file("run.png")},
             {"connect", "--timeline", tmp.file("svg")},
             {"connect", "--screenshots", tmp.file("plain.txt")},
             {"connect", "--screenshots", tmp.file("plain.txt/shots")},
             {"connect", "--trace", "-", "--json"},
         }) {
        SCOPED_TRACE(args[1]);
        kelmidtool::RunResult r = kelmidtool::run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// --trace - puts the trace on standard output, before the report.
TEST(KelmidsimReceived, TraceToStandardOutput) {
    kelmidtool::RunResult r = kelmidtool::run({"connect", "--trace", "-", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("# kelmidsim connect: every character on the cable", 0), 0u)
        << r.out.substr(0, 200);
    std::size_t end = r.out.find("# end at ");
    std::size_t summary = r.out.find("Summary\n");
    ASSERT_NE(end, std::string::npos);
    ASSERT_NE(summary, std::string::npos);
    EXPECT_LT(end, summary);
    EXPECT_NE(r.out.find("PC->synth     F0"), std::string::npos);
}

}  // namespace
