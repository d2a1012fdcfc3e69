// The simulated USER: dialogs built from the driver's templates, the scripted
// operator, timers on virtual time, message boxes and window geometry.  Each
// test runs a small dialog procedure of its own over a real template.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "sim/machine.h"
#include "ui/DIALOG.H"
#include "win31/user/user_guest.h"
#include "win31/user/user_host.h"
#include "x86/modules.h"

namespace {

// Runs modal dialogs and message boxes of the simulated USER and checks what the dialog procedure
// receives, what the caller gets back and what the record of appearances holds. A test sets
// gHandler, queues the operator's steps with win31::script and then calls DialogBox, which comes
// back only when the dialog has ended or an OperatorError is thrown, so the steps must be queued
// first. TestDlgProc writes each message to gLog, with the state of Shift at that moment, and
// passes it to the handler. The log and the handler are globals that the fixture resets around
// each test. Time is the machine's virtual time, so waits of many seconds can be checked to the
// millisecond.
struct Msg {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool shift;
};

// The test's dialog procedure forwards to whatever the test sets here.
std::vector<Msg> gLog;
// A std::function, so that a test can install a lambda that captures its locals, while DialogBox
// still gets a plain function. Such captures die with the test body, which is why TearDown empties
// it.
std::function<BOOL(HWND, UINT, WPARAM, LPARAM)> gHandler;

// Logs before it forwards. A handler that opens another window therefore has its own message in
// the log ahead of those of the inner window. A negative GetKeyState means the key is down.
BOOL TestDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
    gLog.push_back({message, wParam, lParam, GetKeyState(VK_SHIFT) < 0});
    return gHandler ? gHandler(hDlg, message, wParam, lParam) : FALSE;
}

// Ends the dialog with the id of any push button other than Esc's IDCANCEL.
BOOL EndOnCommand(HWND hDlg, UINT message, WPARAM wParam, LPARAM) {
    // Adding 1000 keeps the result apart from the -1 of a failed DialogBox and from bare ids: IDOK
    // ends the dialog with 1001. IDCANCEL counts as handled but leaves the dialog open.
    if (message == WM_COMMAND && wParam != IDCANCEL) EndDialog(hDlg, 1000 + wParam);
    return message == WM_INITDIALOG || message == WM_COMMAND;
}

// Reduces the log to message numbers, so that a whole sequence can be compared in one expectation.
std::vector<UINT> messages() {
    std::vector<UINT> m;
    for (const Msg& x : gLog) m.push_back(x.message);
    return m;
}

// The machine is a member, so it exists before SetUp and outlives TearDown; both reset USER while
// there is a clock to work with. Registered resources survive resetUser, so TearDown has to clear
// them by a call of their own. For the same reason a test may reset USER halfway and still open
// the templates.
struct UserTest : ::testing::Test {
    void SetUp() override {
        win31::resetUser();
        // USER is tried on the driver's own templates, registered for
        // instance 1 as a module registers its resources when it loads.
        win31::setModuleResources(1, x86::driverResources());
        gLog.clear();
        gHandler = EndOnCommand;
    }
    void TearDown() override {
        // Dropped first, as the lambda may refer to locals of a test body that has already
        // returned.
        gHandler = nullptr;
        win31::resetUser();
        win31::clearModuleResources(1);
    }
    sim::Machine machine;
};

TEST_F(UserTest, TemplateNamesIgnoreCaseAndAMissingOneGivesMinusOne) {
    win31::script({win31::op::click("status", IDC_STATUS_MIDDLE)});
    EXPECT_EQ(DialogBox(1, "Status", 0, TestDlgProc), 1000 + IDC_STATUS_MIDDLE);
    // Emptied so that the check below speaks for the missing dialog alone: its procedure must not
    // be called even once, and no second appearance is recorded.
    gLog.clear();
    EXPECT_EQ(DialogBox(1, "NoSuchDialog", 0, TestDlgProc), -1);
    EXPECT_TRUE(gLog.empty());
    EXPECT_EQ(win31::appearances().size(), 1u);
}

TEST_F(UserTest, OperatorDrivesChecksScrollsAndButtonsInOrder) {
    HWND scroll = 0;
    // Captures by reference, so the handle stored during WM_INITDIALOG can be compared after the
    // dialog has closed.
    gHandler = [&](HWND hDlg, UINT m, WPARAM w, LPARAM l) -> BOOL {
        if (m == WM_INITDIALOG) {
            scroll = GetDlgItem(hDlg, IDC_ADV_BASE_SCROLL);
            SetWindowText(GetDlgItem(hDlg, IDC_ADV_BASE), " 3F8h");
            return TRUE;
        }
        if (m == WM_COMMAND && w == IDOK) EndDialog(hDlg, 7);
        if (m == WM_COMMAND && w == IDC_ADV_CUSTOM) {
            // Looks at the state from inside the notification. If the box were toggled after
            // sending WM_COMMAND, this would still read 0.
            EXPECT_EQ(win31::buttonCheck(hDlg, IDC_ADV_CUSTOM), 1)
                << "an auto check box toggles before it tells";
        }
        return m == WM_COMMAND || m == WM_VSCROLL;
    };
    // Steps run in the order given, and each names the window it is meant for, by template name or
    // by caption, in any case. The true on the first step holds Shift down for it.
    win31::script({win31::op::scrollUp("Advanced", IDC_ADV_BASE_SCROLL, true),
                   win31::op::scrollDown("ostrel serial midi advanced setup", IDC_ADV_BASE_SCROLL),
                   win31::op::toggle("Advanced", IDC_ADV_CUSTOM),
                   win31::op::click("Advanced", IDOK)});
    EXPECT_EQ(DialogBox(1, "Advanced", 0, TestDlgProc), 7);
    EXPECT_EQ(win31::pendingSteps(), 0u);

    // Each scroll step gives two messages, the arrow and SB_ENDSCROLL, so two steps make the four
    // WM_VSCROLL. The indices below count in this list: 2 to 5 are the scrolling, 6 the check box,
    // 7 the OK button.
    EXPECT_EQ(messages(), (std::vector<UINT>{WM_INITDIALOG, WM_PAINT, WM_VSCROLL, WM_VSCROLL,
                                             WM_VSCROLL, WM_VSCROLL, WM_COMMAND, WM_COMMAND}));
    // The arrow, then the button's release; Shift only for the first step.
    EXPECT_EQ(gLog[2].wParam, SB_LINEUP);
    EXPECT_EQ(gLog[3].wParam, SB_ENDSCROLL);
    EXPECT_EQ(gLog[4].wParam, SB_LINEDOWN);
    // A Win16 scroll message carries the handle of the scroll bar in the high word of lParam.
    EXPECT_EQ(HIWORD(gLog[2].lParam), scroll);
    EXPECT_TRUE(gLog[2].shift);
    EXPECT_FALSE(gLog[4].shift);
    // Shift must not stay down once the step that used it is over.
    EXPECT_FALSE(GetKeyState(VK_SHIFT) < 0);
    EXPECT_EQ(gLog[6].wParam, IDC_ADV_CUSTOM);
    EXPECT_EQ(gLog[7].wParam, IDOK);

    const win31::Appearance& a = win31::appearances().back();
    // The record has the name as the DialogBox call spelled it.
    EXPECT_EQ(a.templateName, "Advanced");
    EXPECT_EQ(a.caption, "Ostrel Serial MIDI Advanced Setup");
    EXPECT_TRUE(a.shown);
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.result, 7);
    ASSERT_EQ(a.controls.size(), 20u);
    EXPECT_EQ(a.controls[8].id, IDC_ADV_BASE);
    EXPECT_EQ(a.controls[8].text, " 3F8h");  // as it was when the dialog appeared
    EXPECT_EQ(a.actions.size(), 4u);
}

TEST_F(UserTest, ComboSelectionNotifiesWithTheWin16CommandLayout) {
    HWND combo = 0;
    gHandler = [&](HWND hDlg, UINT m, WPARAM w, LPARAM l) -> BOOL {
        if (m == WM_INITDIALOG) {
            combo = GetDlgItem(hDlg, IDC_CFG_PORT);
            for (const char* s : {" Disabled", " COM1", " COM2"})
                SendDlgItemMessage(hDlg, IDC_CFG_PORT, CB_ADDSTRING, 0, s);
            EXPECT_EQ(SendDlgItemMessage(hDlg, IDC_CFG_PORT, CB_GETCURSEL, 0, (LPARAM)0), CB_ERR);
            EXPECT_EQ(SendDlgItemMessage(hDlg, IDC_CFG_PORT, CB_SETCURSEL, 1, (LPARAM)0), 1);
            // Valid indices are 0 to 2, so 5 is refused. The selection is then set to 1 again, to
            // give the operator's choice a known starting point.
            EXPECT_EQ(SendDlgItemMessage(hDlg, IDC_CFG_PORT, CB_SETCURSEL, 5, (LPARAM)0), CB_ERR);
            SendDlgItemMessage(hDlg, IDC_CFG_PORT, CB_SETCURSEL, 1, (LPARAM)0);
            return TRUE;
        }
        // Reached for the operator's choice only. If CB_SETCURSEL sent a notification too, the
        // check for index 2 would fail during WM_INITDIALOG.
        if (m == WM_COMMAND && w == IDC_CFG_PORT) {
            // In Win16 the control's id fills wParam, and lParam holds the handle in its low word
            // and the notification code in its high word. Win32 packs these differently.
            EXPECT_EQ(LOWORD(l), combo);
            EXPECT_EQ(HIWORD(l), CBN_SELCHANGE);
            // The new selection is already in place when the notification arrives; " COM2" is the
            // third string, index 2.
            EXPECT_EQ(SendDlgItemMessage(hDlg, IDC_CFG_PORT, CB_GETCURSEL, 0, (LPARAM)0), 2);
        }
        if (m == WM_COMMAND && w == IDOK) EndDialog(hDlg, 0);
        return FALSE;
    };
    win31::script(
        {win31::op::selectText("Config", IDC_CFG_PORT, " COM2"), win31::op::click("Config", IDOK)});
    EXPECT_EQ(DialogBox(1, "Config", 0, TestDlgProc), 0);
    const win31::Appearance& a = win31::appearances().back();
    EXPECT_EQ(a.controls[1].items, (std::vector<std::string>{" Disabled", " COM1", " COM2"}));
    // The snapshot dates from the moment the dialog appeared, so it still shows index 1 and not
    // the 2 chosen later.
    EXPECT_EQ(a.controls[1].selection, 1);
}

// A status-box style procedure: a timer without a window whose procedure is
// the dialog procedure itself, posting the middle button when it fires.
UINT gTimerId;
// Kept because the timer belongs to no window: when it fires, the procedure cannot take the box
// from its hDlg argument.
HWND gBox;
// Serves both as dialog procedure and as timer callback, and writes to gLog itself without going
// through TestDlgProc. The box closes by one path only, the middle button's WM_COMMAND, which
// comes either from the operator or from the timer's post. gTimerId is 0 whenever there is no
// timer to kill, whether SetTimer failed or the timer is already gone.
BOOL SelfClosingProc(HWND hDlg, UINT m, WPARAM w, LPARAM l) {
    gLog.push_back({m, w, l, false});
    if (m == WM_INITDIALOG) {
        gBox = hDlg;
        // With window 0 the id passed in does not name the timer; the returned value does, and
        // KillTimer needs that one.
        gTimerId = SetTimer(0, 1, 4000, SelfClosingProc);
        return TRUE;
    }
    if (m == WM_TIMER) {
        // Timers repeat until they are killed, so this comes before the post; otherwise another
        // tick could follow while the box is closing.
        if (gTimerId) KillTimer(0, gTimerId);
        gTimerId = 0;
        PostMessage(gBox, WM_COMMAND, IDC_STATUS_MIDDLE, 0);
        return TRUE;
    }
    if (m == WM_COMMAND && w == IDC_STATUS_MIDDLE) {
        // The timer is still live here if the button came first. Without this it would outlast the
        // dialog.
        if (gTimerId) KillTimer(0, gTimerId);
        gTimerId = 0;
        EndDialog(hDlg, 1);
        return TRUE;
    }
    return FALSE;
}

TEST_F(UserTest, TimerClosesAnUnansweredBoxAtItsVirtualTime) {
    sim::Time start = machine.now();
    // Nothing is scripted. The dialog may wait all the same because a live timer can still end it;
    // without one, the lack of a step is an error, as UnscriptedInputIsAnErrorNotAHang shows.
    EXPECT_EQ(DialogBox(1, "STATUS", 0, SelfClosingProc), 1);
    sim::Time took = machine.now() - start;
    EXPECT_GE(took, 4000 * sim::kMillisecond);
    // The upper bound leaves one millisecond for the time that handling the messages itself takes.
    EXPECT_LT(took, 4001 * sim::kMillisecond);
    EXPECT_TRUE(win31::liveTimers().empty());
    // The timer procedure was called the way Windows calls it.
    bool sawTimer = false;
    for (const Msg& x : gLog)
        if (x.message == WM_TIMER) {
            sawTimer = true;
            EXPECT_NE(x.wParam, 0);
        }
    EXPECT_TRUE(sawTimer);
}

TEST_F(UserTest, ButtonBeforeTheTimerEndsTheBoxEarlyAndKillsTheTimer) {
    sim::Time start = machine.now();
    // The first step finds the box by its caption, the second by its template name. The click
    // comes after 1000 ms, well ahead of the timer's 4000.
    win31::script({win31::op::wait("Ostrel Serial MIDI Driver", 1000),
                   win31::op::click("STATUS", IDC_STATUS_MIDDLE)});
    EXPECT_EQ(DialogBox(1, "STATUS", 0, SelfClosingProc), 1);
    sim::Time took = machine.now() - start;
    EXPECT_GE(took, 1000 * sim::kMillisecond);
    EXPECT_LT(took, 1001 * sim::kMillisecond);
    EXPECT_TRUE(win31::liveTimers().empty());
    // Nothing fires later either.
    machine.idleUntil(machine.now() + 10 * sim::kSecond);
    // Ten more seconds have passed, far beyond the 4000 ms mark, so a timer that had survived the
    // box would have left its message in the log.
    for (const Msg& x : gLog) EXPECT_NE(x.message, UINT(WM_TIMER));
}

TEST_F(UserTest, WaitLongerThanTheTimerEndsWithTheBox) {
    sim::Time start = machine.now();
    // The wait would last 30 s, but the timer ends the box after 4 s. The unfinished step goes
    // with the box and must not be left for the next window.
    win31::script({win31::op::wait("STATUS", 30000)});
    EXPECT_EQ(DialogBox(1, "STATUS", 0, SelfClosingProc), 1);
    EXPECT_LT(machine.now() - start, 4001 * sim::kMillisecond);
    EXPECT_EQ(win31::pendingSteps(), 0u);
}

TEST_F(UserTest, NoTimerAvailableLeavesTheBoxWaitingForItsButton) {
    // With no timers to be had SetTimer returns 0, and the procedure has to skip KillTimer and
    // rely on the button.
    win31::setTimerLimit(0);
    win31::script({win31::op::click("STATUS", IDC_STATUS_MIDDLE)});
    EXPECT_EQ(DialogBox(1, "STATUS", 0, SelfClosingProc), 1);
    EXPECT_EQ(gTimerId, 0u);
}

TEST_F(UserTest, PeriodicTimerFiresEveryPeriodUntilKilled) {
    std::vector<sim::Time> fired;
    gHandler = [&](HWND hDlg, UINT m, WPARAM w, LPARAM) -> BOOL {
        if (m == WM_INITDIALOG) {
            // A timer that belongs to a window keeps the id it was given, unlike the one set with
            // window 0 in SelfClosingProc. The null procedure sends its ticks to the dialog as
            // WM_TIMER, with the id in wParam.
            EXPECT_EQ(SetTimer(hDlg, 5, 250, nullptr), 5u);
        }
        if (m == WM_TIMER) {
            EXPECT_EQ(w, 5);
            fired.push_back(machine.now());
            if (fired.size() == 3) {
                EXPECT_TRUE(KillTimer(hDlg, 5));
                // The second call finds nothing to kill and says so.
                EXPECT_FALSE(KillTimer(hDlg, 5));
                EndDialog(hDlg, 3);
            }
        }
        return FALSE;
    };
    sim::Time start = machine.now();
    // The operator does nothing here but let time pass until the dialog ends by itself.
    win31::script({win31::op::waitForClose("STATUS")});
    EXPECT_EQ(DialogBox(1, "STATUS", 0, TestDlgProc), 3);
    ASSERT_EQ(fired.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        sim::Time at = fired[i] - start;
        // The ticks are due 250, 500 and 750 ms after the start. Each is held to the same one
        // millisecond of slack, so lateness must not add up from period to period.
        EXPECT_GE(at, (i + 1) * 250 * sim::kMillisecond);
        EXPECT_LT(at, (i + 1) * 250 * sim::kMillisecond + sim::kMillisecond);
    }
}

TEST_F(UserTest, ATimerThatNeverClosesTheDialogEndsInAnErrorNotAHang) {
    gHandler = [](HWND hDlg, UINT m, WPARAM, LPARAM) -> BOOL {
        if (m == WM_INITDIALOG) SetTimer(hDlg, 1, 1000, nullptr);
        return FALSE;
    };
    // The limit is in milliseconds, so this is one minute of virtual time. The timer ticks
    // throughout, which shows that ticks alone do not put the limit off.
    win31::setIdleLimit(60 * 1000);
    sim::Time start = machine.now();
    win31::script({win31::op::waitForClose("Status")});
    EXPECT_THROW(DialogBox(1, "Status", 0, TestDlgProc), win31::OperatorError);
    EXPECT_LT(machine.now() - start, 60 * sim::kSecond + sim::kMillisecond);
    int ticks = 0;
    for (const Msg& x : gLog) ticks += x.message == WM_TIMER;
    // One tick per second for 60 s; 59 is accepted, as the last one falls right at the limit.
    EXPECT_GE(ticks, 59);
}

// Does without the fixture, whose own machine and resetUser would hide the point: the second
// machine must start empty with no reset asked for. The inner braces end the first one before the
// second is made.
TEST(UserSession, ANewMachineStartsWithNoWindowsTimersOrSteps) {
    {
        sim::Machine first;
        win31::resetUser();
        win31::createWindow("left over", RECT{0, 0, 10, 10});
        SetTimer(0, 1, 100, nullptr);
        win31::script({win31::op::click("Config", IDOK)});
        // 5 ms is short of the timer's 100, so the timer is still pending when the first machine
        // goes away.
        first.charge(5 * sim::kMillisecond);
    }
    sim::Machine second;
    EXPECT_TRUE(win31::liveTimers().empty());
    EXPECT_EQ(win31::pendingSteps(), 0u);
    EXPECT_TRUE(win31::children(GetDesktopWindow()).empty());
    EXPECT_FALSE(second.hasPendingEvents());
}

TEST_F(UserTest, EscapeSendsIdCancelWhichTheProcedureMayIgnore) {
    win31::script({win31::op::escape("About"), win31::op::click("About", IDOK)});
    // The handler treats IDCANCEL as handled without ending the dialog, so Esc leaves it open and
    // the result, 1001, comes from the OK click that follows.
    EXPECT_EQ(DialogBox(1, "About", 0, TestDlgProc), 1000 + IDOK);
    std::vector<WPARAM> commands;
    for (const Msg& x : gLog)
        if (x.message == WM_COMMAND) commands.push_back(x.wParam);
    EXPECT_EQ(commands, (std::vector<WPARAM>{IDCANCEL, IDOK}));
}

TEST_F(UserTest, UnscriptedInputIsAnErrorNotAHang) {
    try {
        DialogBox(1, "Config", 0, TestDlgProc);
        FAIL() << "the dialog returned with nobody answering";
    } catch (const win31::OperatorError& e) {
        std::string m = e.what();
        EXPECT_NE(m.find("Config"), std::string::npos) << m;
        EXPECT_NE(m.find("nobody scripted"), std::string::npos) << m;
    }
    // The exception left DialogBox in the middle of its modal loop, and the dialog must still have
    // been taken off the stack.
    EXPECT_TRUE(win31::modalStack().empty());
}

TEST_F(UserTest, StepsThatCannotBeCarriedOutAreErrors) {
    struct Case {
        const char* why;
        win31::OperatorStep step;
        const char* message;
    } cases[] = {
        {"step for another dialog", win31::op::click("About", IDOK),
         "next scripted step is for \"About\""},
        {"no such control", win31::op::click("Status", 999), "no such control"},
        {"hidden control", win31::op::click("Status", IDC_STATUS_LEFT), "hidden"},
        {"disabled control", win31::op::click("Status", IDC_STATUS_RIGHT), "disabled"},
        {"not a button", win31::op::click("Status", IDC_STATUS_TEXT), "not a button"},
        {"not a list", win31::op::select("Status", IDC_STATUS_MIDDLE, 0), "not a list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A refused step could otherwise stay queued and spoil the next case. The templates remain
        // registered across the reset.
        win31::resetUser();
        // Prepares the hidden and the disabled button for the cases that need them. It never ends
        // the dialog, so each case has to end with the exception.
        gHandler = [](HWND hDlg, UINT m, WPARAM, LPARAM) -> BOOL {
            if (m == WM_INITDIALOG) {
                ShowWindow(GetDlgItem(hDlg, IDC_STATUS_LEFT), SW_HIDE);
                EnableWindow(GetDlgItem(hDlg, IDC_STATUS_RIGHT), FALSE);
            }
            return FALSE;
        };
        win31::script(c.step);
        try {
            DialogBox(1, "Status", 0, TestDlgProc);
            ADD_FAILURE() << "no error";
        } catch (const win31::OperatorError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// One handler serves both dialogs and tells them apart by the handles it collects. The setup
// dialog opens the about box from inside its own WM_COMMAND, so the procedure is entered again
// while the first call is still waiting in DialogBox.
TEST_F(UserTest, NestedDialogDisablesItsOwnerAndGetParentAnswersIt) {
    RECT applet{20, 20, 420, 320};
    HWND owner = win31::createWindow("Drivers", applet);
    HWND outer = 0, inner = 0;
    gHandler = [&](HWND hDlg, UINT m, WPARAM w, LPARAM) -> BOOL {
        // The first WM_INITDIALOG belongs to the outer dialog, as outer is still 0; the next one
        // can only be the inner.
        if (m == WM_INITDIALOG && !outer) {
            outer = hDlg;
            // The owner is already disabled when the dialog gets its first message, not just once
            // it is on the screen.
            EXPECT_FALSE(win31::isEnabled(owner));
            EXPECT_EQ(GetParent(hDlg), owner);
        } else if (m == WM_INITDIALOG) {
            inner = hDlg;
            EXPECT_EQ(GetParent(hDlg), outer);
            EXPECT_EQ(GetParent(GetParent(hDlg)), owner);
            EXPECT_FALSE(win31::isEnabled(outer));
            // The inner dialog hides the one behind it and must show it again before it ends. The
            // checks after the nested DialogBox call depend on both halves.
            ShowWindow(outer, SW_HIDE);
        } else if (m == WM_COMMAND && hDlg == outer && w == IDC_CFG_ABOUT) {
            EXPECT_EQ(DialogBox(1, "About", hDlg, TestDlgProc), 0);
            EXPECT_TRUE(win31::isEnabled(outer));
            EXPECT_TRUE(win31::isVisible(outer));
        } else if (m == WM_COMMAND && hDlg == inner && w == IDOK) {
            ShowWindow(outer, SW_SHOW);
            EndDialog(hDlg, 0);
        } else if (m == WM_COMMAND && hDlg == outer && w == IDOK) {
            EndDialog(hDlg, 2);
        }
        return FALSE;
    };
    // One queue covers both dialogs. The middle step is taken up by the inner modal loop, the last
    // one by the outer loop once it is running again.
    win31::script({win31::op::click("Config", IDC_CFG_ABOUT), win31::op::click("About", IDOK),
                   win31::op::click("Config", IDOK)});
    EXPECT_EQ(DialogBox(1, "Config", owner, TestDlgProc), 2);
    EXPECT_TRUE(win31::isEnabled(owner));
    EXPECT_FALSE(win31::isWindow(outer));
    EXPECT_FALSE(win31::isWindow(inner));
    // The re-shown setup dialog was painted again.
    int paints = 0;
    for (const Msg& x : gLog) paints += x.message == WM_PAINT;
    // One for the setup dialog, one for the about box and one for the setup dialog after it was
    // shown again.
    EXPECT_EQ(paints, 3);
}

TEST_F(UserTest, DialogUnitsAndWindowRectangles) {
    // A horizontal dialog unit is a quarter of cx and a vertical one an eighth of cy, with
    // fractions dropped: 225 x 6 / 4 = 337.5 gives 337, and 92 x 13 / 8 = 149.5 gives 149.
    win31::BaseUnits b = win31::dialogBaseUnits();
    EXPECT_EQ(b.cx, 6);
    EXPECT_EQ(b.cy, 13);
    HWND dlg = 0;
    RECT rc{}, ctl{}, desk{};
    gHandler = [&](HWND hDlg, UINT m, WPARAM, LPARAM) -> BOOL {
        if (m != WM_INITDIALOG) return FALSE;
        dlg = hDlg;
        GetWindowRect(hDlg, &rc);
        GetWindowRect(GetDlgItem(hDlg, IDOK), &ctl);
        GetWindowRect(GetDesktopWindow(), &desk);
        // Comes after the rectangles were read, so the numbers below describe the place the
        // template asked for and not this one.
        MoveWindow(hDlg, 170, 115, 300, 200, FALSE);
        EndDialog(hDlg, 0);
        return TRUE;
    };
    DialogBox(1, "Config", 0, TestDlgProc);
    // Client 225 x 92 du = 337 x 149 px at 109, 47 du = 163, 76 px; the modal
    // frame and the caption go around it.
    EXPECT_EQ(rc.left, 163 - win31::kDialogFrame);
    EXPECT_EQ(rc.top, 76 - win31::kDialogFrame - win31::kCaptionHeight);
    EXPECT_EQ(rc.right - rc.left, 337 + 2 * win31::kDialogFrame);
    EXPECT_EQ(rc.bottom - rc.top, 149 + 2 * win31::kDialogFrame + win31::kCaptionHeight);
    // OK at 161, 6 du, 54 x 17 du.
    EXPECT_EQ(ctl.left, 163 + 241);
    EXPECT_EQ(ctl.top, 76 + 9);
    EXPECT_EQ(ctl.right - ctl.left, 81);
    EXPECT_EQ(ctl.bottom - ctl.top, 27);
    EXPECT_EQ(desk.left, 0);
    EXPECT_EQ(desk.right, 640);
    EXPECT_EQ(desk.bottom, 480);
    // A dialog that ended during WM_INITDIALOG never appeared.
    EXPECT_FALSE(win31::appearances().back().shown);
    EXPECT_TRUE(win31::appearances().back().closed);
}

TEST_F(UserTest, MoveWindowTakesTheControlsAlong) {
    gHandler = [&](HWND hDlg, UINT m, WPARAM, LPARAM) -> BOOL {
        if (m != WM_INITDIALOG) return FALSE;
        RECT before{}, after{}, dlg{};
        GetWindowRect(GetDlgItem(hDlg, IDOK), &before);
        GetWindowRect(hDlg, &dlg);
        // Same size, moved 10 to the right and 7 up. GetWindowRect answers in screen coordinates,
        // so the button has to show exactly the same shift.
        EXPECT_TRUE(MoveWindow(hDlg, dlg.left + 10, dlg.top - 7, dlg.right - dlg.left,
                               dlg.bottom - dlg.top, FALSE));
        GetWindowRect(GetDlgItem(hDlg, IDOK), &after);
        EXPECT_EQ(after.left, before.left + 10);
        EXPECT_EQ(after.top, before.top - 7);
        EXPECT_EQ(after.right - after.left, before.right - before.left);
        EndDialog(hDlg, 0);
        return TRUE;
    };
    DialogBox(1, "Advanced", 0, TestDlgProc);
}

TEST_F(UserTest, MessageBoxesAreAnsweredAndRecorded) {
    struct Case {
        UINT style;
        win31::OperatorStep step;
        int result;
    } cases[] = {
        {MB_OK, win31::op::answer("IdentifyDevice()", IDOK), IDOK},
        {MB_OK, win31::op::escape("IdentifyDevice()"), IDOK},  // Esc on a lone OK is OK
        {MB_YESNO, win31::op::answer("IdentifyDevice()", IDNO), IDNO},
        {MB_OKCANCEL, win31::op::escape(""), IDCANCEL},
        {MB_YESNO, win31::op::enter(""), IDYES},
    };
    for (const Case& c : cases) {
        // One step per box, queued just before it opens. USER is not reset between the cases, so
        // the five records pile up in order and index 2 below is the box answered with No.
        win31::script(c.step);
        EXPECT_EQ(MessageBox(0, "Identity Request", "IdentifyDevice()", c.style), c.result);
    }
    ASSERT_EQ(win31::appearances().size(), 5u);
    const win31::Appearance& a = win31::appearances()[2];
    EXPECT_EQ(a.kind, win31::Appearance::MessageBox);
    EXPECT_EQ(a.caption, "IdentifyDevice()");
    EXPECT_EQ(a.text, "Identity Request");
    EXPECT_EQ(a.style, UINT(MB_YESNO));
    EXPECT_EQ(a.result, IDNO);
    EXPECT_EQ(a.owner, 0);
}

TEST_F(UserTest, UnansweredMessageBoxIsAnErrorUnlessAutoAnswerIsOn) {
    EXPECT_THROW(MessageBox(0, "ERROR - Driver requires Windows Version 3.1 or later !",
                            "Ostrel Serial MIDI Driver", MB_SYSTEMMODAL | MB_ICONHAND),
                 win31::OperatorError);
    win31::setAutoAnswerBoxes(true);
    // Automatic answers take the default button. 0x100 makes that the second one, so a Yes/No box
    // gives IDNO and not the first button's IDYES.
    EXPECT_EQ(MessageBox(0, "Retry?", "Box", MB_YESNO | 0x100 /* MB_DEFBUTTON2 */), IDNO);
    EXPECT_EQ(MessageBox(0, "Fine", "Box", MB_OK), IDOK);
}

TEST_F(UserTest, AppearanceHookSeesEachWindowWhileItIsOpen) {
    std::vector<std::string> seen;
    win31::setAppearanceHook([&](const win31::Appearance& a, HWND h) {
        EXPECT_TRUE(win31::isWindow(h));
        // A message box has no template, so its caption stands for it.
        seen.push_back(a.kind == win31::Appearance::Dialog ? a.templateName : a.caption);
    });
    // Opens the message box while the dialog is still up, so that the hook is called a second time
    // with both windows open.
    gHandler = [](HWND hDlg, UINT m, WPARAM w, LPARAM) -> BOOL {
        if (m == WM_COMMAND && w == IDC_STATUS_MIDDLE) {
            MessageBox(hDlg, "inner", "Inner box", MB_OK);
            EndDialog(hDlg, 0);
        }
        return FALSE;
    };
    win31::script(
        {win31::op::click("Status", IDC_STATUS_MIDDLE), win31::op::answer("Inner box", IDOK)});
    DialogBox(1, "Status", 0, TestDlgProc);
    EXPECT_EQ(seen, (std::vector<std::string>{"Status", "Inner box"}));
    // The dialog opened first and is record 0, although the message box closed before it. Its
    // description lists the controls and then the operator's actions, marked with ">".
    std::string text = win31::describe(win31::appearances()[0]);
    EXPECT_NE(text.find("Button 101 \"Middle\""), std::string::npos) << text;
    EXPECT_NE(text.find("> click 101"), std::string::npos) << text;
}

TEST_F(UserTest, BadHandlesAreRefusedQuietlyAsWindowsDoes) {
    EXPECT_FALSE(ShowWindow(0, SW_SHOW));
    EXPECT_FALSE(EnableWindow(0x7777, TRUE));
    EXPECT_EQ(GetDlgItem(0x7777, 1), 0);
    EXPECT_EQ(GetParent(0), 0);
    EXPECT_FALSE(PostMessage(0x7777, WM_COMMAND, 1, 0));
    EXPECT_EQ(SetTimer(0x7777, 1, 10, nullptr), 0u);
    // The answer for a bad window is 0, not the CB_ERR that a real combo box without a selection
    // gives.
    EXPECT_EQ(SendDlgItemMessage(0x7777, 108, CB_GETCURSEL, 0, (LPARAM)0), 0);
    // Filled with non-zero values first, so the zero found afterwards must have been written by
    // the call.
    RECT r{1, 2, 3, 4};
    GetWindowRect(0x7777, &r);
    EXPECT_EQ(r.right, 0);
}

}  // namespace
