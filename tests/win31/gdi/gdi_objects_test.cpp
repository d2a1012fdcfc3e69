// The simulated GDI: the driver's bitmaps, memory DCs, blits onto a dialog,
// and the object counts that show a leak.
#include <gtest/gtest.h>

#include <functional>

#include "platform/windows.h"
#include "sim/machine.h"
#include "tests/support/driver_resources.h"
#include "win31/user/user_host.h"

namespace {

std::function<void(HWND)> gPaint;

BOOL PaintProc(HWND hDlg, UINT m, WPARAM w, LPARAM) {
    if (m == WM_PAINT && gPaint) gPaint(hDlg);
    if (m == WM_COMMAND && w == IDOK) EndDialog(hDlg, 0);
    return m == WM_INITDIALOG;
}

// The paint sequence of the about box, done right.
void PaintLogo(HWND hDlg, int x, int y) {
    HDC dc = GetDC(hDlg);
    HBITMAP bmp = LoadBitmap(1, "HARLENLOGO_BMP");
    BITMAP bm{};
    GetObject(bmp, sizeof bm, &bm);
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(dc, x, y, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(bmp);
    ReleaseDC(hDlg, dc);
}

struct GdiTest : ::testing::Test {
    void SetUp() override { win31::resetUser(); }
    void TearDown() override {
        gPaint = nullptr;
        win31::resetUser();
    }
    sim::Machine machine;
    testutil::DriverResources resources;  // instance 1
};

TEST_F(GdiTest, LoadBitmapAndGetObjectDescribeTheMonochromePicture) {
    struct {
        const char* name;
        int w, h, widthBytes;
    } cases[] = {{"TOLVALOGO_BMP", 248, 48, 32}, {"harlenlogo_bmp", 120, 125, 16}};
    for (const auto& c : cases) {
        HBITMAP b = LoadBitmap(1, c.name);
        ASSERT_NE(b, 0) << c.name;
        BITMAP bm{};
        EXPECT_EQ(GetObject(b, sizeof bm, &bm), int(sizeof bm));
        EXPECT_EQ(bm.bmType, 0);
        EXPECT_EQ(bm.bmWidth, c.w);
        EXPECT_EQ(bm.bmHeight, c.h);
        EXPECT_EQ(bm.bmWidthBytes, c.widthBytes);
        EXPECT_EQ(bm.bmPlanes, 1);
        EXPECT_EQ(bm.bmBitsPixel, 1);
        EXPECT_TRUE(DeleteObject(b));
    }
    EXPECT_EQ(LoadBitmap(1, "NOLOGO"), 0);
    EXPECT_EQ(win31::gdiLiveObjects().total(), 0);
}

TEST_F(GdiTest, RepeatedRepaintsLeaveNothingBehindAndDrawEachTime) {
    HWND dlg = 0;
    gPaint = [&](HWND h) {
        dlg = h;
        PaintLogo(h, 0, 0);
    };
    win31::script({win31::op::repaint("About"), win31::op::repaint("About"),
                   win31::op::click("About", IDOK)});
    DialogBox(1, "About", 0, PaintProc);
    EXPECT_EQ(win31::gdiLiveObjects().total(), 0);
    EXPECT_EQ(win31::appearances().back().actions.size(), 3u);
}

TEST_F(GdiTest, EachForgottenStepShowsAsALiveObject) {
    struct Case {
        const char* forgotten;
        std::function<void(HWND)> paint;
        win31::GdiCounts left;
    } cases[] = {
        {"ReleaseDC", [](HWND h) { GetDC(h); }, {1, 0, 0}},
        {"DeleteDC",
         [](HWND h) {
             HDC dc = GetDC(h);
             CreateCompatibleDC(dc);
             ReleaseDC(h, dc);
         },
         {0, 1, 0}},
        {"DeleteObject", [](HWND) { LoadBitmap(1, "HARLENLOGO_BMP"); }, {0, 0, 1}},
        // Deleting the bitmap while the memory DC still holds it fails; the
        // bitmap outlives the DC.
        {"selecting the old object back",
         [](HWND h) {
             HDC dc = GetDC(h);
             HBITMAP b = LoadBitmap(1, "HARLENLOGO_BMP");
             HDC mem = CreateCompatibleDC(dc);
             SelectObject(mem, b);
             EXPECT_FALSE(DeleteObject(b));
             DeleteDC(mem);
             ReleaseDC(h, dc);
         },
         {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forgotten);
        win31::resetUser();
        gPaint = c.paint;
        win31::script({win31::op::click("About", IDOK)});
        DialogBox(1, "About", 0, PaintProc);
        win31::GdiCounts n = win31::gdiLiveObjects();
        EXPECT_EQ(n.windowDCs, c.left.windowDCs);
        EXPECT_EQ(n.memoryDCs, c.left.memoryDCs);
        EXPECT_EQ(n.bitmaps, c.left.bitmaps);
    }
}

TEST_F(GdiTest, BlitLandsOnTheClientAreaInBlackAndWhite) {
    win31::Image img;
    gPaint = [&](HWND h) { PaintLogo(h, 0, 0); };
    win31::setAppearanceHook([&](const win31::Appearance&, HWND h) {
        EXPECT_EQ(win31::blitsToWindow(h), 1);
        img = win31::renderWindow(h);
    });
    win31::script({win31::op::click("About", IDOK)});
    DialogBox(1, "About", 0, PaintProc);
    ASSERT_GT(img.width, 0);
    // The emblem's double frame starts 2 pixels into the client area, which
    // starts inside the modal frame.
    int f = win31::kDialogFrame;
    EXPECT_EQ(img.at(f + 0, f + 0), 0xFFFFFFu);   // white paper
    EXPECT_EQ(img.at(f + 2, f + 10), 0x000000u);  // ink
    EXPECT_EQ(img.at(f + 3, f + 10), 0xFFFFFFu);
}

TEST_F(GdiTest, OnlyTheCopyRasterOperationIsModelled) {
    gPaint = [](HWND h) {
        HDC dc = GetDC(h);
        HDC mem = CreateCompatibleDC(dc);
        BitBlt(dc, 0, 0, 1, 1, mem, 0, 0, 0x00660046L /* SRCINVERT */);
    };
    win31::script({win31::op::click("About", IDOK)});
    EXPECT_THROW(DialogBox(1, "About", 0, PaintProc), sim::Fault);
}

TEST_F(GdiTest, HandlesOfOtherKindsAreRefused) {
    HBITMAP b = LoadBitmap(1, "TOLVALOGO_BMP");
    HDC mem = CreateCompatibleDC(0);
    BITMAP bm{};
    EXPECT_EQ(GetObject(mem, sizeof bm, &bm), 0);  // a DC is not a bitmap
    EXPECT_FALSE(DeleteObject(mem));
    EXPECT_FALSE(DeleteDC(b));
    EXPECT_EQ(ReleaseDC(0, mem), 0);  // a memory DC is deleted, not released
    EXPECT_TRUE(DeleteDC(mem));
    EXPECT_TRUE(DeleteObject(b));
    EXPECT_FALSE(DeleteObject(b));  // twice
    EXPECT_EQ(win31::gdiLiveObjects().total(), 0);
}

}  // namespace
