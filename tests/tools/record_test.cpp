// `record`: what the synthesizer sends reaches the program as MIM_DATA,
// MIM_ERROR and MIM_LONGDATA with timestamps.
#include <gtest/gtest.h>

#include "tests/tools/kelmidsim_runner.h"

namespace {

using kelmidtool::Json;

TEST(KelmidsimRecord, HexFromTheSynthesizerArrivesAsMessagesAndBuffers) {
    kelmidtool::RunResult raw;
    // A note with running status, a sysex across two 4-byte buffers, a
    // stray data byte (running status ends with the sysex), a note-off.
    Json j =
        kelmidtool::runJson({"record", "--synth-sends",
                             "90 3C 40 3E 50 F0 01 02 03 04 05 F7 11 80 3C 00", "--buffers", "2:4"},
                            &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    std::vector<std::string> got;
    double last = -1;
    for (const Json& e : j["input_events"].items) {
        std::string m = e["message"].s;
        if (m == "MIM_LONGDATA" && e["bytes_recorded"].i() == 0)
            continue;  // handed back by midiInReset
        got.push_back(m + " " + e["data"].s);
        EXPECT_GE(e["param2"].n, last) << "timestamps never go back";
        last = e["param2"].n;
    }
    const std::vector<std::string> expected = {
        "MIM_DATA 90 3C 40",     "MIM_DATA 90 3E 50",  "MIM_LONGDATA F0 01 02 03",
        "MIM_LONGDATA 04 05 F7", "MIM_ERROR 11 00 00", "MIM_DATA 80 3C 00",
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(j["wire"]["from_synth_bytes"].i() >= 16, true);
}

TEST(KelmidsimRecord, TheDefaultPhraseAndDumpFillAsManyBuffersAsTheyNeed) {
    kelmidtool::RunResult raw;
    Json j = kelmidtool::runJson({"record", "--buffers", "2:100"}, &raw);
    ASSERT_EQ(raw.status, 0) << raw.err;
    long long sysex = 0;
    int buffers = 0, data = 0;
    for (const Json& e : j["input_events"].items) {
        if (e["message"].s == "MIM_DATA") ++data;
        if (e["message"].s == "MIM_LONGDATA" && e["bytes_recorded"].i() > 0) {
            ++buffers;
            sysex += e["bytes_recorded"].i();
            EXPECT_EQ(e["data"].s.size(), size_t(e["bytes_recorded"].i() * 3 - 1));
        }
    }
    EXPECT_EQ(data, 16);
    EXPECT_EQ(buffers, 5) << "408 bytes in buffers of 100, handed back and queued again";
    EXPECT_EQ(sysex, 408);
}

}  // namespace
