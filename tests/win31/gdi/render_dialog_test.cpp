// Pictures of open dialogs: the parts of the Windows 3.1 look that a wrong
// renderer gets visibly wrong, and the PNG file itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/windows.h"
#include "sim/machine.h"
#include "tests/support/driver_resources.h"
#include "ui/DIALOG.H"
#include "win31/user/user_host.h"

namespace {

constexpr std::uint32_t kNavy = 0x000080, kFace = 0xC0C0C0, kWhite = 0xFFFFFF, kBlack = 0x000000;
// Windows 3.1's default scheme: dialogs on the window colour, a grey desktop.
constexpr std::uint32_t kDialogFace = kWhite, kDesktop = 0xA0A0A4;

BOOL RetryLikeProc(HWND hDlg, UINT m, WPARAM w, LPARAM) {
    if (m == WM_INITDIALOG) {
        ShowWindow(GetDlgItem(hDlg, IDC_STATUS_MIDDLE), SW_HIDE);
        SetWindowText(GetDlgItem(hDlg, IDC_STATUS_LEFT), "Yes");
        SetWindowText(GetDlgItem(hDlg, IDC_STATUS_RIGHT), "No");
    }
    if (m == WM_COMMAND) EndDialog(hDlg, w);
    return m == WM_INITDIALOG;
}

BOOL PlainProc(HWND hDlg, UINT m, WPARAM w, LPARAM) {
    if (m == WM_COMMAND) EndDialog(hDlg, w);
    return m == WM_INITDIALOG;
}

struct RenderTest : ::testing::Test {
    void SetUp() override { win31::resetUser(); }
    void TearDown() override { win31::resetUser(); }

    // Opens `name`, renders it as it appears, answers `button`.
    win31::Image shoot(const char* name, DLGPROC proc, int button, HWND* hwnd = nullptr,
                       std::vector<RECT>* rects = nullptr, std::vector<int> ids = {}) {
        win31::Image img;
        win31::setAppearanceHook([&](const win31::Appearance&, HWND h) {
            img = win31::renderWindow(h);
            if (hwnd) *hwnd = h;
            RECT w = win31::windowRect(h);
            if (rects)
                for (int id : ids) {
                    RECT r = win31::windowRect(GetDlgItem(h, id));
                    rects->push_back(RECT{SHORT(r.left - w.left), SHORT(r.top - w.top),
                                          SHORT(r.right - w.left), SHORT(r.bottom - w.top)});
                }
        });
        win31::script(win31::op::click(name, button));
        DialogBox(1, name, 0, proc);
        return img;
    }
    sim::Machine machine;
    testutil::DriverResources resources;  // instance 1
};

TEST_F(RenderTest, CaptionFrameAndFace) {
    win31::Image img = shoot("Status", RetryLikeProc, IDC_STATUS_LEFT);
    ASSERT_EQ(img.width, 191 * 6 / 4 + 2 * win31::kDialogFrame);
    int f = win31::kDialogFrame;
    EXPECT_EQ(img.at(0, 0), kBlack);         // outline of the modal frame
    EXPECT_EQ(img.at(f + 1, f + 1), kNavy);  // the caption bar
    EXPECT_EQ(img.at(f + 1, f + win31::kCaptionHeight + 1), kDialogFace);  // the client face
    int white = 0;  // the title, white on the bar, centred
    long sumX = 0;
    for (int y = f; y < f + win31::kCaptionHeight; ++y)
        for (int x = 0; x < img.width; ++x)
            if (img.at(x, y) == kWhite) {
                ++white;
                sumX += x;
            }
    ASSERT_GT(white, 50) << "caption text drawn";
    EXPECT_NEAR(double(sumX) / white, img.width / 2.0, 6.0);
}

TEST_F(RenderTest, DefaultButtonHasTheHeavierFrameAndHiddenControlsAreNotDrawn) {
    std::vector<RECT> r;
    win31::Image about = shoot("About", PlainProc, IDOK, nullptr, &r, {IDOK});
    ASSERT_EQ(r.size(), 1u);
    int midY = (r[0].top + r[0].bottom) / 2;
    EXPECT_EQ(about.at(r[0].left, midY), kBlack);
    EXPECT_EQ(about.at(r[0].left + 1, midY), kBlack) << "second line of the default frame";

    r.clear();
    win31::Image retry = shoot("Status", RetryLikeProc, IDC_STATUS_LEFT, nullptr, &r,
                               {IDC_STATUS_LEFT, IDC_STATUS_MIDDLE, IDC_STATUS_RIGHT});
    ASSERT_EQ(r.size(), 3u);
    int y = (r[0].top + r[0].bottom) / 2;
    EXPECT_EQ(retry.at(r[0].left, y), kBlack);
    EXPECT_EQ(retry.at(r[0].left + 1, y), kWhite) << "a plain button's bevel";
    // Between Yes and No only the hidden middle button would be: its top
    // edge would be a black line there.
    int gap = (r[0].right + r[2].left) / 2;
    ASSERT_GT(gap, r[1].left);
    ASSERT_LT(gap, r[1].right);
    EXPECT_EQ(retry.at(gap, r[1].top), kDialogFace);
    EXPECT_EQ(retry.at(gap, y), kDialogFace);
}

TEST_F(RenderTest, PngIsWrittenAndAnUnwritablePathIsReported) {
    HWND h = 0;
    std::string path = ::testing::TempDir() + "kelmid_render_status.png";
    std::string error;
    bool ok = false;
    win31::setAppearanceHook([&](const win31::Appearance&, HWND w) {
        h = w;
        ok = win31::renderWindowToPng(w, path, &error);
        EXPECT_FALSE(win31::renderWindowToPng(w, "/nonexistent-dir/x.png", &error));
    });
    win31::script(win31::op::click("Status", IDC_STATUS_LEFT));
    DialogBox(1, "Status", 0, PlainProc);
    ASSERT_TRUE(ok) << error;
    EXPECT_NE(error.find("/nonexistent-dir/x.png"), std::string::npos);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    auto be32 = [&](std::size_t o) {
        return (std::uint32_t(std::uint8_t(bytes[o])) << 24) |
               (std::uint32_t(std::uint8_t(bytes[o + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[o + 2])) << 8) | std::uint8_t(bytes[o + 3]);
    };
    EXPECT_EQ(be32(16), std::uint32_t(191 * 6 / 4 + 2 * win31::kDialogFrame));
    EXPECT_EQ(be32(20),
              std::uint32_t(72 * 13 / 8 + 2 * win31::kDialogFrame + win31::kCaptionHeight));
    std::remove(path.c_str());
    EXPECT_FALSE(win31::renderWindowToPng(h, path, &error)) << "the dialog is gone";
}

TEST_F(RenderTest, ScreenShowsTheModalStackOverTheDesktop) {
    win31::Image screen;
    win31::setAppearanceHook(
        [&](const win31::Appearance&, HWND) { screen = win31::renderScreen(); });
    win31::script(win31::op::click("Status", IDC_STATUS_LEFT));
    DialogBox(1, "Status", 0, PlainProc);
    ASSERT_EQ(screen.width, 640);
    ASSERT_EQ(screen.height, 480);
    EXPECT_EQ(screen.at(0, 0), kDesktop);
    int x = win31::dluToPixelsX(146), y = win31::dluToPixelsY(93);
    EXPECT_EQ(screen.at(x + 2, y + 2), kDialogFace);  // inside the dialog's client area
}

// The stop sign of MB_ICONHAND is Windows 3.1's red octagon lettered in
// white, not a later round icon; the button keeps the grey face.
TEST_F(RenderTest, AStopBoxHasTheOctagonAndGreyButtons) {
    win31::Image img;
    win31::setAppearanceHook(
        [&](const win31::Appearance&, HWND h) { img = win31::renderWindow(h); });
    win31::setAutoAnswerBoxes(true);
    MessageBox(0, "ERROR - Driver requires Windows Version 3.1 or later !",
               "Ostrel Serial MIDI Driver", MB_OK | MB_ICONHAND);
    ASSERT_GT(img.width, 0);
    // The red shape: its bounding square, and how much of it is red.
    int x0 = img.width, x1 = -1, y0 = img.height, y1 = -1, red = 0, white = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (img.at(x, y) == 0xFF0000u) {
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y),
                y1 = std::max(y1, y);
                ++red;
            }
    ASSERT_GT(x1, x0);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) white += img.at(x, y) == kWhite;
    double side = x1 - x0 + 1;
    EXPECT_NEAR(y1 - y0 + 1, side, 1) << "as tall as it is wide";
    // An octagon fills about 83% of its square (a disc 79%); with the
    // lettering taken out, more than the disc could give.
    EXPECT_GT(double(red + white) / (side * side), 0.81);
    EXPECT_GT(white, 20) << "lettered in white";
    // The square's corners are cut off (the dialog's white shows there).
    EXPECT_EQ(img.at(x0, y0), kDialogFace);
    EXPECT_EQ(img.at(x1, y1), kDialogFace);
    // Somewhere below the text, the OK button's grey face.
    bool grey = false;
    for (int y = y1; y < img.height && !grey; ++y)
        for (int x = 0; x < img.width && !grey; ++x) grey = img.at(x, y) == kFace;
    EXPECT_TRUE(grey);
}

}  // namespace
