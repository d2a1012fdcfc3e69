// What the first bring-up of the link comes to for each kind of
// synthesizer and UART a user may have, as `connect` reports it.
#include <gtest/gtest.h>

#include "sim/midi_events.h"
#include "sim/smf.h"
#include "tests/tools/kelmidsim_runner.h"

namespace {

using kelmidtool::Json;

struct Variant {
    std::vector<std::string> args;
    bool attempted;
    int model;
    const char* speed;  // nullptr: no link rate
    int result;
    std::vector<std::string> statusAnswers;  // the status boxes' answers, in order
};

TEST(KelmidsimVariants, EachSynthesizerAndUartGivesItsOutcome) {
    const Variant table[] = {
        {{}, true, 2, "115.2k", 1, {"OK"}},
        {{"--synth", "tolva1"}, true, 1, "38.4k", 1, {"OK"}},  // never asked to change rate
        {{"--synth", "tolva3"}, true, 3, "115.2k", 1, {"OK"}},
        {{"--synth", "member:06"}, true, 0, "115.2k", 1, {"OK"}},  // acknowledges, unknown model
        {{"--synth", "family:0F"}, true, 0, "38.4k", 0, {"No"}},   // a foreign device ignores the
                                                                   // command
        {{"--synth", "none"}, true, 0, "38.4k", 0, {"No"}},
        {{"--synth", "none", "--retry", "yes,no"}, true, 0, "38.4k", 0, {"Yes", "No"}},
        {{"--synth", "none", "--retry", "wait"}, true, 0, "38.4k", 0, {"No"}},  // answers itself
                                                                                // after 30 s
        {{"--synth-rate", "115.2k"}, true, 2, "115.2k", 1, {"OK"}},
        {{"--synth-rate", "57.6k", "--set", "limit=10h"}, true, 2, "28.8k", 1, {"OK"}},
        {{"--synth-accepts", "38.4k,57.6k"}, true, 2, "57.6k", 1, {"OK"}},
        {{"--synth-fault", "second-send"}, true, 2, "115.2k", 1, {"OK"}},
        {{"--synth-fault", "late"}, true, 2, "38.4k", 0, {"No"}},  // answers after the driver's 50
                                                                   // ms
        {{"--synth-fault", "echo"}, true, 2, "115.2k", 1, {"OK"}},
        {{"--uart", "8250"}, true, 2, "115.2k", 1, {"OK"}},
        {{"--uart", "16450"}, true, 2, "115.2k", 1, {"OK"}},
        {{"--uart", "16550"}, true, 2, "115.2k", 1, {"OK"}},
        {{"--uart", "none"}, false, 0, nullptr, 0, {}},  // the port cannot be opened: no box at all
        {{"--bios-com", "2"}, false, 0, nullptr, 0, {}},  // COM1 has no base address
        {{"--no-vcd"}, true, 2, "115.2k", 1, {"OK"}},
        {{"--set", "com=2"}, true, 2, "115.2k", 1, {"OK"}},  // the cable follows the port
    };
    for (const Variant& v : table) {
        std::vector<std::string> args = {"connect"};
        args.insert(args.end(), v.args.begin(), v.args.end());
        std::string label;
        for (const std::string& a : v.args) label += a + " ";
        SCOPED_TRACE(label.empty() ? "defaults" : label);
        kelmidtool::RunResult raw;
        Json j = kelmidtool::runJson(args, &raw);
        ASSERT_EQ(raw.status, 0) << raw.err;
        const Json& l = j["link"];
        EXPECT_EQ(l["attempted"].b, v.attempted);
        EXPECT_EQ(l["model"].i(), v.model);
        if (v.speed) {
            EXPECT_EQ(l["speed"].s, v.speed);
        } else {
            EXPECT_EQ(l["speed"].kind, Json::Null);
        }
        EXPECT_EQ(l["result"].i(), v.result);
        std::vector<std::string> answers;
        for (const Json& b : j["boxes"].items)
            if (b["kind"].s == "status") answers.push_back(b["answer"].s);
        EXPECT_EQ(answers, v.statusAnswers);
        if (j["synth"]["present"].b) {
            EXPECT_EQ(j["synth"]["speed_index"].i(), 18) << "left at 38.4k";
        }
    }
}

// A synthesizer that acknowledges but never changes rate: the driver believes
// the link runs faster, and what is played does not arrive; the report says so.
TEST(KelmidsimVariants, ASynthesizerThatDoesNotSwitchLosesWhatIsPlayed) {
    kelmidtool::TempDir tmp;
    sim::Smf smf;
    sim::SmfTrack t;
    for (int i = 0; i < 8; ++i)
        t.events.push_back(
            sim::SmfEvent::channel(std::uint32_t(i) * 48, sim::midi::noteOn(0, 60 + i, 90)));
    smf.format = 0;
    smf.division = 96;
    smf.tracks.push_back(t);
    std::string err;
    ASSERT_TRUE(sim::writeSmfFile(tmp.file("notes.mid"), smf, err)) << err;
    kelmidtool::RunResult raw;
    Json j =
        kelmidtool::runJson({"play", tmp.file("notes.mid"), "--synth-fault", "no-switch"}, &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(j["link"]["result"].i(), 1);
    EXPECT_EQ(j["link"]["speed"].s, "57.6k");
    EXPECT_FALSE(j["synth"]["matches_sent"].b);
    EXPECT_FALSE(j["play"]["matches_file"].b);
    EXPECT_GT(j["synth"]["garbled_received"].i(), 0);
}

TEST(KelmidsimVariants, Windows30RefusesTheDriverWithItsBox) {
    kelmidtool::RunResult raw;
    Json j = kelmidtool::runJson({"connect", "--windows", "3.0"}, &raw);
    EXPECT_EQ(raw.status, 1);
    EXPECT_FALSE(j["ok"].b);
    ASSERT_GE(j["boxes"].size(), 1u);
    EXPECT_EQ(j["boxes"][0]["text"].s, "ERROR - Driver requires Windows Version 3.1 or later !");
    EXPECT_EQ(j["boxes"][0]["caption"].s, "Ostrel Serial MIDI Driver");
    EXPECT_EQ(j["wire"]["to_synth_bytes"].i(), 0);
    // It stops the whole system, and the user is told so.
    EXPECT_TRUE(j["boxes"][0]["system_modal"].b);
    kelmidtool::RunResult text = kelmidtool::run({"connect", "--windows", "3.0"});
    EXPECT_NE(
        text.out.find("system-modal box \"Ostrel Serial MIDI Driver\": ERROR - Driver requires"),
        std::string::npos)
        << text.out;
}

// The applet's sequences on Windows 3.0 stop where the driver refuses to
// load; the error says so instead of naming a message that was never sent.
TEST(KelmidsimVariants, OnWindows30TheAppletsSayTheDriverRefusedToLoad) {
    const struct {
        const char* command;
        const char* never;
    } table[] = {{"install", "DRV_INSTALL was never sent"},
                 {"setup", "the setup dialog never ran"},
                 {"remove", "DRV_REMOVE was never sent"}};
    for (const auto& c : table) {
        SCOPED_TRACE(c.command);
        kelmidtool::RunResult raw;
        Json j = kelmidtool::runJson({c.command, "--windows", "3.0"}, &raw);
        EXPECT_EQ(raw.status, 1) << raw.err;
        EXPECT_FALSE(j["ok"].b);
        EXPECT_NE(j["error"].s.find("refused to load (DRV_LOAD answered 0)"), std::string::npos)
            << j["error"].s;
        EXPECT_NE(j["error"].s.find(c.never), std::string::npos) << j["error"].s;
        EXPECT_EQ(j["error"].s.find("DRV_INSTALL answered"), std::string::npos) << j["error"].s;
    }
}

// The synthesizer plugged into COM1 while the driver is set up on COM2: the
// driver talks on COM2 and shows the retry box.  The report must give the
// box as the outcome and not claim the port was unusable.
TEST(KelmidsimVariants, ASynthesizerOnAnotherPortIsReportedFromTheRetryBox) {
    const std::vector<std::string> args = {"connect", "--set", "com=2", "--cable", "COM1"};
    kelmidtool::RunResult raw;
    Json j = kelmidtool::runJson(args, &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_FALSE(j["link"]["attempted"].b) << "nothing crossed the synthesizer's cable";
    EXPECT_EQ(j["link"]["result"].i(), 0);
    EXPECT_EQ(j["link"]["learned_from"].s, "the retry box");
    ASSERT_EQ(j["boxes"].size(), 1u);
    EXPECT_EQ(j["boxes"][0]["answer"].s, "No");

    kelmidtool::RunResult text = kelmidtool::run(args);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find("no usable port"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("never came up"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("negotiation failed (learned from the retry box)"), std::string::npos)
        << text.out;
}

}  // namespace
