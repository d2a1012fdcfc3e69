// The setup dialog through the Drivers applet's Setup: the port list, the
// status line, the OK sequence with its writes and the restart rule, Cancel,
// and the doors to the advanced dialog and the about box.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/state.h"
#include "tests/core/entry_fixture.h"
#include "ui/ui.h"

namespace {

using entrytest::KeyWrite;
using entrytest::StackFixture;
using win31::op::click;

// Runs the driver's setup dialog the way the Drivers applet does: SYSTEM.INI is written, the
// driver is booted on it, and Setup is run with queued operator steps that may lead on to the
// advanced dialog and the about box. The results are read from the recorded key writes, the
// applet's restart answer, the snapshots of the dialogs as they opened and the Identity Requests
// the PC sent. The driver's own state, gState, is examined only when testutil::hostBuild() holds.
const char kConfig[] = "Config";
const char kAdvanced[] = "Advanced";
const char kAbout[] = "About";

// The driver's section comes last, so the text passed in lands in it and may hold as many keys as
// a case needs.
std::string ini(const std::string& section) {
    return "[boot]\nshell=progman.exe\n\n[drivers]\nmidi=kelmid.drv\n\n[kelmid.drv]\n" + section;
}
// The usual starting point: COM2 with its default IRQ and base, shown by the empty int and port,
// and a limit of 13h, which is 19 or 115.2k.
const char kCom2[] = "com=2\nlimit=13h\nint=\nport=\npers=0\nwarn=0\n";

class SetupTest : public StackFixture {
protected:
    // Boots the driver on `section` and runs the applet's Setup with the
    // operator's steps.
    win31::AppletResult setup(const std::string& sectionText,
                              std::initializer_list<win31::OperatorStep> steps) {
        // The file has to be in place before the boot, which brings the driver up on these
        // settings.
        writeSystemIni(ini(sectionText));
        EXPECT_TRUE(dm->boot(driver()));
        // Recording starts after the boot, so writes holds only what Setup itself wrote.
        recordKeyWrites();
        // Queued before Setup starts, because the call below returns only when the dialog has
        // closed.
        for (const win31::OperatorStep& s : steps) win31::script(s);
        win31::AppletResult r = dm->setup(driver(), applet);
        EXPECT_TRUE(r.configured);
        EXPECT_EQ(win31::pendingSteps(), 0u);
        return r;
    }
    // Throws when there is no snapshot, so the test ends with a clear message instead of following
    // a null pointer. The controls are as they were on opening, not as the steps left them.
    const win31::Appearance& config() {
        const win31::Appearance* a = find(kConfig);
        if (!a) throw std::runtime_error("the setup dialog never appeared");
        return *a;
    }
    // Callers pass a temporary, so the pointer given to build is good only for the length of this
    // call.
    void withSynth(const sim::SynthConfig& s, const sim::PcConfig& pcConfig = sim::PcConfig()) {
        build(pcConfig, 2, &s);
    }
};

TEST_F(SetupTest, OnlyTheSpeedLimitChangedAppliesAtOnceAndRenegotiates) {
    withSynth(sim::SynthConfig::model(2));
    // One arrow down from 13h goes to 11h, not 12h: by speed, 115.2k is followed by 57.6k, which
    // is number 17.
    win31::AppletResult r = setup(kCom2, {click(kConfig, IDC_CFG_ADVANCED),
                                          win31::op::scrollDown(kAdvanced, IDC_ADV_LIMIT_SCROLL),
                                          click(kAdvanced, IDOK), click(kConfig, IDOK)});
    EXPECT_EQ(r.configure, 0);
    EXPECT_FALSE(r.restartNeeded);
    EXPECT_EQ(control(config(), IDC_CFG_STATUS).text, "Ostrel Tolva2 detected.");
    EXPECT_EQ(control(*find(kAdvanced), IDC_ADV_RATE).text, "Current Link Baud Rate: 115.2k");
    // The six keys in their order; only the limit's text changes.
    EXPECT_EQ(writes, (std::vector<KeyWrite>{{"limit", "11h"}}));
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.speedLimit, 17);
    }
    // Once when the dialog opened, once after OK: two Identity Requests each.
    EXPECT_EQ(identityRequestsFromPc(), 4u);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.linkSpeed, 17);
    }
    // Seen from the synth's side: the new rate was really agreed on, not just noted by the driver.
    EXPECT_EQ(synth->rate(), 17);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.portHeld, 0) << "no device is open: the port goes back";
    }
}

TEST_F(SetupTest, ThePortChangedAsksForARestartWithoutRenegotiating) {
    withSynth(sim::SynthConfig::model(2));
    win31::AppletResult r =
        setup(kCom2, {win31::op::selectText(kConfig, IDC_CFG_PORT, " COM1"), click(kConfig, IDOK)});
    EXPECT_EQ(r.configure, DRVCNF_RESTART);
    EXPECT_TRUE(r.restartNeeded);
    EXPECT_EQ(writes, (std::vector<KeyWrite>{{"com", "1"}}));
    EXPECT_EQ(identityRequestsFromPc(), 2u) << "only the negotiation of the opening";
    if (testutil::hostBuild()) {
        // The file already says COM1, but the running driver stays on COM2 and its base 2F8h.
        EXPECT_EQ(gState.comPort, 2) << "the new port waits for the restart";
        EXPECT_EQ(gState.portBase, 0x2F8);
    }
}

TEST_F(SetupTest, OkWritesTheSixKeysInOrderWithTheirFormats) {
    withSynth(sim::SynthConfig::model(2));
    // Warnings on, a custom IRQ and base on COM1, limit 28.8k, persistence
    // one up: every key changes, so every write shows.
    win31::AppletResult r =
        setup("com=2\nlimit=13h\nint=\nport=\npers=0\nwarn=0\n",
              {win31::op::selectText(kConfig, IDC_CFG_PORT, " COM1"),
               click(kConfig, IDC_CFG_WARNINGS), click(kConfig, IDC_CFG_ADVANCED),
               click(kAdvanced, IDC_ADV_CUSTOM), win31::op::scrollUp(kAdvanced, IDC_ADV_IRQ_SCROLL),
               win31::op::scrollDown(kAdvanced, IDC_ADV_BASE_SCROLL),
               win31::op::scrollDown(kAdvanced, IDC_ADV_LIMIT_SCROLL),
               win31::op::scrollDown(kAdvanced, IDC_ADV_LIMIT_SCROLL),
               win31::op::scrollDown(kAdvanced, IDC_ADV_LIMIT_SCROLL),
               win31::op::scrollUp(kAdvanced, IDC_ADV_PERSIST_SCROLL), click(kAdvanced, IDOK),
               click(kConfig, IDOK)});
    // The new port, IRQ and base need the restart, even though the other three values take effect
    // at once.
    EXPECT_EQ(r.configure, DRVCNF_RESTART);
    // Comparing whole vectors checks the order as well as the text. Choosing COM1 gives IRQ 4 and
    // 3F8h, so one step makes them 5 and 3F0h. Three steps down take the limit from 13h through
    // 11h and 12h to 10h. The limit and port are written in hex with an h, the others in decimal.
    EXPECT_EQ(writes, (std::vector<KeyWrite>{{"limit", "10h"},
                                             {"com", "1"},
                                             {"int", "5"},
                                             {"port", "3F0h"},
                                             {"pers", "1"},
                                             {"warn", "1"}}));
    // What can be applied at once is.
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.speedLimit, 16);
        EXPECT_EQ(gState.warnings, 1);
        EXPECT_EQ(gState.persistence, 1);
    }
}

TEST_F(SetupTest, TheDefaultIrqAndBaseAreWrittenAsEmpty) {
    withSynth(sim::SynthConfig::model(2));
    // IRQ 5 and 2E8h are not COM1's own values, so the custom box opens ticked and the click
    // clears it, which brings back 4 and 3F8h.
    setup("com=1\nlimit=13h\nint=5\nport=2E8h\npers=0\nwarn=0\n",
          {click(kConfig, IDC_CFG_ADVANCED), click(kAdvanced, IDC_ADV_CUSTOM),
           click(kAdvanced, IDOK), click(kConfig, IDOK)});
    // Empty rather than "4" and "3F8h", so the file keeps saying "the port's default". The four
    // keys that did not change are not written.
    EXPECT_EQ(writes, (std::vector<KeyWrite>{{"int", ""}, {"port", ""}}));
}

TEST_F(SetupTest, ChoosingAnotherPortDiscardsCustomValues) {
    withSynth(sim::SynthConfig::model(2));
    // The advanced dialog is opened only to look at the values and is left with Cancel, so the
    // custom pair must already have been dropped when COM2 was chosen.
    setup("com=1\nlimit=13h\nint=5\nport=2E8h\npers=0\nwarn=0\n",
          {win31::op::selectText(kConfig, IDC_CFG_PORT, " COM2"), click(kConfig, IDC_CFG_ADVANCED),
           click(kAdvanced, IDCANCEL), click(kConfig, IDOK)});
    const win31::Appearance* adv = find(kAdvanced);
    ASSERT_NE(adv, nullptr);
    EXPECT_EQ(control(*adv, IDC_ADV_IRQ).text, " 3");
    EXPECT_EQ(control(*adv, IDC_ADV_BASE).text, " 2F8h");
    EXPECT_EQ(control(*adv, IDC_ADV_CUSTOM).checked, 0);
    // The int and port keys held custom values in the file, so they have to be emptied along with
    // the change of com.
    EXPECT_EQ(writes, (std::vector<KeyWrite>{{"com", "2"}, {"int", ""}, {"port", ""}}));
}

TEST_F(SetupTest, CancelWritesNothingAndChangesNothing) {
    withSynth(sim::SynthConfig::model(2));
    // The steps of setup() are written out here because the file's text has to be saved between
    // the boot and the dialog.
    writeSystemIni(ini(kCom2));
    ASSERT_TRUE(dm->boot(driver()));
    // Taken after the boot, so anything the boot may write does not count as a change by the
    // dialog.
    const std::string before = systemIni();
    // The advanced dialog is closed with OK, so the new limit reaches the pending settings. The
    // setup dialog's Cancel still has to drop it.
    win31::script({win31::op::selectText(kConfig, IDC_CFG_PORT, " COM1"),
                   click(kConfig, IDC_CFG_WARNINGS), click(kConfig, IDC_CFG_ADVANCED),
                   win31::op::scrollDown(kAdvanced, IDC_ADV_LIMIT_SCROLL), click(kAdvanced, IDOK),
                   click(kConfig, IDCANCEL)});
    win31::AppletResult r = dm->setup(driver(), applet);
    EXPECT_EQ(r.configure, 0);
    EXPECT_EQ(systemIni(), before);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.speedLimit, 0x13);
        EXPECT_EQ(gState.warnings, 0);
    }
    // Two requests belong to the opening, so Cancel did not negotiate again.
    EXPECT_EQ(identityRequestsFromPc(), 2u);
}

struct ListCase {
    const char* name;
    // The port bases for COM1 to COM4 in order, with 0 where there is no port.
    std::uint16_t bios[4];
    const char* section;
    std::vector<std::string> items;
    // A position in items, not a COM number. With only COM2 and COM4 listed, COM4 is at position
    // 2, and 0 is " Disabled".
    int selection;
    bool advancedEnabled;
    // An empty string means that OK writes com with no value, which is how "no port" is stored.
    const char* comWritten;  // by OK; nullptr = unchanged
};

TEST_F(SetupTest, ThePortListFollowsTheBios) {
    const ListCase cases[] = {
        {"COM1 and COM2, com=2",
         {0x3F8, 0x2F8, 0, 0},
         "com=2\nwarn=0\npers=0\n",
         {" Disabled", " COM1", " COM2"},
         2,
         true,
         nullptr},
        {"no port at all", {0, 0, 0, 0}, "com=2\nwarn=0\npers=0\n", {" Disabled"}, 0, false, ""},
        // The pending port stays 4 until OK reads the list, so "Advanced ..."
        // stays available; OK stores no port.
        {"a port the BIOS does not know",
         {0x3F8, 0x2F8, 0, 0},
         "com=4\nwarn=0\npers=0\n",
         {" Disabled", " COM1", " COM2"},
         0,
         true,
         ""},
        {"COM2 and COM4 only",
         {0, 0x2F8, 0, 0x2E8},
         "com=4\nwarn=0\npers=0\n",
         {" Disabled", " COM2", " COM4"},
         2,
         true,
         nullptr},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::PcConfig pcc;
        pcc.biosListsFittedPorts = false;
        // Filled by hand, so a case can leave gaps such as COM2 and COM4 without COM1.
        for (int i = 0; i < 4; ++i) pcc.biosComBase[i] = c.bios[i];
        build(pcc);
        setup(c.section, {click(kConfig, IDOK)});
        const win31::ControlSnapshot& list = control(config(), IDC_CFG_PORT);
        EXPECT_EQ(list.items, c.items);
        EXPECT_EQ(list.selection, c.selection);
        EXPECT_EQ(control(config(), IDC_CFG_ADVANCED).enabled, c.advancedEnabled);
        bool comWrite = false;
        // Other keys may be written in these cases as well, so only com is picked out.
        for (const KeyWrite& w : writes)
            if (w.key == "com") {
                comWrite = true;
                if (c.comWritten) {
                    EXPECT_EQ(w.value, c.comWritten);
                }
            }
        // Catches both mistakes: a missing write where one is due, and a write where the port did
        // not change.
        EXPECT_EQ(comWrite, c.comWritten != nullptr);
        // Each round builds a machine of its own, so this one is taken down here. The framework
        // calls TearDown once more after the test body, so it has to stand a second call.
        TearDown();
    }
}

TEST_F(SetupTest, TheStatusLineSaysWhatWasFound) {
    sim::SynthConfig mute = sim::SynthConfig::model(2);
    mute.answersIdentity = false;  // acknowledges rates, never says who it is
    // A null synth means that nothing is attached. The "no identity" text has two spaces because
    // the model name between them is empty.
    struct Case {
        const char* name;
        const sim::SynthConfig* synth;
        const char* text;
    } cases[] = {
        {"model 1", nullptr, "Ostrel Tolva1 detected."},
        {"model 3", nullptr, "Ostrel Tolva3 detected."},
        {"no identity", &mute, "Ostrel  detected."},
        {"nothing attached", nullptr, "Ostrel synth not detected."},
    };
    sim::SynthConfig m1 = sim::SynthConfig::model(1), m3 = sim::SynthConfig::model(3);
    // The first two entries are null in the table and must be filled in before the loop, or they
    // would run with no synth attached.
    cases[0].synth = &m1;
    cases[1].synth = &m3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(sim::PcConfig(), 2, c.synth);
        // Cancel is enough, since the status line is read from the snapshot taken on opening.
        setup(kCom2, {click(kConfig, IDCANCEL)});
        EXPECT_EQ(control(config(), IDC_CFG_STATUS).text, c.text);
        TearDown();
    }
}

TEST_F(SetupTest, WarningsToggleAndApplyAtOnce) {
    withSynth(sim::SynthConfig::model(2));
    win31::AppletResult r = setup(kCom2, {click(kConfig, IDC_CFG_WARNINGS), click(kConfig, IDOK)});
    // Still 0 after the click, because the snapshot shows the box as it opened. The click shows in
    // the "1" written below.
    EXPECT_EQ(control(config(), IDC_CFG_WARNINGS).checked, 0);
    EXPECT_EQ(r.configure, 0);
    EXPECT_EQ(writes, (std::vector<KeyWrite>{{"warn", "1"}}));
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.warnings, 1);
    }
}

TEST_F(SetupTest, TheAboutBoxHidesTheSetupDialogUntilItsOk) {
    withSynth(sim::SynthConfig::model(2));
    // Both start as true, so the later check that the setup dialog was hidden passes only if the
    // hook ran for the about box.
    bool setupVisible = true, appletVisible = true;
    win31::setAppearanceHook([&](const win31::Appearance& a, HWND) {
        if (a.templateName != kAbout) return;
        // Looked up by template name, because the dialog is created inside the applet call and no
        // handle to it is at hand.
        setupVisible = win31::isVisible(win31::findDialog(kConfig));
        appletVisible = win31::isVisible(applet);
    });
    // Esc comes before OK to show that it does not close the box. Had it done so, the click on OK
    // would be left over and setup() would report it.
    setup(kCom2, {click(kConfig, IDC_CFG_ABOUT), win31::op::escape(kAbout), click(kAbout, IDOK),
                  click(kConfig, IDCANCEL)});
    win31::setAppearanceHook(nullptr);
    EXPECT_FALSE(setupVisible);
    EXPECT_TRUE(appletVisible);
    const win31::Appearance* about = find(kAbout);
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->owner, config().hwnd);
    EXPECT_TRUE(win31::isVisible(applet));
}

// The advanced dialog's scroll bars as the user meets them through the
// applet: each wrap, skip and clamp shows in what OK writes to SYSTEM.INI
// (nothing when the value did not move).  The link is on COM2, where IRQ 5
// is custom and so opens the port controls.
TEST_F(SetupTest, EveryAdvancedScrollBarWrapsOrClampsInWhatOkWrites) {
    using win31::op::scrollDown;
    using win31::op::scrollUp;
    // The member writes is the expected list. The plain name in the loop below is the fixture's
    // record of what was really written.
    struct Case {
        const char* name;
        const char* section;
        std::vector<win31::OperatorStep> steps;
        std::vector<KeyWrite> writes;
    };
    // An empty port on COM2 means 2F8h, and an empty limit means none. Two steps up from 12h go
    // through 11h to 13h, by speed. The two cases with an empty list start at a bound and stay
    // there, so OK finds nothing to write.
    const Case cases[] = {
        {"base 3F8h up wraps to 200h",
         "com=2\nint=5\nport=3F8h\nlimit=13h\npers=0\nwarn=0\n",
         {scrollUp(kAdvanced, IDC_ADV_BASE_SCROLL)},
         {{"port", "200h"}}},
        {"base 200h down wraps to 3F8h",
         "com=2\nint=5\nport=200h\nlimit=13h\npers=0\nwarn=0\n",
         {scrollDown(kAdvanced, IDC_ADV_BASE_SCROLL)},
         {{"port", "3F8h"}}},
        {"base 2F8h up",
         "com=2\nint=5\nport=2F8h\nlimit=13h\npers=0\nwarn=0\n",
         {scrollUp(kAdvanced, IDC_ADV_BASE_SCROLL)},
         {{"port", "300h"}}},
        {"IRQ 15 up wraps to 2/9",
         "com=2\nint=15\nport=\nlimit=13h\npers=0\nwarn=0\n",
         {scrollUp(kAdvanced, IDC_ADV_IRQ_SCROLL)},
         {{"int", "2"}}},
        {"IRQ 2 down wraps to 15",
         "com=2\nint=2\nport=\nlimit=13h\npers=0\nwarn=0\n",
         {scrollDown(kAdvanced, IDC_ADV_IRQ_SCROLL)},
         {{"int", "15"}}},
        {"IRQ 7 down skips 6",
         "com=2\nint=7\nport=\nlimit=13h\npers=0\nwarn=0\n",
         {scrollDown(kAdvanced, IDC_ADV_IRQ_SCROLL)},
         {{"int", "5"}}},
        {"IRQ 12 up skips 13",
         "com=2\nint=12\nport=\nlimit=13h\npers=0\nwarn=0\n",
         {scrollUp(kAdvanced, IDC_ADV_IRQ_SCROLL)},
         {{"int", "14"}}},
        {"persistence 24995 shift-up clamps at 25000",
         "com=2\nint=\nport=\nlimit=13h\npers=24995\nwarn=0\n",
         {scrollUp(kAdvanced, IDC_ADV_PERSIST_SCROLL, true)},
         {{"pers", "25000"}}},
        {"persistence 5 shift-down clamps at 0",
         "com=2\nint=\nport=\nlimit=13h\npers=5\nwarn=0\n",
         {scrollDown(kAdvanced, IDC_ADV_PERSIST_SCROLL, true)},
         {{"pers", "0"}}},
        {"persistence 0 down stays",
         "com=2\nint=\nport=\nlimit=13h\npers=0\nwarn=0\n",
         {scrollDown(kAdvanced, IDC_ADV_PERSIST_SCROLL)},
         {}},
        {"no limit up is 38.4k",
         "com=2\nint=\nport=\nlimit=\npers=0\nwarn=0\n",
         {scrollUp(kAdvanced, IDC_ADV_LIMIT_SCROLL)},
         {{"limit", "12h"}}},
        {"no limit down is 28.8k",
         "com=2\nint=\nport=\nlimit=\npers=0\nwarn=0\n",
         {scrollDown(kAdvanced, IDC_ADV_LIMIT_SCROLL)},
         {{"limit", "10h"}}},
        {"38.4k up twice by position",
         "com=2\nint=\nport=\nlimit=12h\npers=0\nwarn=0\n",
         {scrollUp(kAdvanced, IDC_ADV_LIMIT_SCROLL), scrollUp(kAdvanced, IDC_ADV_LIMIT_SCROLL)},
         {{"limit", "13h"}}},
        {"28.8k down stays",
         "com=2\nint=\nport=\nlimit=10h\npers=0\nwarn=0\n",
         {scrollDown(kAdvanced, IDC_ADV_LIMIT_SCROLL)},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each case, so the values one case saved do not become the start of the
        // next.
        withSynth(sim::SynthConfig::model(2));
        writeSystemIni(ini(c.section));
        ASSERT_TRUE(dm->boot(driver()));
        recordKeyWrites();
        // The case's steps apply to the advanced dialog, so they are queued between the click that
        // opens it and the two OKs that close it and then the setup dialog.
        win31::script(click(kConfig, IDC_CFG_ADVANCED));
        for (const win31::OperatorStep& s : c.steps) win31::script(s);
        win31::script(click(kAdvanced, IDOK));
        win31::script(click(kConfig, IDOK));
        win31::AppletResult r = dm->setup(driver(), applet);
        EXPECT_TRUE(r.configured);
        EXPECT_EQ(win31::pendingSteps(), 0u);
        EXPECT_EQ(writes, c.writes);
        TearDown();
    }
}

// In install mode the file is told to measure again at the next load, but
// the persistence measured at this load stays in force.
TEST_F(SetupTest, InstallModeOkKeepsTheMeasuredPersistenceLive) {
    withSynth(sim::SynthConfig::model(2));
    // This section has no warn line, unlike the others used here. OK is the only step, so the
    // restart and the write come from install mode and not from a change by the operator.
    win31::AppletResult r = setup("com=2\npers=120\n", {click(kConfig, IDOK)});
    EXPECT_EQ(r.configure, DRVCNF_RESTART);
    // As a 16-bit number -1 is 0xFFFF, the mark for a persistence not yet measured.
    EXPECT_EQ(section()["pers"], "-1");
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.persistence, 120);
    }
    EXPECT_EQ(identityRequestsFromPc(), 2u) << "no renegotiation after OK in install mode";
}

// Pictures of the three dialogs as they open, for a look with an image
// viewer; written where KELMID_PNG_DIR points, if it does.
TEST_F(SetupTest, PicturesOfTheDialogs) {
    const char* dir = std::getenv("KELMID_PNG_DIR");
    // Leaves the test at once, before a machine is built.
    if (!dir) GTEST_SKIP() << "KELMID_PNG_DIR not set";
    withSynth(sim::SynthConfig::model(2));
    // Runs for each dialog as it appears, and the template name keeps the pictures in separate
    // files. A failed picture is reported, but the remaining dialogs are still drawn.
    win31::setAppearanceHook([&](const win31::Appearance& a, HWND h) {
        std::string path = std::string(dir) + "/" + a.templateName + ".png";
        std::string error;
        EXPECT_TRUE(win31::renderWindowToPng(h, path, &error)) << error;
    });
    // The steps pass through the advanced dialog and the about box so that both appear. The final
    // Cancel leaves the settings as they were.
    setup(kCom2, {click(kConfig, IDC_CFG_ADVANCED), click(kAdvanced, IDOK),
                  click(kConfig, IDC_CFG_ABOUT), click(kAbout, IDOK), click(kConfig, IDCANCEL)});
    win31::setAppearanceHook(nullptr);
}

}  // namespace
