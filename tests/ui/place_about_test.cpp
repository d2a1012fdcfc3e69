// Where the driver's dialogs land on the screen, and the about box.
#include <gtest/gtest.h>

#include "core/state.h"
#include "sim/machine.h"
#include "tests/support/appearances.h"
#include "ui/ui.h"
#include "win31/session.h"
#include "win31/user/user_guest.h"
#include "win31/user/user_host.h"
#include "x86/modules.h"

namespace {

// Checks where centred windows land and how the about box behaves over its owner. Placement cases
// pair a reference rectangle, the screen or a parent, with a window size and the corner expected.
// The about box is then run modally from queued operator steps, with an appearance hook looking at
// it as it opens and a forwarding dialog procedure looking at it when OK arrives. Hooks and
// scripts have to be set before DialogBox, which returns only after the box has closed.
struct PlaceCase {
    const char* name;
    RECT reference;  // the desktop for CenterOnScreen (left/top 0)
    int width, height;
    int expectX, expectY;
};

class PlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        win31::resetUser();
        win31::resetWindows();
    }
    // A member, so every test gets a new machine, already built when SetUp runs.
    sim::Machine machine;
};

// The expected corner is x = middle - width/2 and y = middle - 5/8 of the height, neither below 5.
// For 300x200 on 640x480 that is 320 - 150 = 170 and 240 - 125 = 115. A height of 900 would give
// 240 - 562, so y becomes 5.
TEST_F(PlacementTest, CenterOnScreenPutsTheWindowAboveTheMiddleAndNeverNearTheEdge) {
    const PlaceCase cases[] = {
        {"300x200 on 640x480", {0, 0, 640, 480}, 300, 200, 170, 115},
        {"301x201 rounds the same way", {0, 0, 640, 480}, 301, 201, 170, 115},
        {"taller than the screen", {0, 0, 640, 480}, 200, 900, 220, 5},
        {"wider than the screen", {0, 0, 640, 480}, 900, 100, 5, 178},
        {"800x600 screen", {0, 0, 800, 600}, 300, 200, 250, 175},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        win31::setScreenSize(c.reference.right, c.reference.bottom);
        // The window starts at 33,44, a corner no case expects, so a call that moves nothing
        // fails.
        HWND w = win31::createWindow("w", RECT{33, 44, SHORT(33 + c.width), SHORT(44 + c.height)});
        CenterOnScreen(w);
        RECT r = win31::windowRect(w);
        EXPECT_EQ(r.left, c.expectX);
        EXPECT_EQ(r.top, c.expectY);
        EXPECT_EQ(r.right - r.left, c.width) << "the size stays";
        EXPECT_EQ(r.bottom - r.top, c.height);
        win31::destroyWindow(w);
    }
}

// The same rule measured from the parent's middle. The parent at -300 to 0 has its middle at -150,
// and -150 - 50 is raised to 5.
TEST_F(PlacementTest, CenterOverParentUsesTheParentsRectangle) {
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
        HWND parent = win31::createWindow("parent", c.reference);
        HWND w = win31::createWindow("child", RECT{0, 0, SHORT(c.width), SHORT(c.height)}, parent);
        CenterOverParent(w);
        RECT r = win31::windowRect(w);
        EXPECT_EQ(r.left, c.expectX);
        EXPECT_EQ(r.top, c.expectY);
        EXPECT_EQ(r.right - r.left, c.width);
        // The child goes before the parent that owns it.
        win31::destroyWindow(w);
        win31::destroyWindow(parent);
    }
}

// The about box over a stand-in for the setup dialog, which is itself owned
// by a stand-in for the Drivers applet.
class AboutBoxTest : public PlacementTest {
protected:
    void SetUp() override {
        // The base class resets the window state, so it has to run before the windows below are
        // created.
        PlacementTest::SetUp();
        gState.hInstance = 0x0100;
        // DialogBox finds the "About" template through this instance handle, so the resources must
        // be attached before run().
        win31::setModuleResources(gState.hInstance, x86::driverResources());
        applet = win31::createWindow("Drivers", RECT{20, 20, 420, 320});
        setup = win31::createWindow("Setup", RECT{100, 80, 460, 300}, applet);
    }
    int run() { return DialogBox(gState.hInstance, "About", setup, (FARPROC)AboutDlgProc); }
    const win31::Appearance& about() { return testutil::appearance("About", "the about box"); }
    HWND applet = 0;
    HWND setup = 0;
};

TEST_F(AboutBoxTest, ShowsTheVersionHidesTheSetupDialogAndIgnoresEsc) {
    // Starts as true, so the check for false fails if the hook never saw the box.
    bool setupVisibleWhileOpen = true;
    std::string version;
    win31::setAppearanceHook([&](const win31::Appearance& a, HWND h) {
        if (a.templateName != "About") return;
        setupVisibleWhileOpen = win31::isVisible(setup);
        version = win31::windowText(GetDlgItem(h, IDC_ABOUT_VERSION));
    });
    win31::script(
        {win31::op::escape("About"), win31::op::escape("About"), win31::op::click("About", IDOK)});

    EXPECT_EQ(run(), 0);
    // The hook refers to locals of this test and must not outlive them.
    win31::setAppearanceHook(nullptr);

    EXPECT_EQ(version, "Version 2.00");
    EXPECT_FALSE(setupVisibleWhileOpen);
    EXPECT_EQ(win31::pendingSteps(), 0u) << "both Esc presses were taken while the box stayed open";
    EXPECT_TRUE(win31::isVisible(setup)) << "OK shows the setup dialog again";
    EXPECT_TRUE(win31::isVisible(applet));

    // Placed over the setup dialog by the same rule as any other box.
    const win31::Appearance& a = about();
    int w = a.rect.right - a.rect.left;
    int h = a.rect.bottom - a.rect.top;
    // The setup dialog is 360 by 220 at 100,80, so its middle is at 280,190. The box's size comes
    // from its template and is therefore read from the snapshot.
    EXPECT_EQ(a.rect.left, std::max(5, 100 + 180 - (w >> 1)));
    EXPECT_EQ(a.rect.top, std::max(5, 80 + 110 - ((5 * h) >> 3)));
}

// What the box looked like when OK reached it, taken by a thin procedure
// in front of the driver's.
struct AtOk {
    int blits = -1;
    win31::GdiCounts gdi{};
};
AtOk atOk;
// Counts before forwarding, while the window still exists and its painting can be examined.
BOOL RecordingAboutProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && wParam == IDOK) {
        atOk.blits = win31::blitsToWindow(hDlg);
        atOk.gdi = win31::gdiLiveObjects();
    }
    return AboutDlgProc(hDlg, message, wParam, lParam);
}

TEST_F(AboutBoxTest, EveryRepaintDrawsTheLogoAndLeavesNoGdiObjectBehind) {
    int blitsAtOpen = -1;
    win31::setAppearanceHook([&](const win31::Appearance& a, HWND h) {
        if (a.templateName == "About") blitsAtOpen = win31::blitsToWindow(h);
    });
    win31::script({win31::op::repaint("About"), win31::op::repaint("About"),
                   win31::op::repaint("About"), win31::op::click("About", IDOK)});
    // Back to -1 blits, so an earlier run's count cannot pass for this one's.
    atOk = AtOk();

    EXPECT_EQ(DialogBox(gState.hInstance, "About", setup, (FARPROC)RecordingAboutProc), 0);
    win31::setAppearanceHook(nullptr);

    EXPECT_EQ(blitsAtOpen, 1) << "the logo is drawn once when the box first paints";
    EXPECT_EQ(atOk.blits, blitsAtOpen + 3) << "and once more for every repaint";
    // Counted while the box is still open, after four paints, so an object kept by a paint would
    // show even if closing released it.
    EXPECT_EQ(atOk.gdi.bitmaps, 0);
    EXPECT_EQ(atOk.gdi.memoryDCs, 0);
    EXPECT_EQ(atOk.gdi.windowDCs, 0);
}

}  // namespace
