// --screenshots and --timeline: the pictures of a run as the user saw it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "tests/tools/kelmidsim_runner.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Each dialog is taken as it appeared and again as the answers left it,
// just before it closed: the second picture shows the choices.
TEST(KelmidsimPictures, EachDialogAsItAppearedAndAsItClosed) {
    kelmidtool::TempDir tmp;
    std::string shots = tmp.file("shots");
    kelmidtool::RunResult r = kelmidtool::run({"install", "--port", "COM2", "--warnings", "off",
                                               "--limit", "57.6k", "--screenshots", shots});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> expected = {"01-config-closing.png", "01-config.png",
                                               "02-advanced-closing.png", "02-advanced.png"};
    ASSERT_EQ(names(shots), expected);
    for (const char* n : {"01-config", "02-advanced"}) {
        SCOPED_TRACE(n);
        std::string before = kelmidtool::readFile(shots + "/" + n + ".png");
        std::string after = kelmidtool::readFile(shots + "/" + n + "-closing.png");
        EXPECT_EQ(before.compare(1, 3, "PNG"), 0);
        EXPECT_EQ(after.compare(1, 3, "PNG"), 0);
        EXPECT_NE(before, after) << "the answers changed what the dialog shows";
    }
    // A box that closes by itself is taken at both ends too.
    std::string boxes = tmp.file("boxes");
    ASSERT_EQ(kelmidtool::run({"connect", "--screenshots", boxes}).status, 0);
    EXPECT_EQ(names(boxes),
              (std::vector<std::string>{"01-connected-box-closing.png", "01-connected-box.png"}));
}

}  // namespace

namespace {

// The texts of an SVG picture, in order.
std::vector<std::string> svgTexts(const std::string& svg) {
    std::vector<std::string> out;
    for (std::size_t at = svg.find("<text"); at != std::string::npos; at = svg.find("<text", at)) {
        std::size_t open = svg.find('>', at);
        std::size_t close = svg.find("</text>", open);
        if (open == std::string::npos || close == std::string::npos) break;
        out.push_back(svg.substr(open + 1, close - open - 1));
        at = close;
    }
    return out;
}

// A tick label: digits, perhaps a fraction, and the unit ("12 s", "2.5 ms");
// `fraction` gets the fraction with its point ("" when there is none).
bool tickLabel(const std::string& t, std::string* fraction) {
    std::size_t i = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    if (i == 0) return false;
    std::size_t fracStart = i;
    if (i < t.size() && t[i] == '.') {
        ++i;
        std::size_t digits = i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
        if (i == digits) return false;
    }
    *fraction = t.substr(fracStart, i - fracStart);
    std::string unit = t.substr(i);
    return unit == " ms" || unit == " s";
}

// The timeline's axis ticks fall on round values, the song and the
// recording are named over their spans, and a dialog answered in no time
// at all still shows.
TEST(KelmidsimPictures, TimelineTicksSpansAndInstantDialogs) {
    kelmidtool::TempDir tmp;
    std::string svgPath = tmp.file("demo.svg");
    ASSERT_EQ(kelmidtool::run({"demo", "--timeline", svgPath}).status, 0);
    std::string svg = kelmidtool::readFile(svgPath);
    std::vector<std::string> texts = svgTexts(svg);
    auto has = [&](const std::string& t) {
        return std::find(texts.begin(), texts.end(), t) != texts.end();
    };
    EXPECT_TRUE(has("play DEMO.MID"));
    EXPECT_TRUE(has("record (input started)"));
    // The whole run's axis: 0 s, 2 s, ... (the demo lasts about 12 s).
    for (const char* t : {"0 s", "2 s", "4 s", "6 s", "8 s", "10 s", "12 s"})
        EXPECT_TRUE(has(t)) << t;
    // Every tick label is a round number of its unit.
    int ticks = 0;
    for (const std::string& t : texts) {
        std::string frac;
        if (!tickLabel(t, &frac)) continue;
        ++ticks;
        EXPECT_TRUE(frac.empty() || frac.size() <= 4) << t;
    }
    EXPECT_GT(ticks, 10);
    // The setup dialog of the install, answered at once: a mark of its own
    // in the whole run's panel.
    EXPECT_NE(svg.find("stroke=\"#4a6a93\""), std::string::npos);
}

}  // namespace
