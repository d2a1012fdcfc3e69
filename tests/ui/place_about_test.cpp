// Where the driver's dialogs land on the screen, and the about box.
#include <gtest/gtest.h>

#include "core/state.h"
#include "platform/host/user_host.h"
#include "platform/host/windows_env.h"
#include "sim/machine.h"
#include "tests/support/appearances.h"
#include "ui/ui.h"

namespace {

// Checks where dialogs are placed and how the about box behaves, against the host's model of
// windows. The placement tests run tables of these rows: each makes a window, calls CenterOnScreen
// or CenterOverParent and reads the rectangle back. The about box tests queue their steps and set
// an appearance hook before the modal DialogBox call. The hook sees the box as it opens, and
// RecordingAboutProc sees it as OK arrives. The hooks hold references to a test's locals, so each
// test removes its hook before it returns.
struct PlaceCase {
    const char* name;
    RECT reference;  // the desktop for CenterOnScreen (left/top 0)
    int width, height;
    int expectX, expectY;
};

class PlacementTest : public ::testing::Test {
protected:
    // Both resets come before a test makes its first window, so that it starts from a fresh window
    // system.
    void SetUp() override {
        host::resetUser();
        host::resetWindows();
    }
    sim::Machine machine;
};

TEST_F(PlacementTest, CenterOnScreenPutsTheWindowAboveTheMiddleAndNeverNearTheEdge) {
    // x is half the screen less half the width, y half the screen less five eighths of the height,
    // both rounded down and neither below 5. For 300x200 on 640x480 that is 320 - 150 = 170 and
    // 240 - 125 = 115. At a height of 900 the sum is 240 - 562, so y becomes 5.
    const PlaceCase cases[] = {
        {"300x200 on 640x480", {0, 0, 640, 480}, 300, 200, 170, 115},
        {"301x201 rounds the same way", {0, 0, 640, 480}, 301, 201, 170, 115},
        {"taller than the screen", {0, 0, 640, 480}, 200, 900, 220, 5},
        {"wider than the screen", {0, 0, 640, 480}, 900, 100, 5, 178},
        {"800x600 screen", {0, 0, 800, 600}, 300, 200, 250, 175},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        host::setScreenSize(c.reference.right, c.reference.bottom);
        // Starts away from the expected place, so the call has to move it. The casts avoid a
        // narrowing conversion inside the braces.
        HWND w = host::createWindow("w", RECT{33, 44, SHORT(33 + c.width), SHORT(44 + c.height)});
        CenterOnScreen(w);
        RECT r = host::windowRect(w);
        EXPECT_EQ(r.left, c.expectX);
        EXPECT_EQ(r.top, c.expectY);
        EXPECT_EQ(r.right - r.left, c.width) << "the size stays";
        EXPECT_EQ(r.bottom - r.top, c.height);
        host::destroyWindow(w);
    }
}

TEST_F(PlacementTest, CenterOverParentUsesTheParentsRectangle) {
    // The rule is the same, measured from the middle of the parent. With equal sizes of 301x201, x
    // is 150 - 150 = 0 and y is 100 - 125 = -25, so both are raised to 5.
    const PlaceCase cases[] = {
        // parent 400x300 at 100,50: x = 100 + 200 - 50, y = 50 + 150 - 62
        {"inside the screen", {100, 50, 500, 350}, 100, 100, 250, 138},
        // parent partly off to the left: x would be -300 + 100 - 50
        {"parent off the left edge", {-300, 100, 0, 300}, 100, 100, 5, 138},
        // parent above the top: the 5-pixel margin holds
        {"parent off the top edge", {100, -400, 300, 0}, 100, 100, 150, 5},
        // as big as its parent: both margins hold
        {"as big as the parent", {0, 0, 301, 201}, 301, 201, 5, 5},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        HWND parent = host::createWindow("parent", c.reference);
        // CenterOverParent gets only this window, so the parent has to be given here.
        HWND w = host::createWindow("child", RECT{0, 0, SHORT(c.width), SHORT(c.height)}, parent);
        CenterOverParent(w);
        RECT r = host::windowRect(w);
        EXPECT_EQ(r.left, c.expectX);
        EXPECT_EQ(r.top, c.expectY);
        EXPECT_EQ(r.right - r.left, c.width);
        // The child goes first, because destroying a parent takes its children with it.
        host::destroyWindow(w);
        host::destroyWindow(parent);
    }
}

// The about box over a stand-in for the setup dialog, which is itself owned
// by a stand-in for the Drivers applet.
class AboutBoxTest : public PlacementTest {
protected:
    void SetUp() override {
        // Comes first because it resets the windows, which would undo the two made below.
        PlacementTest::SetUp();
        gState.hInstance = 0x0100;
        applet = host::createWindow("Drivers", RECT{20, 20, 420, 320});
        setup = host::createWindow("Setup", RECT{100, 80, 460, 300}, applet);
    }
    int run() { return DialogBox(gState.hInstance, "About", setup, (FARPROC)AboutDlgProc); }
    const host::Appearance& about() { return testutil::appearance("About", "the about box"); }
    HWND applet = 0;
    HWND setup = 0;
};

TEST_F(AboutBoxTest, ShowsTheVersionHidesTheSetupDialogAndIgnoresEsc) {
    // Starts as true, so the check below fails if the hook never ran.
    bool setupVisibleWhileOpen = true;
    std::string version;
    host::setAppearanceHook([&](const host::Appearance& a, HWND h) {
        if (a.templateName != "About") return;
        setupVisibleWhileOpen = host::isVisible(setup);
        version = host::windowText(GetDlgItem(h, IDC_ABOUT_VERSION));
    });
    // If either Esc closed the box, the steps after it would stay in the queue and pendingSteps()
    // would not be 0.
    host::script(
        {host::op::escape("About"), host::op::escape("About"), host::op::click("About", IDOK)});

    EXPECT_EQ(run(), 0);
    host::setAppearanceHook(nullptr);

    EXPECT_EQ(version, "Version 2.00");
    EXPECT_FALSE(setupVisibleWhileOpen);
    EXPECT_EQ(host::pendingSteps(), 0u) << "both Esc presses were taken while the box stayed open";
    EXPECT_TRUE(host::isVisible(setup)) << "OK shows the setup dialog again";
    EXPECT_TRUE(host::isVisible(applet));

    // Placed over the setup dialog by the same rule as any other box.
    const host::Appearance& a = about();
    int w = a.rect.right - a.rect.left;
    int h = a.rect.bottom - a.rect.top;
    // The setup window is 360 wide and 220 high at 100,80, so its middle is 100 + 180 and 80 +
    // 110.
    EXPECT_EQ(a.rect.left, std::max(5, 100 + 180 - (w >> 1)));
    EXPECT_EQ(a.rect.top, std::max(5, 80 + 110 - ((5 * h) >> 3)));
}

// What the box looked like when OK reached it, taken by a thin procedure
// in front of the driver's.
struct AtOk {
    // Stays -1 if OK never arrives. The GDI counts start at 0, the very value expected, so it is
    // the blit check that proves a snapshot was taken.
    int blits = -1;
    host::GdiCounts gdi{};
};
AtOk atOk;
// Takes the counts before the driver handles OK, while the box is still open. Objects freed only
// on closing would therefore still be counted.
BOOL RecordingAboutProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && wParam == IDOK) {
        atOk.blits = host::blitsToWindow(hDlg);
        atOk.gdi = host::gdiLiveObjects();
    }
    return AboutDlgProc(hDlg, message, wParam, lParam);
}

TEST_F(AboutBoxTest, EveryRepaintDrawsTheLogoAndLeavesNoGdiObjectBehind) {
    int blitsAtOpen = -1;
    host::setAppearanceHook([&](const host::Appearance& a, HWND h) {
        if (a.templateName == "About") blitsAtOpen = host::blitsToWindow(h);
    });
    host::script({host::op::repaint("About"), host::op::repaint("About"),
                  host::op::repaint("About"), host::op::click("About", IDOK)});
    // A global, so it is cleared before the run.
    atOk = AtOk();

    EXPECT_EQ(DialogBox(gState.hInstance, "About", setup, (FARPROC)RecordingAboutProc), 0);
    host::setAppearanceHook(nullptr);

    EXPECT_EQ(blitsAtOpen, 1) << "the logo is drawn once when the box first paints";
    // One drawing at opening and three repaints make 4.
    EXPECT_EQ(atOk.blits, blitsAtOpen + 3) << "and once more for every repaint";
    EXPECT_EQ(atOk.gdi.bitmaps, 0);
    EXPECT_EQ(atOk.gdi.memoryDCs, 0);
    EXPECT_EQ(atOk.gdi.windowDCs, 0);
}

}  // namespace
