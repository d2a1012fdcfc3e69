// The README's main job, as a script would check it.
#include <gtest/gtest.h>

#include "sim/smf.h"
#include "tests/tools/kelmidsim_runner.h"
#include "tests/tools/wire_count.h"

namespace {

using kelmidtool::Json;

TEST(KelmidsimDemo, ConnectsPlaysRecordsAndLeavesTheSynthesizerAt38k4) {
    kelmidtool::TempDir win;
    kelmidtool::RunResult raw;
    Json j = kelmidtool::runJson({"demo", "--windir", win.path()}, &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(j["ok"].b);

    // The first bring-up found the Tolva2 left at 115.2k and took it there again.
    EXPECT_EQ(j["link"]["model"].i(), 2);
    EXPECT_EQ(j["link"]["model_name"].s, "Tolva2");
    EXPECT_EQ(j["link"]["speed_index"].i(), 19);
    EXPECT_EQ(j["link"]["speed"].s, "115.2k");
    EXPECT_EQ(j["link"]["result"].i(), 1);
    // Disabling put it back at its default rate.
    EXPECT_EQ(j["synth"]["speed_index"].i(), 18);
    EXPECT_TRUE(j["synth"]["matches_sent"].b);

    // The one status box: the connected box, closed by itself.
    ASSERT_EQ(j["boxes"].size(), 1u);
    EXPECT_EQ(j["boxes"][0]["caption"].s, "Ostrel Serial MIDI Driver");
    EXPECT_EQ(j["boxes"][0]["text"].s,
              "\nConnected to external synth.\nLink speed is 115.2k baud.");
    EXPECT_EQ(j["boxes"][0]["answer"].s, "OK");

    // The song's bytes on the cable are what running status with the
    // refresh rule gives for the file the demo wrote.
    sim::Smf smf;
    std::string err;
    ASSERT_TRUE(sim::readSmfFile(win.file("DEMO.MID"), smf, err)) << err;
    std::vector<sim::TimedMidi> timeline;
    ASSERT_TRUE(sim::smfTimeline(smf, timeline, err)) << err;
    EXPECT_EQ(j["play"]["cable_bytes"].i(), (long long)kelmidtool::expectedCableBytes(timeline));
    EXPECT_LT(j["play"]["cable_bytes"].i(), (long long)kelmidtool::fullBytes(timeline));
    EXPECT_GT(j["play"]["long_messages"].i(), 0);
    EXPECT_TRUE(j["play"]["matches_file"].b);

    // The phrase and the dump came in: short messages and filled buffers.
    int data = 0;
    long long sysexBytes = 0;
    for (const Json& e : j["input_events"].items) {
        if (e["message"].s == "MIM_DATA") ++data;
        if (e["message"].s == "MIM_LONGDATA") sysexBytes += e["bytes_recorded"].i();
    }
    EXPECT_GT(data, 0);
    EXPECT_GT(sysexBytes, 256) << "the dump is longer than one buffer";

    EXPECT_EQ(j["ini"]["com"].s, "1");
    EXPECT_EQ(j["ini"]["warn"].s, "1");
    EXPECT_GT(j["wire"]["from_synth_bytes"].i(), sysexBytes);
    EXPECT_GT(j["virtual_ms"].n, 4000.0) << "the connected box alone stays 4 s";
}

TEST(KelmidsimDemo, TextReportTellsTheStepsAndTheSummary) {
    kelmidtool::RunResult r = kelmidtool::run({"demo"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* s :
         {"Control Panel, Drivers, Add...", "Connected to external synth.", "DEMO.MID",
          "running status  saved", "exact delivery  yes", "virtual time"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

}  // namespace
