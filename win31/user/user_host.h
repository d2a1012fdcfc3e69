// Host-side view of the simulated USER and GDI: what tests and kelmidsim use
// to script the person at the screen, see the dialogs and boxes that
// appeared, look at windows, take pictures and count GDI objects.
//
// The driver never includes this; it calls the Windows functions of
// platform/windows.h, which are implemented over the state kept here.
//
// Handles: windows are 0x1000..0x7FFF, device contexts 0x8000..0x8FFF,
// bitmaps 0x9000..0x9FFF.  0xC000 and up is left to the application side.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/types.h"

namespace win31 {

// A dialog or box waits for input that nobody scripted, the next scripted
// step does not fit what is on the screen, or a step cannot be carried out
// (a hidden or disabled control, an id the dialog does not have).
struct OperatorError : std::runtime_error {
    explicit OperatorError(const std::string& message) : std::runtime_error(message) {}
};

// ------------------------------------------------------------ the operator
enum class ActionKind {
    Click,         // push button, check box (toggles an auto check box), box button
    Select,        // drop-down list entry by index (`value`) or text (`text`)
    ScrollUp,      // the scroll bar's upper arrow (SB_LINEUP, then SB_ENDSCROLL)
    ScrollDown,    // the lower arrow (SB_LINEDOWN, then SB_ENDSCROLL)
    Escape,        // the Esc key: WM_COMMAND IDCANCEL
    Enter,         // the Enter key: WM_COMMAND with the default button's id
    Wait,          // let `value` ms of virtual time pass (timers fire meanwhile)
    WaitForClose,  // wait until the dialog or box closes by itself
    Repaint,       // something uncovered the window: it gets WM_PAINT again
};

struct OperatorStep {
    // Which dialog or box the step is for: a template name (matched without
    // regard to case) or a caption; empty = whatever waits for input.
    std::string target;
    ActionKind kind = ActionKind::Click;
    int id = 0;          // control id (box buttons: IDOK, IDYES, IDNO, ...)
    long value = -1;     // Select: list index (-1 = use `text`); Wait: ms
    std::string text;    // Select: the entry's text
    bool shift = false;  // ScrollUp/ScrollDown/Click with Shift held down
};

namespace op {
OperatorStep click(const std::string& target, int id);
OperatorStep toggle(const std::string& target, int id);          // a check box; same as click
OperatorStep answer(const std::string& boxCaption, int button);  // a message box; same as click
OperatorStep select(const std::string& target, int id, int index);
OperatorStep selectText(const std::string& target, int id, const std::string& text);
OperatorStep scrollUp(const std::string& target, int id, bool shift = false);
OperatorStep scrollDown(const std::string& target, int id, bool shift = false);
OperatorStep escape(const std::string& target);
OperatorStep enter(const std::string& target);
OperatorStep wait(const std::string& target, std::uint32_t ms);
OperatorStep waitForClose(const std::string& target);
OperatorStep repaint(const std::string& target);
}  // namespace op

// Steps are used in order, one whenever the innermost modal dialog or box
// waits for input.  A dialog with no step left and a timer pending waits for
// the timer; with no timer pending it is an OperatorError.
void script(const OperatorStep& step);
void script(std::initializer_list<OperatorStep> steps);
std::size_t pendingSteps();
void clearScript();
// kelmidsim: answer message boxes nobody scripted with their default button
// (recorded like any other answer).  Off by default: tests script every box.
void setAutoAnswerBoxes(bool on);
// Longest a dialog may stay open waiting only for its timers (virtual ms);
// past that it is an OperatorError rather than an endless wait.  10 min.
void setIdleLimit(std::uint32_t ms);

// The keyboard as GetKeyState sees it (the operator sets VK_SHIFT itself
// for shifted steps).
void setKeyDown(int virtualKey, bool down);

// ------------------------------------------------------------ what appeared
struct ControlSnapshot {
    int id = 0;             // as a signed 16-bit id: -1 for the unaddressed
    std::string className;  // "Button", "Static", "Edit", "ScrollBar", "ComboBox"
    std::uint32_t style = 0;
    std::string text;
    bool visible = false;
    bool enabled = false;
    int checked = 0;
    std::vector<std::string> items;  // combo box entries
    int selection = -1;              // combo box selection, -1 = none
    RECT rect{};                     // screen pixels
};

struct Appearance {
    enum Kind { Dialog, MessageBox } kind = Dialog;
    std::string templateName;  // the name DialogBox was given; empty for a box
    std::string caption;
    std::string text;         // a box's text
    std::uint32_t style = 0;  // the dialog's window style, or the box's MB_ flags
    HWND hwnd = 0;
    HWND owner = 0;
    RECT rect{};                            // window rectangle when it appeared
    std::vector<ControlSnapshot> controls;  // at the moment it appeared
    std::vector<std::string> actions;       // what the operator did, in words
    std::uint64_t openedAt = 0;             // virtual ns
    std::uint64_t closedAt = 0;
    bool shown = false;  // false when it ended during WM_INITDIALOG
    bool closed = false;
    int result = 0;  // DialogBox's or MessageBox's result
};

const std::vector<Appearance>& appearances();
void clearAppearances();
// Called once for every dialog and box as it appears on the screen (after
// WM_INITDIALOG and the first paint), while it is still open: the place to
// take a screenshot with renderWindowToPng(hwnd, ...).
using AppearanceHook = std::function<void(const Appearance&, HWND)>;
void setAppearanceHook(AppearanceHook hook);
// Called as a dialog or box that was shown ends, after the result is known
// and before its windows go: the controls as they were left.
void setClosingHook(AppearanceHook hook);

// Renders an appearance as text (template or caption, every control with its
// text and state, the operator's actions and the result), for kelmidsim.
std::string describe(const Appearance& a);

// ---------------------------------------------------------------- windows
bool isWindow(HWND hwnd);
std::string windowText(HWND hwnd);
std::string className(HWND hwnd);
bool isVisible(HWND hwnd);
bool isEnabled(HWND hwnd);
std::uint32_t windowStyle(HWND hwnd);
int controlId(HWND hwnd);
int buttonCheck(HWND hDlg, int id);
std::vector<std::string> comboItems(HWND hwnd);
int comboSelection(HWND hwnd);
RECT windowRect(HWND hwnd);  // screen pixels, frame and caption included
RECT clientRect(HWND hwnd);  // the client area, in screen pixels
std::vector<HWND> children(HWND hwnd);
// Open modal dialogs and boxes, outermost first.
std::vector<HWND> modalStack();
// The innermost open dialog or box whose template name or caption is `target`;
// 0 when none.
HWND findDialog(const std::string& target);

// A plain top-level window, e.g. the Control Panel applet that owns the
// setup dialog, or a window of a chosen size for placement tests.  `owner`
// makes GetParent answer it.
HWND createWindow(const std::string& caption, RECT screenRect, HWND owner = 0);
void destroyWindow(HWND hwnd);

// The desktop (640 x 480 unless told otherwise).
void setScreenSize(int width, int height);

// Dialog base units of the dialogs' font (8-point MS Sans Serif), pixels.
struct BaseUnits {
    int cx;
    int cy;
};
BaseUnits dialogBaseUnits();
// x = du * cx / 4, y = du * cy / 8.
int dluToPixelsX(int du);
int dluToPixelsY(int du);
// Frame and caption that DS_MODALFRAME / WS_CAPTION add around the client
// area, pixels.
constexpr int kDialogFrame = 4;
constexpr int kCaptionHeight = 19;

// Sends WM_PAINT to a dialog now (as when it is uncovered).
void repaintNow(HWND hwnd);

// --------------------------------------------------------------- timers
struct TimerInfo {
    HWND hwnd;
    UINT id;
    UINT elapse;
    std::uint64_t nextDue;  // virtual ns
};
std::vector<TimerInfo> liveTimers();
// SetTimer gives 0 once this many timers are live (Windows 3.1 has 16).
void setTimerLimit(int limit);

// ------------------------------------------------------------------ GDI
struct GdiCounts {
    int windowDCs = 0;  // GetDC without ReleaseDC yet
    int memoryDCs = 0;  // CreateCompatibleDC without DeleteDC yet
    int bitmaps = 0;    // LoadBitmap without DeleteObject yet
    int total() const { return windowDCs + memoryDCs + bitmaps; }
};
GdiCounts gdiLiveObjects();
// How many BitBlt calls reached a window, for "the logo was drawn" checks.
int blitsToWindow(HWND hwnd);

// ------------------------------------------------------------- pictures
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
    std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};
// The window as it looks on screen, frame and caption included, with its
// controls and whatever the driver blitted onto it.
Image renderWindow(HWND hwnd);
// The desktop with every visible top-level window, outermost first.
Image renderScreen();
// Writes a PNG; false (and `error` filled) when it cannot be written.
bool writePng(const Image& image, const std::string& path, std::string* error = nullptr);
bool renderWindowToPng(HWND hwnd, const std::string& path, std::string* error = nullptr);

// ---------------------------------------------------------------- reset
// Forgets every window, timer, scripted step, record and GDI object: a fresh
// Windows session for the next test.  Also done by itself when a different
// sim::Machine becomes current.
void resetUser();

}  // namespace win31
