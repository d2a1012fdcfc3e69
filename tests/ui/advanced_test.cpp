// The advanced dialog: its working copy, the custom port check box, every
// scroll bar's wrap and clamp, the persistence measurement and Cancel.
#include <gtest/gtest.h>

#include <map>

#include "core/settings.h"
#include "tests/link/negotiate_fixture.h"
#include "tests/support/appearances.h"

namespace {

// Runs the advanced dialog modally with operator steps queued in advance, then compares three
// views of it: the controls as it opened, the controls when OK or Cancel arrived, and what ended
// up in the global pendingSettings. The opening view comes from the recorded appearances. The
// closing view comes from a dialog procedure that copies the controls into atEnd and then hands
// the message to the driver's own. Since pendingSettings and atEnd outlive a dialog, they have to
// be set again before a run that depends on them.
const char kAdvanced[] = "Advanced";

// What the dialog showed when OK or Cancel reached it.
struct Seen {
    // Filled only when a closing command arrives. Reading an id that was not recorded yields an
    // empty string, so a text check fails if the dialog ended some other way.
    std::map<int, std::string> text;
    std::map<int, bool> enabled;
    // Stays -1 until recorded, which tells "never seen" apart from the check states 0 and 1.
    int custom = -1;
};
// At file scope because the dialog procedure is a plain callback with no place for a pointer to
// the fixture.
Seen atEnd;

// The controls are read before the message is passed on, because handling OK or Cancel may close
// the dialog and take them away. The driver's return value goes back unchanged, so the recorder
// does not alter how the dialog behaves.
BOOL RecordingAdvancedProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && (wParam == IDOK || wParam == IDCANCEL)) {
        for (int id : {IDC_ADV_BASE, IDC_ADV_IRQ, IDC_ADV_PERSISTENCE, IDC_ADV_RATE, IDC_ADV_LIMIT,
                       IDC_ADV_BASE_SCROLL, IDC_ADV_IRQ_SCROLL, IDC_ADV_PERSIST_SCROLL,
                       IDC_ADV_LIMIT_SCROLL, IDC_ADV_RECOMMENDED}) {
            HWND c = GetDlgItem(hDlg, id);
            atEnd.text[id] = win31::windowText(c);
            atEnd.enabled[id] = win31::isEnabled(c);
        }
        atEnd.custom = win31::buttonCheck(hDlg, IDC_ADV_CUSTOM);
    }
    return AdvancedDlgProc(hDlg, message, wParam, lParam);
}

class AdvancedTest : public linktest::LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        setup = win31::createWindow("Setup", RECT{120, 90, 500, 330});
        // In order: limit, COM port, IRQ, base, warnings, persistence. IRQ 4 and 3F8h are COM1's
        // own values, so the dialog opens with the custom box clear and the port controls
        // disabled.
        pendingSettings = DriverSettings{NO_SPEED_LIMIT, 1, 4, 0x3F8, 1, 300};
        atEnd = Seen();
    }
    // Runs the dialog with the operator's steps followed by OK.
    void run(std::initializer_list<win31::OperatorStep> steps, int end = IDOK) {
        // DialogBox does not return until the dialog ends, so the steps and the closing click have
        // to be queued first, in the order they are to happen.
        for (const win31::OperatorStep& s : steps) win31::script(s);
        win31::script(win31::op::click(kAdvanced, end));
        EXPECT_EQ(DialogBox(gState.hInstance, kAdvanced, setup, (FARPROC)RecordingAdvancedProc), 0);
        // A step left over means the dialog closed early or did not take it, and it would
        // otherwise be played into the next dialog.
        EXPECT_EQ(win31::pendingSteps(), 0u);
    }
    // The snapshot holds the controls as the dialog opened. What the scripted steps did to them
    // shows in atEnd, not here.
    const win31::Appearance& opened() {
        return testutil::appearance(kAdvanced, "the advanced dialog");
    }
    const win31::ControlSnapshot& control(int id) { return testutil::control(opened(), id); }
    HWND setup = 0;
};

using win31::op::scrollDown;
using win31::op::scrollUp;

// One scroll bar trial: the settings to open with, the arrows to press, and the same result seen
// twice, as text in the edit field and as a number in the settings after OK.
struct ScrollCase {
    const char* name;
    DriverSettings pending;  // limit, com, irq, base, warnings, persistence
    std::vector<win31::OperatorStep> steps;
    int field;  // the edit field that shows the value
    std::string text;
    // A pointer to member lets one loop check the base, IRQ, persistence or limit without a branch
    // for each.
    WORD DriverSettings::*member;
    WORD value;
};

// The limit's numbers do not follow the speeds: 16 is 28.8k, 18 is 38.4k, 17 is 57.6k and 19 is
// 115.2k. The arrows move along the speeds, so two steps up from 18 go to 17 and then 19. With no
// limit set, they behave as if the bar stood at 28.8k: up gives 18 and down stays at 16.
TEST_F(AdvancedTest, EveryScrollBarWrapsOrClampsAsItShould) {
    // A custom IRQ/address enables the port controls.
    const DriverSettings custom{18, 1, 5, 0x3F8, 1, 300};
    // Takes the settings by value, so the shared base set is never altered. Calls can be nested to
    // change two fields, as the IRQ 13 case does to move to COM2.
    auto with = [](DriverSettings s, WORD DriverSettings::*m, WORD v) {
        s.*m = v;
        return s;
    };
    // The base moves by 8: 2F8h goes to 300h, and 208h goes down to 200h and then round to 3F8h.
    // An IRQ the bar does not offer, 6 or 13, has no neighbour to step to and becomes the port's
    // default, 4 on COM1 and 3 on COM2. Shift makes a persistence step 10 instead of 1: 24995 + 10
    // would be 25005 and is held at 25000, 5 - 10 is held at 0, and 300 + 10 + 1 - 10 gives 301.
    const ScrollCase cases[] = {
        {"base 3F8h up wraps to 200h",
         custom,
         {scrollUp(kAdvanced, IDC_ADV_BASE_SCROLL)},
         IDC_ADV_BASE,
         " 200h",
         &DriverSettings::portBase,
         0x200},
        {"base 200h down wraps to 3F8h",
         with(custom, &DriverSettings::portBase, 0x200),
         {scrollDown(kAdvanced, IDC_ADV_BASE_SCROLL)},
         IDC_ADV_BASE,
         " 3F8h",
         &DriverSettings::portBase,
         0x3F8},
        {"base 2F8h up",
         with(custom, &DriverSettings::portBase, 0x2F8),
         {scrollUp(kAdvanced, IDC_ADV_BASE_SCROLL)},
         IDC_ADV_BASE,
         " 300h",
         &DriverSettings::portBase,
         0x300},
        {"base 208h down twice",
         with(custom, &DriverSettings::portBase, 0x208),
         {scrollDown(kAdvanced, IDC_ADV_BASE_SCROLL), scrollDown(kAdvanced, IDC_ADV_BASE_SCROLL)},
         IDC_ADV_BASE,
         " 3F8h",
         &DriverSettings::portBase,
         0x3F8},
        {"base padded to three digits",
         with(custom, &DriverSettings::portBase, 0x88),
         {scrollUp(kAdvanced, IDC_ADV_BASE_SCROLL)},
         IDC_ADV_BASE,
         "  90h",
         &DriverSettings::portBase,
         0x90},
        {"IRQ 15 up wraps to 2/9",
         with(custom, &DriverSettings::irq, 15),
         {scrollUp(kAdvanced, IDC_ADV_IRQ_SCROLL)},
         IDC_ADV_IRQ,
         " 2/9",
         &DriverSettings::irq,
         2},
        {"IRQ 2 down wraps to 15",
         with(custom, &DriverSettings::irq, 2),
         {scrollDown(kAdvanced, IDC_ADV_IRQ_SCROLL)},
         IDC_ADV_IRQ,
         " 15",
         &DriverSettings::irq,
         15},
        {"IRQ 7 down skips 6",
         with(custom, &DriverSettings::irq, 7),
         {scrollDown(kAdvanced, IDC_ADV_IRQ_SCROLL)},
         IDC_ADV_IRQ,
         " 5",
         &DriverSettings::irq,
         5},
        {"IRQ 5 up skips 6",
         custom,
         {scrollUp(kAdvanced, IDC_ADV_IRQ_SCROLL)},
         IDC_ADV_IRQ,
         " 7",
         &DriverSettings::irq,
         7},
        {"IRQ 9 up",
         with(custom, &DriverSettings::irq, 9),
         {scrollUp(kAdvanced, IDC_ADV_IRQ_SCROLL)},
         IDC_ADV_IRQ,
         " 10",
         &DriverSettings::irq,
         10},
        {"IRQ 12 up skips 13",
         with(custom, &DriverSettings::irq, 12),
         {scrollUp(kAdvanced, IDC_ADV_IRQ_SCROLL)},
         IDC_ADV_IRQ,
         " 14",
         &DriverSettings::irq,
         14},
        {"IRQ 6 up goes to the port's default",
         with(custom, &DriverSettings::irq, 6),
         {scrollUp(kAdvanced, IDC_ADV_IRQ_SCROLL)},
         IDC_ADV_IRQ,
         " 4",
         &DriverSettings::irq,
         4},
        {"IRQ 13 down goes to the port's default",
         with(with(custom, &DriverSettings::irq, 13), &DriverSettings::comPort, 2),
         {scrollDown(kAdvanced, IDC_ADV_IRQ_SCROLL)},
         IDC_ADV_IRQ,
         " 3",
         &DriverSettings::irq,
         3},
        {"persistence 0 down stays 0",
         with(custom, &DriverSettings::persistence, 0),
         {scrollDown(kAdvanced, IDC_ADV_PERSIST_SCROLL)},
         IDC_ADV_PERSISTENCE,
         " 0",
         &DriverSettings::persistence,
         0},
        {"persistence 5 shift-down clamps at 0",
         with(custom, &DriverSettings::persistence, 5),
         {scrollDown(kAdvanced, IDC_ADV_PERSIST_SCROLL, true)},
         IDC_ADV_PERSISTENCE,
         " 0",
         &DriverSettings::persistence,
         0},
        {"persistence 24995 shift-up clamps at 25000",
         with(custom, &DriverSettings::persistence, 24995),
         {scrollUp(kAdvanced, IDC_ADV_PERSIST_SCROLL, true)},
         IDC_ADV_PERSISTENCE,
         " 25000",
         &DriverSettings::persistence,
         25000},
        {"persistence 25000 up stays",
         with(custom, &DriverSettings::persistence, 25000),
         {scrollUp(kAdvanced, IDC_ADV_PERSIST_SCROLL)},
         IDC_ADV_PERSISTENCE,
         " 25000",
         &DriverSettings::persistence,
         25000},
        {"persistence steps of 1 and 10",
         custom,
         {scrollUp(kAdvanced, IDC_ADV_PERSIST_SCROLL, true),
          scrollUp(kAdvanced, IDC_ADV_PERSIST_SCROLL),
          scrollDown(kAdvanced, IDC_ADV_PERSIST_SCROLL, true)},
         IDC_ADV_PERSISTENCE,
         " 301",
         &DriverSettings::persistence,
         301},
        {"no limit up is 38.4k",
         with(custom, &DriverSettings::speedLimit, NO_SPEED_LIMIT),
         {scrollUp(kAdvanced, IDC_ADV_LIMIT_SCROLL)},
         IDC_ADV_LIMIT,
         "38.4k",
         &DriverSettings::speedLimit,
         18},
        {"no limit down is 28.8k",
         with(custom, &DriverSettings::speedLimit, NO_SPEED_LIMIT),
         {scrollDown(kAdvanced, IDC_ADV_LIMIT_SCROLL)},
         IDC_ADV_LIMIT,
         "28.8k",
         &DriverSettings::speedLimit,
         16},
        {"115.2k up stays",
         with(custom, &DriverSettings::speedLimit, 19),
         {scrollUp(kAdvanced, IDC_ADV_LIMIT_SCROLL)},
         IDC_ADV_LIMIT,
         "115.2k",
         &DriverSettings::speedLimit,
         19},
        {"28.8k down stays",
         with(custom, &DriverSettings::speedLimit, 16),
         {scrollDown(kAdvanced, IDC_ADV_LIMIT_SCROLL)},
         IDC_ADV_LIMIT,
         "28.8k",
         &DriverSettings::speedLimit,
         16},
        {"38.4k up twice by position, not by index",
         custom,
         {scrollUp(kAdvanced, IDC_ADV_LIMIT_SCROLL), scrollUp(kAdvanced, IDC_ADV_LIMIT_SCROLL)},
         IDC_ADV_LIMIT,
         "115.2k",
         &DriverSettings::speedLimit,
         19},
    };
    for (const ScrollCase& c : cases) {
        SCOPED_TRACE(c.name);
        // OK in the previous case wrote its result here, so the start values have to be put back
        // each time.
        pendingSettings = c.pending;
        win31::clearAppearances();
        for (const win31::OperatorStep& s : c.steps) win31::script(s);
        win31::script(win31::op::click(kAdvanced, IDOK));
        // Cleared so that texts from the previous case cannot satisfy this one.
        atEnd = Seen();
        EXPECT_EQ(DialogBox(gState.hInstance, kAdvanced, setup, (FARPROC)RecordingAdvancedProc), 0);
        EXPECT_EQ(atEnd.text[c.field], c.text);
        // The text was taken before OK was handled and this value after it, so a value shown
        // correctly but not stored still fails.
        EXPECT_EQ(pendingSettings.*c.member, c.value);
    }
}

TEST_F(AdvancedTest, OpensWithThePendingValuesAndTheLiveRate) {
    // Rate 17 is 57.6k. The live rate is set apart from the limit, which stays unset and reads
    // "Unknown".
    gState.linkSpeed = 17;
    run({});
    EXPECT_EQ(control(IDC_ADV_BASE).text, " 3F8h");
    EXPECT_EQ(control(IDC_ADV_IRQ).text, " 4");
    EXPECT_EQ(control(IDC_ADV_PERSISTENCE).text, " 300");
    EXPECT_EQ(control(IDC_ADV_RATE).text, "Current Link Baud Rate: 57.6k");
    EXPECT_EQ(control(IDC_ADV_LIMIT).text, "Unknown");
    // The port's own IRQ and address: no custom values, port controls off.
    EXPECT_EQ(control(IDC_ADV_CUSTOM).checked, 0);
    for (int id : {IDC_ADV_BASE, IDC_ADV_BASE_SCROLL, IDC_ADV_IRQ, IDC_ADV_IRQ_SCROLL})
        EXPECT_FALSE(control(id).enabled) << id;
    for (int id : {IDC_ADV_PERSISTENCE, IDC_ADV_PERSIST_SCROLL, IDC_ADV_RECOMMENDED, IDC_ADV_LIMIT,
                   IDC_ADV_LIMIT_SCROLL})
        EXPECT_TRUE(control(id).enabled) << id;
    // The limit field shows a word rather than a speed here, and OK must not turn that into a real
    // limit.
    EXPECT_EQ(pendingSettings.speedLimit, NO_SPEED_LIMIT) << "OK without a change changes nothing";
    EXPECT_EQ(pendingSettings.portBase, 0x3F8);
}

TEST_F(AdvancedTest, ADifferentIrqOrBaseOpensAsCustom) {
    // One value at a time differs from COM1's pair of IRQ 4 and 3F8h, so either difference alone
    // has to tick the box.
    for (auto [irq, base] : {std::pair<WORD, WORD>{5, 0x3F8}, {4, 0x2E8}}) {
        pendingSettings.irq = irq;
        pendingSettings.portBase = base;
        // Drops the first round's snapshot, so control() looks at the dialog of this round.
        win31::clearAppearances();
        run({});
        EXPECT_EQ(control(IDC_ADV_CUSTOM).checked, 1);
        for (int id : {IDC_ADV_BASE, IDC_ADV_BASE_SCROLL, IDC_ADV_IRQ, IDC_ADV_IRQ_SCROLL})
            EXPECT_TRUE(control(id).enabled) << id;
    }
}

TEST_F(AdvancedTest, TurningCustomOffGoesBackToThePortsDefaultsAndOnKeepsThem) {
    // On COM2 the defaults are IRQ 3 and 2F8h, so 5 and 2E8h both count as custom and the box
    // opens ticked. A single toggle therefore turns it off.
    pendingSettings.comPort = 2;
    pendingSettings.irq = 5;
    pendingSettings.portBase = 0x2E8;
    run({win31::op::toggle(kAdvanced, IDC_ADV_CUSTOM)});
    EXPECT_EQ(atEnd.custom, 0);
    EXPECT_EQ(atEnd.text[IDC_ADV_IRQ], " 3");
    EXPECT_EQ(atEnd.text[IDC_ADV_BASE], " 2F8h");
    EXPECT_FALSE(atEnd.enabled[IDC_ADV_IRQ_SCROLL]);
    EXPECT_EQ(pendingSettings.irq, 3);
    EXPECT_EQ(pendingSettings.portBase, 0x2F8);

    // The first run stored the defaults, so the custom pair is set again before the second one.
    pendingSettings.irq = 5;
    pendingSettings.portBase = 0x2E8;
    run({win31::op::toggle(kAdvanced, IDC_ADV_CUSTOM),
         win31::op::toggle(kAdvanced, IDC_ADV_CUSTOM)});
    // The box is ticked although both values now equal the defaults: while the dialog is open it
    // follows the operator, not the comparison made on opening.
    EXPECT_EQ(atEnd.custom, 1);
    EXPECT_TRUE(atEnd.enabled[IDC_ADV_IRQ_SCROLL]);
    EXPECT_EQ(pendingSettings.irq, 3) << "the defaults stay when custom goes on again";
    EXPECT_EQ(pendingSettings.portBase, 0x2F8);
}

TEST_F(AdvancedTest, UnmeasuredPersistenceShowsNotAvailable) {
    // 0xFFFF marks a persistence that has not been measured. It must survive OK as it is, although
    // the field shows text instead of a number.
    pendingSettings.persistence = 0xFFFF;
    run({});
    EXPECT_EQ(control(IDC_ADV_PERSISTENCE).text, " n/a");
    EXPECT_FALSE(control(IDC_ADV_PERSISTENCE).enabled);
    EXPECT_FALSE(control(IDC_ADV_PERSIST_SCROLL).enabled);
    EXPECT_FALSE(control(IDC_ADV_RECOMMENDED).enabled);
    EXPECT_EQ(pendingSettings.persistence, 0xFFFF);
}

TEST_F(AdvancedTest, ModelOneHasNoSpeedLimit) {
    gState.model = 1;
    run({});
    EXPECT_FALSE(control(IDC_ADV_LIMIT).enabled);
    EXPECT_FALSE(control(IDC_ADV_LIMIT_SCROLL).enabled);
}

TEST_F(AdvancedTest, RecommendedValueIsMeasuredAndCancelDiscardsEverything) {
    // Without a FIFO the measurement busy-polls for a while.
    gState.fifoPresent = 0;
    const DriverSettings before = pendingSettings;
    sim::Time t0 = pc->now();
    // Changes two values in the dialog's working copy before Cancel: the persistence by measuring
    // and the limit by an arrow.
    run({win31::op::click(kAdvanced, IDC_ADV_RECOMMENDED),
         scrollDown(kAdvanced, IDC_ADV_LIMIT_SCROLL)},
        IDCANCEL);
    // This is simulated time, so the bound does not depend on how fast the host runs.
    EXPECT_GT(pc->now() - t0, 100 * sim::kMillisecond);
    // The measured number is not fixed here, only that it replaced the 300 the dialog opened with.
    EXPECT_NE(atEnd.text[IDC_ADV_PERSISTENCE], " 300") << "the measured value was shown";
    EXPECT_EQ(pendingSettings.persistence, before.persistence);
    EXPECT_EQ(pendingSettings.speedLimit, before.speedLimit);
    EXPECT_EQ(pendingSettings.irq, before.irq);
    EXPECT_EQ(pendingSettings.portBase, before.portBase);

    // With a FIFO the recommendation is 0 at once, and OK keeps it.
    gState.fifoPresent = 1;
    t0 = pc->now();
    // Cancel left the pending persistence at 300, so the 0 seen next can only come from this
    // click.
    run({win31::op::click(kAdvanced, IDC_ADV_RECOMMENDED)});
    EXPECT_LT(pc->now() - t0, 10 * sim::kMillisecond);
    EXPECT_EQ(atEnd.text[IDC_ADV_PERSISTENCE], " 0");
    EXPECT_EQ(pendingSettings.persistence, 0);
    EXPECT_EQ(pendingSettings.comPort, 1) << "the port and warnings are the setup dialog's";
    EXPECT_EQ(pendingSettings.warnings, 1);
}

// The persistence arrows on values above 32767, which can come from the
// "pers" key: the clamps compare the value as a signed 16-bit number, so such
// a value counts as negative.  The lower arrow takes it to 0; the upper
// arrow does not clamp it to 25000 but steps it on.
class AdvancedPersistenceTest : public linktest::LinkFixture {};

// As signed numbers 40000 is -25536. One up gives -25535, which is not above 25000, so 40001 is
// kept; one down is below 0 and becomes 0. 32767 + 1 turns into -32768 and passes the upper clamp
// the same way. 25001 + 1 is still positive and too large, so it is held at 25000.
TEST_F(AdvancedPersistenceTest, ClampsCompareTheValueAsSigned) {
    struct Case {
        const char* name;
        WORD start;
        bool up;
        bool shift;
        WORD expected;
    } cases[] = {
        {"40000 up steps on", 40000, true, false, 40001},
        {"40000 down goes to 0", 40000, false, false, 0},
        {"32767 up passes into the negative half", 32767, true, false, 32768},
        {"32769 down goes to 0", 32769, false, false, 0},
        {"25001 up clamps back to 25000", 25001, true, false, 25000},
        {"25010 shift-down is below the clamp", 25010, false, true, 25000},
    };
    HWND setup = win31::createWindow("Setup", RECT{120, 90, 500, 330});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pendingSettings = DriverSettings{NO_SPEED_LIMIT, 1, 4, 0x3F8, 1, c.start};
        win31::script(c.up ? win31::op::scrollUp(kAdvanced, IDC_ADV_PERSIST_SCROLL, c.shift)
                           : win31::op::scrollDown(kAdvanced, IDC_ADV_PERSIST_SCROLL, c.shift));
        win31::script(win31::op::click(kAdvanced, IDOK));
        // The driver's procedure runs without the recorder, since only the stored value matters
        // here.
        EXPECT_EQ(DialogBox(gState.hInstance, kAdvanced, setup, (FARPROC)AdvancedDlgProc), 0);
        EXPECT_EQ(win31::pendingSteps(), 0u);
        EXPECT_EQ(pendingSettings.persistence, c.expected);
    }
    win31::destroyWindow(setup);
}

}  // namespace
