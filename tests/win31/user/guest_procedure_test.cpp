// USER with procedures given as host callables, as the x86 engine gives the
// binary's dialog and timer procedures: the same run done once with the
// host build's function pointers through the seam and once with callables
// through win31::dialogBox / win31::setTimer must see the same messages, in
// the same order, at the same nesting and virtual time.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "sim/machine.h"
#include "tests/support/driver_resources.h"
#include "ui/DIALOG.H"
#include "win31/kernel/kernel.h"
#include "win31/user/user_guest.h"
#include "win31/user/user_host.h"

namespace {

struct Seen {
    std::string proc;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::size_t depth;  // open modal windows at the call
    std::uint64_t at;   // virtual ns
    bool operator==(const Seen& o) const {
        return proc == o.proc && message == o.message && wParam == o.wParam && lParam == o.lParam &&
               depth == o.depth && at == o.at;
    }
};

std::ostream& operator<<(std::ostream& o, const Seen& s) {
    return o << s.proc << " msg 0x" << std::hex << s.message << " w 0x" << s.wParam << " l 0x"
             << s.lParam << std::dec << " depth " << s.depth << " at " << s.at;
}

// How the run reaches USER: the seam with host pointers, or the entry
// points with callables.
struct Calls {
    std::function<int(const char* name, const std::string& which)> dialogBox;
    std::function<UINT(UINT id, UINT elapse, const std::string& which)> setTimer;
    std::function<void(const std::string&which)> makeInstance, freeInstance;
};

std::vector<Seen> gSeen;
std::function<BOOL(const std::string&, HWND, UINT, WPARAM, LPARAM)> gBody;

BOOL record(const std::string& which, HWND h, UINT m, WPARAM w, LPARAM l) {
    gSeen.push_back({which, m, w, l, win31::modalStack().size(), sim::Machine::current().now()});
    return gBody(which, h, m, w, l);
}
BOOL StatusPtr(HWND h, UINT m, WPARAM w, LPARAM l) { return record("status", h, m, w, l); }
BOOL TimerPtr(HWND h, UINT m, WPARAM w, LPARAM l) { return record("timer", h, m, w, l); }
BOOL AboutPtr(HWND h, UINT m, WPARAM w, LPARAM l) { return record("about", h, m, w, l); }

DLGPROC pointerFor(const std::string& which) {
    return which == "status" ? StatusPtr : which == "timer" ? TimerPtr : AboutPtr;
}
// What the engine would give: a callable around a guest far address.
win31::Procedure callableFor(const std::string& which) {
    std::uint32_t address = which == "status"  ? 0x00470010u
                            : which == "timer" ? 0x00470200u
                                               : 0x004F0000u;
    return win31::Procedure(
        [which](HWND h, UINT m, WPARAM w, LPARAM l) { return record(which, h, m, w, l); }, address);
}

Calls seamCalls() {
    Calls c;
    c.dialogBox = [](const char* name, const std::string& which) {
        return DialogBox(1, name, 0, pointerFor(which));
    };
    c.setTimer = [](UINT id, UINT elapse, const std::string& which) {
        return SetTimer(0, id, elapse, pointerFor(which));
    };
    c.makeInstance = [](const std::string& which) { MakeProcInstance(pointerFor(which), 1); };
    c.freeInstance = [](const std::string& which) { FreeProcInstance(pointerFor(which)); };
    return c;
}

Calls callableCalls() {
    Calls c;
    c.dialogBox = [](const char* name, const std::string& which) {
        return win31::dialogBox(1, name, 0, callableFor(which));
    };
    c.setTimer = [](UINT id, UINT elapse, const std::string& which) {
        return win31::setTimer(0, id, elapse, callableFor(which));
    };
    c.makeInstance = [](const std::string& which) {
        win31::makeProcInstance(callableFor(which), 1);
    };
    c.freeInstance = [](const std::string& which) { win31::freeProcInstance(callableFor(which)); };
    return c;
}

struct Outcome {
    int result = 0;
    std::vector<Seen> seen;
    int liveInstances = 0;
    int instancesMade = 0;
    std::vector<std::string> described;
    std::string leftButton;  // the status box's left button text as it closed
};

// The status box sets a timer with a procedure instance of its own; the
// timer's first tick opens the About box inside the timer procedure (a
// nested modal loop) and kills the timer; the operator answers About, then
// the status box's middle button ends the run.
Outcome run(const Calls& calls) {
    sim::Machine machine;
    testutil::DriverResources resources;  // instance 1
    win31::resetUser();
    gSeen.clear();
    int made0 = win31::procInstancesMade();
    UINT timer = 0;
    HWND status = 0;
    std::string left;
    gBody = [&](const std::string& which, HWND h, UINT m, WPARAM w, LPARAM) -> BOOL {
        if (which == "status") {
            if (m == WM_INITDIALOG) {
                status = h;
                calls.makeInstance("timer");
                timer = calls.setTimer(1, 250, "timer");
                return TRUE;
            }
            if (m == WM_COMMAND && w == IDC_STATUS_MIDDLE) {
                if (timer) KillTimer(0, timer);
                calls.freeInstance("timer");
                left = win31::windowText(GetDlgItem(h, IDC_STATUS_LEFT));
                EndDialog(h, 7);
                return TRUE;
            }
            return FALSE;
        }
        if (which == "timer" && m == WM_TIMER) {
            KillTimer(0, timer);
            timer = 0;
            SetWindowText(GetDlgItem(status, IDC_STATUS_TEXT), "tick");
            calls.makeInstance("about");
            int r = calls.dialogBox("ABOUT", "about");
            calls.freeInstance("about");
            SetWindowText(GetDlgItem(status, IDC_STATUS_LEFT), r == IDOK ? "about ok" : "about ?");
            return TRUE;
        }
        if (which == "about" && m == WM_COMMAND) {
            EndDialog(h, int(w));
            return TRUE;
        }
        return which == "about" && m == WM_INITDIALOG;
    };
    win31::script({win31::op::wait("STATUS", 400), win31::op::click("ABOUT", IDOK),
                   win31::op::repaint("STATUS"), win31::op::click("STATUS", IDC_STATUS_MIDDLE)});
    Outcome o;
    calls.makeInstance("status");
    o.result = calls.dialogBox("STATUS", "status");
    calls.freeInstance("status");
    o.seen = gSeen;
    o.leftButton = left;
    o.liveInstances = win31::liveProcInstances();
    o.instancesMade = win31::procInstancesMade() - made0;
    for (const win31::Appearance& a : win31::appearances())
        o.described.push_back(win31::describe(a));
    EXPECT_EQ(win31::pendingSteps(), 0u);
    gBody = nullptr;
    win31::resetUser();
    return o;
}

TEST(GuestProcedure, CallablesSeeWhatHostPointersSee) {
    Outcome seam = run(seamCalls());
    Outcome guest = run(callableCalls());

    // The run did what it was written to do: the nested box inside the
    // timer procedure, answered two modal windows deep, then the status
    // box's end.
    EXPECT_EQ(seam.result, 7);
    bool nested = false;
    for (const Seen& s : seam.seen)
        if (s.proc == "about" && s.message == WM_COMMAND) nested = s.depth == 2;
    EXPECT_TRUE(nested);
    ASSERT_EQ(seam.described.size(), 2u);
    EXPECT_EQ(seam.leftButton, "about ok");

    EXPECT_EQ(guest.result, seam.result);
    EXPECT_EQ(guest.seen, seam.seen);
    EXPECT_EQ(guest.described, seam.described);
    EXPECT_EQ(guest.leftButton, seam.leftButton);
    EXPECT_EQ(guest.liveInstances, 0);
    EXPECT_EQ(guest.instancesMade, seam.instancesMade);
}

TEST(GuestProcedure, InstancesAreCountedByFarAddress) {
    sim::Machine machine;
    win31::resetUser();
    int live0 = win31::liveProcInstances();
    auto nothing = [](HWND, UINT, WPARAM, LPARAM) -> BOOL { return FALSE; };
    win31::Procedure a(nothing, 0x00470010u), sameAsA(nothing, 0x00470010u),
        b(nothing, 0x00470020u);
    EXPECT_TRUE(a.sameAs(sameAsA));
    EXPECT_FALSE(a.sameAs(b));
    win31::Procedure made = win31::makeProcInstance(a, 1);
    EXPECT_TRUE(made.sameAs(a));
    win31::makeProcInstance(b, 1);
    EXPECT_EQ(win31::liveProcInstances(), live0 + 2);
    win31::freeProcInstance(sameAsA);  // another callable for the same address frees a's instance
    win31::freeProcInstance(b);
    EXPECT_EQ(win31::liveProcInstances(), live0);
    // A second free, and a free of an address never made, stop the run as
    // for the host build's pointers.
    EXPECT_THROW(win31::freeProcInstance(a), sim::Fault);
    EXPECT_THROW(win31::freeProcInstance(win31::Procedure(nothing, 0x12345678u)), sim::Fault);
    // No procedure is none: MakeProcInstance of it gives none and counts nothing.
    EXPECT_FALSE(win31::makeProcInstance(win31::Procedure(), 1));
    EXPECT_FALSE(win31::Procedure(win31::Procedure::Callable(), 0x00470010u));
    EXPECT_EQ(win31::liveProcInstances(), live0);
}

TEST(GuestProcedure, EntryPointsRefuseAsTheSeamDoes) {
    sim::Machine machine;
    testutil::DriverResources resources;  // instance 1
    win31::resetUser();
    int calls = 0;
    win31::Procedure p([&](HWND, UINT, WPARAM, LPARAM) -> BOOL { return ++calls, FALSE; },
                       0x00470010u);
    EXPECT_EQ(win31::dialogBox(1, "NoSuchDialog", 0, p), -1);
    EXPECT_EQ(win31::dialogBox(1, "STATUS", 0x7777, p), -1);  // not a window
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(win31::setTimer(0x7777, 1, 100, p), 0u);
    UINT id = win31::setTimer(0, 1, 100, p);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(win31::killTimer(0, id));
    EXPECT_FALSE(win31::killTimer(0, id));
    win31::resetUser();
}

}  // namespace
