// --screenshots and --timeline: the pictures of a run as the user saw it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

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
    kelmidtool::RunResult r =
        kelmidtool::run({"install", "--port", "COM2", "--warnings", "off", "--limit", "57.6k", "--screenshots", shots});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> expected = {"01-config-closing.png", "01-config.png", "02-advanced-closing.png",
                                               "02-advanced.png"};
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
    EXPECT_EQ(names(boxes), (std::vector<std::string>{"01-connected-box-closing.png", "01-connected-box.png"}));
}

}  // namespace
