// The driver entry and its lifecycle through the driver manager, on real
// INI files, with the scripted operator answering the dialogs.
#include <gtest/gtest.h>

#include "core/entry.h"
#include "core/state.h"
#include "serial/serial.h"
#include "tests/core/entry_fixture.h"
#include "ui/ui.h"
#include "win31/drivers/def_driver_proc.h"
#include "win31/kernel/kernel.h"

namespace {

using entrytest::KeyWrite;
using entrytest::StackFixture;

const char kConfig[] = "Config";
const char kOther[] = "[boot]\nshell=progman.exe\n\n[drivers]\ntimer=timer.drv\n";

// The section as the first OK of an installation leaves it, port COM2.
const char kInstalledOnCom2[] =
    "[boot]\nshell=progman.exe\n\n[drivers]\ntimer=timer.drv\nmidi=kelmid.drv\n\n"
    "[kelmid.drv]\ncom=2\nlimit=13h\nint=\nport=\npers=-1\nwarn=0\n\n[mci]\ncdaudio=mcicda.drv\n";

class EntryTest : public StackFixture {};

TEST_F(EntryTest, WindowsOlderThan310IsRefusedWithASystemModalBox) {
    struct Case {
        BYTE major, minor;
        bool loads;
    } cases[] = {{3, 0, false}, {3, 10, true}, {3, 11, true},
                 {3, 95, true}, {4, 0, true},  {2, 11, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        build();
        writeSystemIni(kOther);
        win31::setWindowsVersion(c.major, c.minor);
        EXPECT_EQ(WindowsVersionOk(), c.loads ? 1 : 0);
        if (!c.loads) win31::script(win31::op::answer("Ostrel Serial MIDI Driver", IDOK));
        HDRVR h = dm->openDriver(driver());
        EXPECT_EQ(h != 0, c.loads);
        if (c.loads) {
            EXPECT_TRUE(win31::appearances().empty());
            dm->closeDriver(h);
            continue;
        }
        ASSERT_EQ(win31::appearances().size(), 1u);
        const win31::Appearance& box = win31::appearances()[0];
        EXPECT_EQ(box.kind, win31::Appearance::MessageBox);
        EXPECT_EQ(box.text, "ERROR - Driver requires Windows Version 3.1 or later !");
        EXPECT_EQ(box.caption, "Ostrel Serial MIDI Driver");
        EXPECT_EQ(box.style, 0x1010u);
        EXPECT_EQ(box.owner, 0);
        EXPECT_FALSE(dm->isLoaded(driver()));
        TearDown();
    }
}

TEST_F(EntryTest, LibraryEntryInitialisesTheHeapAndKeepsTheInstance) {
    build();
    writeSystemIni(kOther);
    HDRVR h = dm->openDriver(driver());
    ASSERT_NE(h, 0);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.hInstance, dm->instanceOf(driver()));
    }
    ASSERT_FALSE(win31::localInitCalls().empty());
    const win31::LocalInitCall& init = win31::localInitCalls().back();
    // 0 is "the current data segment"; the binary's library entry names
    // that segment by its selector.  Either is the driver's own.
    if (testutil::hostBuild()) {
        EXPECT_EQ(init.segment, 0);
    } else {
        EXPECT_EQ(init.segment, driver().dataSegment());
    }
    EXPECT_EQ(init.start, 0);
    EXPECT_EQ(init.end, 2048);
    dm->closeDriver(h);

    // A module header without a heap: no LocalInit, and the load goes on.
    KELMID_HOST_BUILD_ONLY("the rest calls the library entry itself");
    std::size_t inits = win31::localInitCalls().size();
    EXPECT_EQ(LibMain(0x2345, 0x1000, 0, (LPSTR) ""), 1);
    EXPECT_EQ(win31::localInitCalls().size(), inits);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.hInstance, 0x2345);
    }
}

TEST_F(EntryTest, MessagesOutsideOneToTenGoToDefDriverProcUnchanged) {
    KELMID_HOST_BUILD_ONLY("calls DRIVERPROC and WEP itself");
    build();
    struct Case {
        UINT message;
        DWORD id;
        LPARAM p1, p2;
    } cases[] = {{0, 7, 1, 2},
                 {11, 0x12345678, -1, 0x7FFFFFFF},
                 {DRV_USER, 3, 0x10000, -5},
                 {0x0800, 1, 0, 0},
                 {0xFFFF, 9, 42, 43}};
    for (const Case& c : cases) {
        std::size_t before = win31::defDriverProcCalls().size();
        LRESULT r = DRIVERPROC(c.id, 0x55, c.message, c.p1, c.p2);
        ASSERT_EQ(win31::defDriverProcCalls().size(), before + 1) << c.message;
        const win31::DefDriverProcCall& call = win31::defDriverProcCalls().back();
        EXPECT_EQ(call.dwDriverID, c.id);
        EXPECT_EQ(call.hDriver, 0x55);
        EXPECT_EQ(call.message, c.message);
        EXPECT_EQ(call.lParam1, c.p1);
        EXPECT_EQ(call.lParam2, c.p2);
        EXPECT_EQ(r, call.result);
    }
    // The messages that do nothing answer 1 and never reach it.
    std::size_t before = win31::defDriverProcCalls().size();
    for (UINT m : {DRV_OPEN, DRV_CLOSE, DRV_FREE, DRV_QUERYCONFIGURE})
        EXPECT_EQ(DRIVERPROC(0, 1, m, 0, 0), 1);
    EXPECT_EQ(win31::defDriverProcCalls().size(), before);
    EXPECT_EQ(WEP(WEP_FREE_DLL), 1);
}

// The Drivers applet's Add on a machine that never had the driver: the
// install writes "com" = "-1", the first configure runs in install mode,
// its OK writes all six keys in their order and asks for a restart, and
// nothing on the serial lines is touched.
TEST_F(EntryTest, FreshInstallAndTheFirstConfigure) {
    build(sim::PcConfig(), 2, nullptr);
    sim::SynthConfig s = sim::SynthConfig::model(2);
    synth = std::make_unique<sim::Synth>(pc->machine(), pc->line(2), s);
    writeSystemIni(kOther);
    recordKeyWrites();
    win31::script(
        {win31::op::selectText(kConfig, IDC_CFG_PORT, " COM2"), win31::op::click(kConfig, IDOK)});

    win31::AppletResult r = dm->add(driver(), applet);

    EXPECT_TRUE(r.opened);
    EXPECT_NE(r.install, 0);
    EXPECT_TRUE(r.configured);
    EXPECT_EQ(r.configure, DRVCNF_RESTART);
    const std::vector<KeyWrite> expected = {{"com", "-1"}, {"limit", "13h"}, {"com", "2"},
                                            {"int", ""},   {"port", ""},     {"pers", "-1"},
                                            {"warn", "1"}};
    EXPECT_EQ(writes, expected);

    const win31::Appearance* dlg = find(kConfig);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(control(*dlg, IDC_CFG_STATUS).text, "Installing driver.");
    EXPECT_EQ(control(*dlg, IDC_CFG_PORT).selection, 0);
    EXPECT_EQ(control(*dlg, IDC_CFG_PORT).items,
              (std::vector<std::string>{" Disabled", " COM1", " COM2"}));
    EXPECT_EQ(control(*dlg, IDC_CFG_WARNINGS).checked, 1);
    EXPECT_FALSE(control(*dlg, IDC_CFG_ADVANCED).enabled);

    EXPECT_EQ(charsFromPc(1) + charsFromPc(2), 0u)
        << "the synthesizer is not contacted in install mode";
    EXPECT_TRUE(pc->vcdCalls().empty());
    EXPECT_EQ(identityRequestsSent(), 0u);
}

// The next load, on COM2 with a 16550A: the first enable finds the FIFO,
// measures no persistence (0 with a FIFO) and writes it; the synthesizer is
// left alone until a device opens.
TEST_F(EntryTest, NextLoadOnCom2FindsTheFifoAndStoresPersistence) {
    build(entrytest::tracedPc());
    writeSystemIni(kInstalledOnCom2);
    recordKeyWrites();
    ASSERT_TRUE(dm->boot(driver()));

    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.comPort, 2);
        EXPECT_EQ(gState.irq, 3);
        EXPECT_EQ(gState.portBase, 0x2F8);
        EXPECT_EQ(gState.speedLimit, 0x13);
        EXPECT_EQ(gState.installMode, 0);
        EXPECT_EQ(gState.fifoPresent, 1);
        EXPECT_EQ(gState.persistence, 0);
    }
    EXPECT_EQ(writes, (std::vector<KeyWrite>{{"pers", "0"}}));
    // The port was borrowed for the probe and given back.
    ASSERT_EQ(pc->vcdCalls().size(), 2u);
    EXPECT_EQ(pc->vcdCalls()[0].dx, VCD_API_ACQUIRE_PORT);
    EXPECT_EQ(pc->vcdCalls()[0].cx, 1);
    EXPECT_EQ(pc->vcdCalls()[1].dx, VCD_API_FREE_PORT);
    EXPECT_FALSE(pc->vcdPortAcquired(1));
    EXPECT_EQ(uartAccesses(0x3F8), 0u);
    EXPECT_EQ(charsFromPc(2), 0u);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.portHeld, 0);
    }
}

TEST_F(EntryTest, WithoutAFifoThePersistenceIsMeasured) {
    sim::PcConfig c;
    c.com[1].type = sim::UartType::U16450;
    build(c);
    writeSystemIni(kInstalledOnCom2);
    recordKeyWrites();
    ASSERT_TRUE(dm->boot(driver()));
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.fifoPresent, 0);
        EXPECT_NE(gState.persistence, 0);
        EXPECT_NE(gState.persistence, 0xFFFF);
        EXPECT_EQ(writes, (std::vector<KeyWrite>{{"pers", std::to_string(gState.persistence)}}));
    }
}

// After DRV_INSTALL alone ("com" = "-1"): no port to probe, install mode,
// the persistence measured and written all the same.
TEST_F(EntryTest, FirstEnableAfterInstallTouchesNoPort) {
    build(entrytest::tracedPc());
    writeSystemIni(std::string(kOther) + "\n[kelmid.drv]\ncom=-1\n");
    recordKeyWrites();
    HDRVR h = dm->openDriver(driver());
    ASSERT_NE(h, 0);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.comPort, 0xFFFF);
        EXPECT_EQ(gState.installMode, 1);
    }
    EXPECT_TRUE(pc->vcdCalls().empty());
    EXPECT_EQ(uartAccesses(0x3F8) + uartAccesses(0x2F8), 0u);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].key, "pers");
    EXPECT_NE(writes[0].value, "-1");
    dm->closeDriver(h);
    EXPECT_EQ(uartAccesses(0x3F8) + uartAccesses(0x2F8), 0u)
        << "install mode: the disable does nothing";
}

TEST_F(EntryTest, FirstEnableWithoutAPortDoesNothing) {
    build(entrytest::tracedPc());
    const std::string ini = std::string(kOther) + "\n[kelmid.drv]\nwarn=1\npers=-1\n";
    writeSystemIni(ini);
    HDRVR h = dm->openDriver(driver());
    ASSERT_NE(h, 0);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.portConfigured, 0);
        EXPECT_EQ(gState.persistence, 0xFFFF);
    }
    EXPECT_TRUE(pc->vcdCalls().empty());
    EXPECT_TRUE(pc->trace().empty());
    EXPECT_EQ(systemIni(), ini);
    dm->closeDriver(h);
}

TEST_F(EntryTest, OnlyTheFirstEnableReadsAndTheLastDisableActs) {
    KELMID_HOST_BUILD_ONLY("calls DRIVERPROC itself and reads the settings in the state record");
    build(sim::PcConfig(), 2, nullptr);
    writeSystemIni(kInstalledOnCom2);
    EXPECT_EQ(DRIVERPROC(0, 1, DRV_DISABLE, 0, 0), 0) << "nothing to disable";
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.enableCount, 0);
        EXPECT_EQ(gState.comPort, 0);
    }

    EXPECT_EQ(DRIVERPROC(0, 1, DRV_ENABLE, 0, 0), 0);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.comPort, 2);
    }
    writeSystemIni("[kelmid.drv]\ncom=1\nlimit=11h\nwarn=0\npers=5\n");
    EXPECT_EQ(DRIVERPROC(0, 1, DRV_ENABLE, 0, 0), 0);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.comPort, 2) << "a second enable only counts";
        EXPECT_EQ(gState.enableCount, 2);
    }

    EXPECT_EQ(DRIVERPROC(0, 1, DRV_DISABLE, 0, 0), 0);
    EXPECT_EQ(charsFromPc(2), 0u) << "not the last disable";
    EXPECT_EQ(DRIVERPROC(0, 1, DRV_DISABLE, 0, 0), 0);
    EXPECT_GT(charsFromPc(2), 0u) << "the last one renegotiates at 38.4k";
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.speedLimit, 0x13) << "the limit in force comes back";
    }

    EXPECT_EQ(DRIVERPROC(0, 1, DRV_ENABLE, 0, 0), 0);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.comPort, 1) << "enable after disable reads again";
        EXPECT_EQ(gState.speedLimit, 17);
        EXPECT_EQ(gState.persistence, 5);
    }
}

// Windows exits with an output device still open at 115.2k: the last
// disable brings the synthesizer back to 38.4k and releases the port.
TEST_F(EntryTest, LastDisableLeavesTheSynthesizerAt384kAndReleasesThePort) {
    sim::SynthConfig s = sim::SynthConfig::model(3);
    build(sim::PcConfig(), 2, &s);
    writeSystemIni(kInstalledOnCom2);
    ASSERT_TRUE(dm->boot(driver()));
    HMIDIOUT out = 0;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.linkSpeed, 19);
    }
    EXPECT_EQ(synth->rate(), 19);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.portHeld, 1);
    }
    EXPECT_TRUE(pc->vcdPortAcquired(1));

    dm->shutdown();

    EXPECT_EQ(synth->rate(), 18);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.linkSpeed, 18);
    }
    EXPECT_EQ(pc->uart(2)->divisor(), 3);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.portHeld, 0);
        EXPECT_EQ(gState.uartOpen, 0);
    }
    EXPECT_FALSE(pc->vcdPortAcquired(1));
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.speedLimit, 0x13);
        EXPECT_EQ(gState.enableCount, 0);
    }
}

TEST_F(EntryTest, RemoveDeletesTheSectionAndNothingElse) {
    sim::SynthConfig s = sim::SynthConfig::model(2);
    build(sim::PcConfig(), 2, &s);
    writeSystemIni(kInstalledOnCom2);
    win31::AppletResult r = dm->remove(driver(), applet);
    EXPECT_TRUE(r.opened);
    EXPECT_NE(r.remove, 0);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.installMode, 1);
    }
    // The applet takes its own [drivers] line out; the driver only its section.
    EXPECT_EQ(
        systemIni(),
        "[boot]\nshell=progman.exe\n\n[drivers]\ntimer=timer.drv\n\n[mci]\ncdaudio=mcicda.drv\n");
    EXPECT_EQ(charsFromPc(2), 0u) << "the disable after removal only counts down";
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.enableCount, 0);
    }
}

// DRIVERPROC called directly, where its results and its hardware facts are
// easy to get wrong: a second enable cycle must look at the UART afresh, and
// a profile write that fails must show in the result of DRV_INSTALL and
// DRV_REMOVE rather than pass for success.
class DriverProcTest : public StackFixture {
protected:
    void SetUp() override {
        KELMID_HOST_BUILD_ONLY("calls DRIVERPROC itself and reads the state record");
    }
    static void refuseEveryWrite() {
        win31::profile::setWriteHook([](win31::profile::WriteStep) { return false; });
    }
};

// COM2 has a 16550A, COM1 only a 16450.  The first cycle finds the FIFO on
// COM2; after the user moves the driver to COM1, the next cycle must report
// none, not keep the old answer.
TEST_F(DriverProcTest, EveryEnableCycleProbesTheUartAgain) {
    sim::PcConfig c;
    c.com[0].type = sim::UartType::U16450;
    build(c);
    writeSystemIni("[kelmid.drv]\ncom=2\npers=5\nwarn=0\n");

    ASSERT_EQ(DRIVERPROC(0, 1, DRV_ENABLE, 0, 0), 0);
    EXPECT_EQ(gState.fifoPresent, 1);
    ASSERT_EQ(pc->vcdCalls().size(), 2u);
    EXPECT_EQ(pc->vcdCalls()[0].cx, 1) << "COM2 borrowed for the probe";
    ASSERT_EQ(DRIVERPROC(0, 1, DRV_DISABLE, 0, 0), 0);

    writeSystemIni("[kelmid.drv]\ncom=1\npers=5\nwarn=0\n");
    std::size_t before = pc->vcdCalls().size();
    ASSERT_EQ(DRIVERPROC(0, 1, DRV_ENABLE, 0, 0), 0);
    EXPECT_EQ(gState.comPort, 1);
    EXPECT_EQ(gState.portBase, 0x3F8);
    EXPECT_EQ(gState.fifoPresent, 0) << "the 16450 on COM1 has no FIFO";
    ASSERT_EQ(pc->vcdCalls().size(), before + 2);
    EXPECT_EQ(pc->vcdCalls()[before].dx, VCD_API_ACQUIRE_PORT);
    EXPECT_EQ(pc->vcdCalls()[before].cx, 0) << "COM1 borrowed for the probe";
    EXPECT_EQ(pc->vcdCalls()[before + 1].dx, VCD_API_FREE_PORT);
    EXPECT_FALSE(pc->vcdPortAcquired(0));
    EXPECT_EQ(gState.persistence, 5) << "a stored persistence is not measured again";
}

TEST_F(DriverProcTest, RefusedProfileWritesAreReportedNotHidden) {
    build();
    const std::string before = "[boot]\nshell=progman.exe\n\n[kelmid.drv]\ncom=2\nwarn=0\n";
    writeSystemIni(before);
    refuseEveryWrite();

    EXPECT_EQ(DRIVERPROC(0, 1, DRV_INSTALL, 0, 0), 0) << "install could not write";
    gState.installMode = 0;
    EXPECT_EQ(DRIVERPROC(0, 1, DRV_REMOVE, 0, 0), 0) << "remove could not delete";
    EXPECT_EQ(gState.installMode, 1) << "removal means install mode whatever the write did";

    // The first enable finds no persistence stored and takes the one of the
    // FIFO on COM2; a refused write of it is ignored and the value holds for
    // this load.
    gState.installMode = 0;
    ASSERT_EQ(DRIVERPROC(0, 1, DRV_ENABLE, 0, 0), 0);
    EXPECT_EQ(gState.fifoPresent, 1);
    EXPECT_EQ(gState.persistence, 0);
    EXPECT_EQ(systemIni(), before) << "nothing reached the file";

    // Once writes go through, both report success.
    win31::profile::setWriteHook(nullptr);
    writeSystemIni("[boot]\nshell=progman.exe\n");
    EXPECT_NE(DRIVERPROC(0, 1, DRV_INSTALL, 0, 0), 0);
    EXPECT_EQ(section(), (std::map<std::string, std::string>{{"com", "-1"}}));
    EXPECT_NE(DRIVERPROC(0, 1, DRV_REMOVE, 0, 0), 0);
    EXPECT_FALSE(hasSection());
}

}  // namespace
