// The files a run reads and the report it writes: each input is read once,
// from a regular file or from standard input ("-"), within its size limit,
// and a report that could not be written is not a run that went through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "sim/midi_events.h"
#include "sim/smf.h"
#include "tests/tools/kelmidsim_runner.h"

namespace {

using kelmidtool::Json;
namespace fs = std::filesystem;

std::string twoNotes() {
    sim::Smf smf;
    smf.format = 0;
    smf.division = 96;
    sim::SmfTrack t;
    t.events.push_back(sim::SmfEvent::channel(0, sim::midi::noteOn(0, 60, 64)));
    t.events.push_back(sim::SmfEvent::channel(48, sim::midi::noteOn(0, 60, 0)));
    smf.tracks.push_back(t);
    std::vector<std::uint8_t> b = sim::writeSmf(smf);
    return std::string(b.begin(), b.end());
}

void expectOneLineStatus2(const kelmidtool::RunResult& r, const std::string& says) {
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("kelmidsim: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// A directory or a FIFO in a file's place is refused at once (a FIFO with
// no writer must not hang the run), as is a file over its kind's limit.
TEST(KelmidsimInputs, WhatIsNotAReadableFileWithinItsLimitIsRefused) {
    kelmidtool::TempDir tmp;
    ASSERT_TRUE(fs::create_directory(tmp.file("d.mid")));
    ASSERT_EQ(::mkfifo(tmp.file("f.mid").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(tmp.file("answers.txt").c_str(), 0644), 0);
    // Sparse files of one byte over the limits: their size is what counts.
    std::ofstream(tmp.file("big.mid")).close();
    fs::resize_file(tmp.file("big.mid"), (4u << 20) + 1);
    std::ofstream(tmp.file("long.txt")).close();
    fs::resize_file(tmp.file("long.txt"), (64u << 10) + 1);
    const struct {
        std::vector<std::string> args;
        const char* says;
    } table[] = {
        {{"play", tmp.file("d.mid")}, "is a directory"},
        {{"record", "--synth-sends", tmp.file("d.mid") + "/"}, "is a directory"},
        {{"play", tmp.file("f.mid")}, "not a regular file"},
        {{"record", "--synth-sends", tmp.file("f.mid")}, "not a regular file"},
        {{"setup", "--script", tmp.file("answers.txt")}, "not a regular file"},
        {{"play", tmp.file("missing.mid")}, "No such file or directory"},
        {{"setup", "--script", tmp.file("missing.txt")}, "No such file or directory"},
        {{"play", tmp.file("big.mid")}, "at most 4194304"},
        {{"setup", "--script", tmp.file("long.txt")}, "at most 65536"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.args.back());
        kelmidtool::RunIo io;
        io.timeoutSeconds = 60;
        expectOneLineStatus2(kelmidtool::run(c.args, io), c.says);
    }
}

// "-" reads standard input, once: a pipe plays, feeds the synthesizer or
// answers the setup dialog.  A pipe named by path (/dev/stdin) is not a
// regular file; asking for standard input twice is refused.
TEST(KelmidsimInputs, StandardInputIsReadOnceThroughDash) {
    kelmidtool::RunIo io;
    io.feedStdin = true;
    io.stdinData = twoNotes();
    io.timeoutSeconds = 60;

    kelmidtool::RunResult r = kelmidtool::run({"play", "-", "--json"}, io);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string err;
    Json j;
    ASSERT_TRUE(kelmidtool::parseJson(r.out, &j, &err)) << err;
    EXPECT_EQ(j["play"]["file"].s, "standard input");
    EXPECT_EQ(j["play"]["short_messages"].i(), 2);
    EXPECT_TRUE(j["play"]["matches_file"].b) << j["synth"]["mismatch"].s;

    r = kelmidtool::run({"record", "--synth-sends", "-", "--json"}, io);
    ASSERT_EQ(r.status, 0) << r.err;
    Json rec;
    ASSERT_TRUE(kelmidtool::parseJson(r.out, &rec, &err)) << err;
    std::vector<std::string> got;
    for (const Json& e : rec["input_events"].items)
        if (e["message"].s == "MIM_DATA") got.push_back(e["data"].s);
    EXPECT_EQ(got, (std::vector<std::string>{"90 3C 40", "90 3C 00"})) << r.out;

    io.stdinData = "# from a pipe\nlimit 57.6k\n";
    r = kelmidtool::run({"setup", "--script", "-", "--json"}, io);
    ASSERT_EQ(r.status, 0) << r.err;
    Json set;
    ASSERT_TRUE(kelmidtool::parseJson(r.out, &set, &err)) << err;
    EXPECT_EQ(set["ini"]["limit"].s, "11h");

    io.stdinData = "limit warp\n";
    expectOneLineStatus2(kelmidtool::run({"setup", "--script", "-"}, io), "standard input:1:");
    io.stdinData = "MThd";
    expectOneLineStatus2(kelmidtool::run({"play", "-"}, io), "standard input: ");
    io.stdinData = twoNotes();
    expectOneLineStatus2(kelmidtool::run({"play", "/dev/stdin"}, io), "give -");
    io.stdinData = "limit 57.6k\n";
    expectOneLineStatus2(kelmidtool::run({"setup", "--script", "-", "--script", "-"}, io),
                         "only once");
}

// A pipe's length is not known beforehand: the limit holds for it too.
TEST(KelmidsimInputs, AnOversizedPipeIsRefusedAtTheLimit) {
    kelmidtool::RunIo io;
    io.feedStdin = true;
    io.stdinData = twoNotes();
    io.stdinData.resize((4u << 20) + 100, '\0');
    io.timeoutSeconds = 60;
    expectOneLineStatus2(kelmidtool::run({"play", "-"}, io), "more than 4194304 bytes");
}

TEST(KelmidsimInputs, AReportThatCannotBeWrittenFailsTheRun) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::vector<std::vector<std::string>> table = {
        {"connect"}, {"connect", "--json"}, {"connect", "--help"}};
    for (const auto& args : table) {
        SCOPED_TRACE(args.back());
        kelmidtool::RunIo io;
        io.stdoutPath = "/dev/full";
        kelmidtool::RunResult r = kelmidtool::run(args, io);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("could not be written"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
}

// Windows reads file names without regard to case: two spellings of
// SYSTEM.INI in one directory leave it unclear which file the driver reads.
TEST(KelmidsimInputs, TwoSpellingsOfSystemIniAreRefused) {
    kelmidtool::TempDir win;
    std::ofstream(win.file("system.ini")) << "[boot]\r\n";
    std::ofstream(win.file("SYSTEM.INI")) << "[boot]\r\n";
    expectOneLineStatus2(kelmidtool::run({"connect", "--windir", win.path()}),
                         "'SYSTEM.INI' and 'system.ini'");
}

}  // namespace
