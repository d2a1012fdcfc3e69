// The command line as scripts meet it: every command has --help, and a bad
// option or file is one clear line on stderr with exit status 2.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/tools/kelmidsim_runner.h"

namespace {

TEST(KelmidsimOptions, EveryCommandHasHelp) {
    for (const char* c :
         {"demo", "install", "setup", "remove", "connect", "play", "record", "run"}) {
        SCOPED_TRACE(c);
        kelmidtool::RunResult r = kelmidtool::run({c, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(std::string("usage: kelmidsim ") + c, 0), 0u) << r.out;
        EXPECT_TRUE(r.err.empty());
    }
    kelmidtool::RunResult r = kelmidtool::run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("record"), std::string::npos);
}

TEST(KelmidsimOptions, BadOptionsAndFilesGiveOneLineAndStatus2) {
    kelmidtool::TempDir tmp;
    std::string notMidi = tmp.file("notes.mid");
    std::ofstream(notMidi) << "this is not a MIDI file";
    std::string regular = tmp.file("plain.txt");
    std::ofstream(regular) << "x";
    const std::vector<std::vector<std::string>> table = {
        {},
        {"frobnicate"},
        {"demo", "--uart", "9999"},
        {"demo", "--bogus"},
        {"connect", "--synth", "tolva9"},
        {"connect", "--synth", "member:9Z"},
        {"connect", "--synth-rate", "fast"},
        {"connect", "--synth-accepts", "38.4k,slow"},
        {"connect", "--synth-fault", "sulky"},
        {"connect", "--retry", "maybe"},
        {"connect", "--windows", "95"},
        {"connect", "--bios-com", "5"},
        {"connect", "--set", "nokey=1"},
        {"connect", "--set", "limit"},
        {"connect", "--port", "COM2"},  // setup answers belong to setup
        {"connect", "--windir", regular},
        {"connect", "--windir"},
        {"setup", "--irq", "6"},
        {"setup", "--base", "3F9"},
        {"setup", "--limit", "76.8k"},
        {"setup", "--pers", "30000"},
        {"setup", "--script", tmp.file("missing.txt")},
        {"play"},
        {"play", tmp.file("missing.mid")},
        {"play", notMidi},
        {"record", "--buffers", "0:10"},
        {"record", "--buffers", "4"},
        {"record", "--synth-sends", "9G"},
        {"record", "--synth-sends", "9 3C"},
        {"record", "--synth-sends", tmp.file("missing.mid")},
        {"connect", "extra"},
        // No option takes an empty value, and a list needs an item.
        {"connect", "--trace", ""},
        {"connect", "--timeline", ""},
        {"connect", "--screenshots", ""},
        {"connect", "--synth-accepts", ""},
        {"connect", "--bios-com", ""},
        {"connect", "--bios-com=", "--json"},
        {"connect", "--retry", ""},
        {"connect", "--synth-fault", ""},
        {"connect", "--retry", ","},
        {"connect", "--synth-accepts", " , "},
        {"connect", "--set", ""},
        {"setup", "--script", ""},
        {"connect", "--driver"},
        {"connect", "--driver", ""},
        {"connect", "--driver", tmp.file("missing.drv")},
        {"connect", "--driver", notMidi},
    };
    for (const auto& args : table) {
        std::string label;
        for (const std::string& a : args) label += a + " ";
        SCOPED_TRACE(label);
        kelmidtool::RunResult r = kelmidtool::run(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_EQ(r.err.rfind("kelmidsim: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// A driver file that cannot be run is named with the reason, before the
// run touches anything.
TEST(KelmidsimOptions, ADriverFileThatCannotRunIsNamed) {
    kelmidtool::TempDir tmp;
    std::string notDriver = tmp.file("notes.drv");
    std::ofstream(notDriver) << "this is not a driver";
    for (const std::string& path : {tmp.file("missing.drv"), notDriver, tmp.path()}) {
        SCOPED_TRACE(path);
        kelmidtool::RunResult r = kelmidtool::run({"connect", "--driver", path});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--driver " + path + ": "), std::string::npos) << r.err;
        EXPECT_GT(r.err.size(), ("kelmidsim: --driver " + path + ": ").size() + 1) << "and why";
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// A script can tell which driver a report is of: the binary's path, or null
// for the host build.
TEST(KelmidsimOptions, TheReportNamesTheDriverItRan) {
    kelmidtool::Json j = kelmidtool::runJson({"connect"});
    const char* env = std::getenv("KELMID_DRIVER");
    if (env && *env) {
        EXPECT_EQ(j["driver"].s, env);
    } else {
        EXPECT_EQ(j["driver"].kind, kelmidtool::Json::Null);
        EXPECT_TRUE(j.has("driver"));
    }
}

// The habits of command-line tools: a version, a list of what the options
// take, a suggestion for a slip, and the option that belongs elsewhere
// named with where it belongs.
TEST(KelmidsimOptions, VersionListAndSuggestions) {
    kelmidtool::RunResult v = kelmidtool::run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("kelmidsim ", 0), 0u) << v.out;

    kelmidtool::RunResult l = kelmidtool::run({"-l"});
    EXPECT_EQ(l.status, 0);
    for (const char* s : {"tolva2", "16550a", "115.2k", "115200 baud", "38.4k", "38400 baud"})
        EXPECT_NE(l.out.find(s), std::string::npos) << s << "\n" << l.out;
    EXPECT_EQ(kelmidtool::run({"--list"}).out, l.out);

    const struct {
        std::vector<std::string> args;
        const char* says;
    } table[] = {
        {{"connect", "--jsn"}, "did you mean '--json'?"},
        {{"record", "--synth-sneds", "90 3C 40"}, "did you mean '--synth-sends'?"},
        {{"conect"}, "did you mean 'connect'?"},
        {{"connect", "--port", "COM2"}, "--port is for demo, install and setup, not connect"},
        {{"play", "x.mid", "--buffers", "2:4"}, "--buffers is for demo, record and run, not play"},
        {{"connect", "--output", "x.mid"}, "--output is for demo, record and run, not connect"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.says);
        kelmidtool::RunResult r = kelmidtool::run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

// Each command's help is made from its options: every option it takes is
// there, and none it does not.
TEST(KelmidsimOptions, HelpListsTheOptionsOfTheCommand) {
    const struct {
        const char* command;
        std::vector<std::string> has, hasNot;
    } table[] = {
        {"play",
         {"--received", "--wav", "--soundfont", "--json", "-q,--quiet"},
         {"--port", "--buffers", "--inf"}},
        {"record", {"--synth-sends", "--buffers", "--output"}, {"--port"}},
        {"install", {"--inf", "--port", "--script"}, {"--output"}},
        {"run", {"out short HEX", "wait MS", "--buffers"}, {"--inf"}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.command);
        kelmidtool::RunResult r = kelmidtool::run({c.command, "--help"});
        EXPECT_EQ(r.status, 0);
        for (const std::string& h : c.has) EXPECT_NE(r.out.find(h), std::string::npos) << h;
        for (const std::string& h : c.hasNot)
            EXPECT_EQ(r.out.find(h + " "), std::string::npos) << h;
    }
    EXPECT_EQ(kelmidtool::run({"help", "play"}).out, kelmidtool::run({"play", "--help"}).out);
}

TEST(KelmidsimOptions, AScriptLineThatIsNotUnderstoodNamesItsLine) {
    kelmidtool::TempDir tmp;
    std::string script = tmp.file("answers.txt");
    std::ofstream(script) << "port COM1\n\nlimit warp\n";
    kelmidtool::RunResult r = kelmidtool::run({"setup", "--script", script});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("answers.txt:3:"), std::string::npos) << r.err;
}

// A run that cannot go on inside the simulation says why, with status 1
// and no crash: here the operator is told to pick a port the BIOS does
// not report.
TEST(KelmidsimOptions, AnUnanswerableDialogIsAFailureOfTheRun) {
    kelmidtool::RunResult raw;
    kelmidtool::Json j = kelmidtool::runJson({"install", "--port", "COM3"}, &raw);
    EXPECT_EQ(raw.status, 1);
    EXPECT_FALSE(j["ok"].b);
    EXPECT_NE(j["error"].s.find("COM3"), std::string::npos) << j["error"].s;
    EXPECT_NE(raw.err.find("COM3"), std::string::npos);
}

}  // namespace
