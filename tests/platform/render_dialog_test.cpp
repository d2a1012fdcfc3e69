// Pictures of open dialogs: the parts of the Windows 3.1 look that a wrong
// renderer gets visibly wrong, and the PNG file itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/host/user_host.h"
#include "platform/windows.h"
#include "sim/machine.h"
#include "ui/DIALOG.H"

namespace {

// Colours are 0xRRGGBB, so navy is half-intensity blue in the lowest byte.
constexpr std::uint32_t kNavy = 0x000080, kFace = 0xC0C0C0, kWhite = 0xFFFFFF, kBlack = 0x000000;

// Turns the three-button Status template into a Yes/No box by hiding the middle button and
// renaming the outer two. Any command ends the dialog with its w as the result.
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
    void SetUp() override { host::resetUser(); }
    void TearDown() override { host::resetUser(); }

    // Opens `name`, renders it as it appears, answers `button`.
    host::Image shoot(const char* name, DLGPROC proc, int button, HWND* hwnd = nullptr,
                      std::vector<RECT>* rects = nullptr, std::vector<int> ids = {}) {
        host::Image img;
        // The lambda holds references to locals of this call, so it may only run while DialogBox
        // below is still active.
        host::setAppearanceHook([&](const host::Appearance&, HWND h) {
            img = host::renderWindow(h);
            if (hwnd) *hwnd = h;
            RECT w = host::windowRect(h);
            if (rects)
                for (int id : ids) {
                    // Window rectangles share one origin, while the picture starts at the dialog's
                    // corner. Taking off that corner makes the rectangles usable as pixel
                    // positions in the image.
                    RECT r = host::windowRect(GetDlgItem(h, id));
                    rects->push_back(RECT{SHORT(r.left - w.left), SHORT(r.top - w.top), SHORT(r.right - w.left),
                                          SHORT(r.bottom - w.top)});
                }
        });
        // The click has to be queued first, because DialogBox does not return until the dialog has
        // ended.
        host::script(host::op::click(name, button));
        DialogBox(1, name, 0, proc);
        return img;
    }
    sim::Machine machine;
};

TEST_F(RenderTest, CaptionFrameAndFace) {
    host::Image img = shoot("Status", RetryLikeProc, IDC_STATUS_LEFT);
    // The template is 191 units wide, and a unit is a quarter of the 6-pixel base width: 191 * 6 /
    // 4 gives 286 in integer arithmetic, plus a frame on each side.
    ASSERT_EQ(img.width, 191 * 6 / 4 + 2 * host::kDialogFrame);
    int f = host::kDialogFrame;
    EXPECT_EQ(img.at(0, 0), kBlack);                 // outline of the modal frame
    EXPECT_EQ(img.at(f + 1, f + 1), kNavy);          // the caption bar
    EXPECT_EQ(img.at(f + 1, f + host::kCaptionHeight + 1), kFace);  // the client face
    int white = 0;  // the title, white on the bar, centred
    long sumX = 0;
    for (int y = f; y < f + host::kCaptionHeight; ++y)
        for (int x = 0; x < img.width; ++x)
            if (img.at(x, y) == kWhite) {
                ++white;
                sumX += x;
            }
    // Also keeps the division below from having a zero divisor.
    ASSERT_GT(white, 50) << "caption text drawn";
    // The mean x of the white pixels is the title's centre; 6 pixels of slack allow for uneven
    // letter shapes.
    EXPECT_NEAR(double(sumX) / white, img.width / 2.0, 6.0);
}

TEST_F(RenderTest, DefaultButtonHasTheHeavierFrameAndHiddenControlsAreNotDrawn) {
    std::vector<RECT> r;
    host::Image about = shoot("About", PlainProc, IDOK, nullptr, &r, {IDOK});
    ASSERT_EQ(r.size(), 1u);
    // Half-way down, the row crosses the button's left edge clear of its corners.
    int midY = (r[0].top + r[0].bottom) / 2;
    EXPECT_EQ(about.at(r[0].left, midY), kBlack);
    EXPECT_EQ(about.at(r[0].left + 1, midY), kBlack) << "second line of the default frame";

    r.clear();
    host::Image retry = shoot("Status", RetryLikeProc, IDC_STATUS_LEFT, nullptr, &r,
                              {IDC_STATUS_LEFT, IDC_STATUS_MIDDLE, IDC_STATUS_RIGHT});
    ASSERT_EQ(r.size(), 3u);
    int y = (r[0].top + r[0].bottom) / 2;
    EXPECT_EQ(retry.at(r[0].left, y), kBlack);
    EXPECT_EQ(retry.at(r[0].left + 1, y), kWhite) << "a plain button's bevel";
    // Between Yes and No only the hidden middle button would be: its top
    // edge would be a black line there.
    int gap = (r[0].right + r[2].left) / 2;
    // These two make sure that the sampled column really lies within the hidden button; otherwise
    // finding the face colour there would prove nothing.
    ASSERT_GT(gap, r[1].left);
    ASSERT_LT(gap, r[1].right);
    EXPECT_EQ(retry.at(gap, r[1].top), kFace);
    EXPECT_EQ(retry.at(gap, y), kFace);
}

TEST_F(RenderTest, PngIsWrittenAndAnUnwritablePathIsReported) {
    HWND h = 0;
    std::string path = ::testing::TempDir() + "kelmid_render_status.png";
    std::string error;
    bool ok = false;
    host::setAppearanceHook([&](const host::Appearance&, HWND w) {
        // Kept so that the last check can try the handle after the dialog has closed.
        h = w;
        ok = host::renderWindowToPng(w, path, &error);
        // Runs after the good write, so error holds this failure's message when it is examined
        // below.
        EXPECT_FALSE(host::renderWindowToPng(w, "/nonexistent-dir/x.png", &error));
    });
    host::script(host::op::click("Status", IDC_STATUS_LEFT));
    DialogBox(1, "Status", 0, PlainProc);
    ASSERT_TRUE(ok) << error;
    EXPECT_NE(error.find("/nonexistent-dir/x.png"), std::string::npos);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A PNG opens with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together, so the
    // reads below stay inside the string.
    ASSERT_GT(bytes.size(), 33u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    // PNG numbers are big-endian. The cast to uint8_t comes first because a plain char may be
    // signed, and a byte of 80h or more would otherwise spread its sign bit.
    auto be32 = [&](std::size_t o) {
        return (std::uint32_t(std::uint8_t(bytes[o])) << 24) | (std::uint32_t(std::uint8_t(bytes[o + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[o + 2])) << 8) | std::uint8_t(bytes[o + 3]);
    };
    // IHDR's data begins after the signature, chunk length and chunk type (8 + 4 + 4), so the
    // width is at 16 and the height at 20.
    EXPECT_EQ(be32(16), std::uint32_t(191 * 6 / 4 + 2 * host::kDialogFrame));
    // Vertical units are an eighth of the 13-pixel base height: 72 * 13 / 8 = 117, plus both
    // frames and the caption.
    EXPECT_EQ(be32(20), std::uint32_t(72 * 13 / 8 + 2 * host::kDialogFrame + host::kCaptionHeight));
    std::remove(path.c_str());
    EXPECT_FALSE(host::renderWindowToPng(h, path, &error)) << "the dialog is gone";
}

TEST_F(RenderTest, ScreenShowsTheModalStackOverTheDesktop) {
    host::Image screen;
    // Captured while the dialog is open, since the picture must show it above the desktop.
    host::setAppearanceHook([&](const host::Appearance&, HWND) { screen = host::renderScreen(); });
    host::script(host::op::click("Status", IDC_STATUS_LEFT));
    DialogBox(1, "Status", 0, PlainProc);
    ASSERT_EQ(screen.width, 640);
    ASSERT_EQ(screen.height, 480);
    EXPECT_EQ(screen.at(0, 0), 0x008080u);  // desktop
    // The point is given in dialog units from the screen's corner, and 2 pixels more step inside
    // the client area.
    int x = host::dluToPixelsX(146), y = host::dluToPixelsY(93);
    EXPECT_EQ(screen.at(x + 2, y + 2), kFace);  // inside the dialog's client area
}

}  // namespace
