// The driver manager's message sequences: boot, shutdown and the Drivers
// applet's Add, Setup and Remove, against the stand-in driver.
#include <vector>

#include "platform/windows.h"
#include "tests/support/app_fixture.h"
#include "win31/drivers/def_driver_proc.h"
#include "win31/kernel/kernel.h"
#include "win31/mmsystem/midi.h"

namespace {

using Names = std::vector<std::string>;

TEST_F(AppTest, BootLoadsEnablesOpensAndInitialisesTheDevices) {
    ASSERT_TRUE(dm.boot(standin::module));
    EXPECT_EQ(sent(), (Names{"LibMain", "DRV_LOAD", "DRV_ENABLE", "DRV_OPEN", "DRVM_INIT",
                             "MODM_GETNUMDEVS", "DRVM_INIT", "MIDM_GETNUMDEVS"}));
    const win31::DriverCall& lib = dm.calls()[0];
    EXPECT_EQ(lib.a, dm.instanceOf(standin::module));  // hInstance
    EXPECT_EQ(lib.c, 2048u);                           // heap size from the module header
    ASSERT_EQ(win31::localInitCalls().size(), 1u);
    // DRV_LOAD, DRV_ENABLE and DRV_OPEN go to driver id 0 with one handle.
    HDRVR h = static_cast<HDRVR>(dm.calls()[1].b);
    EXPECT_NE(h, 0);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(dm.calls()[i].a, 0u);
        EXPECT_EQ(dm.calls()[i].b, h);
    }
    EXPECT_EQ(midiOutGetNumDevs(), 1u);
    EXPECT_EQ(midiInGetNumDevs(), 1u);

    dm.clearCalls();
    dm.shutdown();
    EXPECT_EQ(sent(), (Names{"DRV_CLOSE", "DRV_DISABLE", "DRV_FREE", "WEP"}));
    EXPECT_EQ(dm.calls()[0].a, 0x51u);  // DRV_CLOSE goes to the instance's driver id
    EXPECT_EQ(dm.calls()[3].a, static_cast<DWORD>(WEP_SYSTEM_EXIT));
    EXPECT_FALSE(dm.isLoaded(standin::module));
    EXPECT_EQ(midiOutGetNumDevs(), 0u);
}

TEST_F(AppTest, FailedLoadOrOpenUnloadsTheModule) {
    standin::state().settings.loadResult = 0;
    EXPECT_FALSE(dm.boot(standin::module));
    EXPECT_EQ(sent(), (Names{"LibMain", "DRV_LOAD", "WEP"}));
    EXPECT_FALSE(dm.isLoaded(standin::module));

    dm.clearCalls();
    standin::state().settings.loadResult = 1;
    standin::state().settings.openResult = 0;
    EXPECT_EQ(dm.openDriver(standin::module), 0);
    EXPECT_EQ(sent(), (Names{"LibMain", "DRV_LOAD", "DRV_ENABLE", "DRV_OPEN", "DRV_DISABLE",
                             "DRV_FREE", "WEP"}));

    dm.clearCalls();
    standin::state().settings.libMainResult = 0;
    EXPECT_EQ(dm.openDriver(standin::module), 0);
    EXPECT_EQ(sent(), (Names{"LibMain"}));
}

TEST_F(AppTest, AddInstallsConfiguresAndListsTheDriver) {
    win31::AppletResult r = dm.add(standin::module, 0x1234);
    EXPECT_TRUE(r.opened);
    EXPECT_EQ(r.alias, "midi");
    EXPECT_TRUE(r.configured);
    EXPECT_TRUE(r.restartNeeded);
    EXPECT_EQ(sent(), (Names{"LibMain", "DRV_LOAD", "DRV_ENABLE", "DRV_OPEN", "DRV_INSTALL",
                             "DRV_QUERYCONFIGURE", "DRV_CONFIGURE", "DRV_CLOSE", "DRV_DISABLE",
                             "DRV_FREE", "WEP"}));
    const win31::DriverCall& configure = dm.calls()[6];
    EXPECT_EQ(configure.a, 0x51u);
    EXPECT_EQ(LOWORD(configure.d), 0x1234);                // the applet's window is the owner
    EXPECT_EQ(standin::state().configSection, "Drivers");  // the DRVCONFIGINFO it was given
    EXPECT_EQ(standin::state().configAlias, "midi");

    char entry[32];
    GetPrivateProfileString("drivers", "midi", "", entry, sizeof entry, "system.ini");
    EXPECT_STREQ(entry, "standin.drv");
    EXPECT_EQ(machine.farMemory().liveBlocks(), 0u);  // the DRVCONFIGINFO is freed

    // Windows restarts: MMSYSTEM boots what [drivers] lists.
    dm.clearCalls();
    EXPECT_EQ(dm.bootFromSystemIni({&standin::module}), 1);
    EXPECT_TRUE(dm.booted(standin::module));
}

TEST_F(AppTest, AddCancelledByTheDriverListsNothing) {
    standin::state().settings.installResult = DRVCNF_CANCEL;
    win31::AppletResult r = dm.add(standin::module);
    EXPECT_FALSE(r.configured);
    EXPECT_EQ(sent(), (Names{"LibMain", "DRV_LOAD", "DRV_ENABLE", "DRV_OPEN", "DRV_INSTALL",
                             "DRV_CLOSE", "DRV_DISABLE", "DRV_FREE", "WEP"}));
    EXPECT_EQ(GetPrivateProfileInt("drivers", "midi", 7, "system.ini"), 7u);
}

TEST_F(AppTest, AddTakesTheNextFreeAlias) {
    WritePrivateProfileString("drivers", "midi", "other.drv", "system.ini");
    EXPECT_EQ(dm.add(standin::module).alias, "midi1");
    EXPECT_EQ(dm.add(standin::module).alias, "midi1");  // already listed: the same alias
}

TEST_F(AppTest, SetupAndRemoveOfABootedDriverOnlyOpenAnInstance) {
    WritePrivateProfileString("drivers", "midi", "STANDIN.DRV", "system.ini");
    ASSERT_EQ(dm.bootFromSystemIni({&standin::module}), 1);
    dm.clearCalls();
    win31::AppletResult r = dm.setup(standin::module, 0x42);
    EXPECT_TRUE(r.restartNeeded);
    EXPECT_EQ(sent(), (Names{"DRV_OPEN", "DRV_QUERYCONFIGURE", "DRV_CONFIGURE", "DRV_CLOSE"}));

    dm.clearCalls();
    standin::state().settings.queryConfigureResult = 0;
    EXPECT_FALSE(dm.setup(standin::module).configured);
    EXPECT_EQ(sent(), (Names{"DRV_OPEN", "DRV_QUERYCONFIGURE", "DRV_CLOSE"}));

    dm.clearCalls();
    dm.remove(standin::module);
    EXPECT_EQ(sent(), (Names{"DRV_OPEN", "DRV_REMOVE", "DRV_CLOSE"}));
    EXPECT_TRUE(dm.isLoaded(standin::module));  // MMSYSTEM still holds it
    char entry[32];
    EXPECT_EQ(GetPrivateProfileString("drivers", "midi", "", entry, sizeof entry, "system.ini"), 0);

    dm.clearCalls();
    dm.shutdown();
    EXPECT_EQ(sent(), (Names{"DRV_CLOSE", "DRV_DISABLE", "DRV_FREE", "WEP"}));
}

TEST_F(AppTest, RemoveRefusedByTheDriverKeepsTheEntry) {
    WritePrivateProfileString("drivers", "midi", "standin.drv", "system.ini");
    standin::state().settings.removeResult = DRVCNF_CANCEL;
    dm.remove(standin::module);
    char entry[32];
    GetPrivateProfileString("drivers", "midi", "", entry, sizeof entry, "system.ini");
    EXPECT_STREQ(entry, "standin.drv");
}

TEST_F(AppTest, UnknownDriverMessagesReachDefDriverProcUnchanged) {
    HDRVR h = dm.openDriver(standin::module);
    ASSERT_NE(h, 0);
    EXPECT_EQ(dm.sendDriverMessage(h, DRV_USER + 1, -1, 0x10203040), 0);
    ASSERT_EQ(win31::defDriverProcCalls().size(), 1u);
    const win31::DefDriverProcCall& c = win31::defDriverProcCalls()[0];
    EXPECT_EQ(c.dwDriverID, 0x51u);
    EXPECT_EQ(c.hDriver, h);
    EXPECT_EQ(c.message, static_cast<UINT>(DRV_USER + 1));
    EXPECT_EQ(c.lParam1, -1);
    EXPECT_EQ(c.lParam2, 0x10203040);
    EXPECT_EQ(dm.closeDriver(h), 1);
    EXPECT_EQ(dm.sendDriverMessage(h, DRV_USER, 0, 0), 0);  // closed: nothing sent
}

// The loader's side of a module's life: load before the library entry,
// unload after WEP, and nothing else between them.
TEST_F(AppTest, TheLoaderLoadsAndUnloadsAroundTheModulesLife) {
    auto events = [] { return standin::state().loadEvents; };
    ASSERT_TRUE(dm.boot(standin::module));
    std::string load = "load " + std::to_string(dm.instanceOf(standin::module));
    EXPECT_EQ(events(), (Names{load}));
    HDRVR second = dm.openDriver(standin::module);  // a second instance loads nothing
    ASSERT_NE(second, 0);
    dm.closeDriver(second);
    EXPECT_EQ(events(), (Names{load}));
    dm.shutdown();
    EXPECT_EQ(events(), (Names{load, "WEP", "unload"}));

    // Loaded again: a load of its own.
    standin::state().loadEvents.clear();
    ASSERT_TRUE(dm.boot(standin::module));
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].rfind("load ", 0), 0u);
}

TEST_F(AppTest, EachWayALoadFailsFreesTheModule) {
    struct Case {
        const char* what;
        std::string loadError;
        int libMainResult;
        LRESULT loadResult;
        Names sent;
        Names loader;  // without the instance handle of "load"
        std::string reason;
    } cases[] = {
        {"the loader refuses the file",
         "segment 2: moveable data",
         1,
         1,
         {},
         {"load"},
         "segment 2: moveable data"},
        {"the library entry answers 0",
         "",
         0,
         1,
         {"LibMain"},
         {"load", "unload"},
         "the library entry answered 0"},
        {"DRV_LOAD answers 0",
         "",
         1,
         0,
         {"LibMain", "DRV_LOAD", "WEP"},
         {"load", "WEP", "unload"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        standin::state().settings.loadError = c.loadError;
        standin::state().settings.libMainResult = c.libMainResult;
        standin::state().settings.loadResult = c.loadResult;
        dm.clearCalls();
        EXPECT_EQ(dm.openDriver(standin::module), 0);
        EXPECT_EQ(sent(), c.sent);
        Names loader;
        for (const std::string& e : standin::state().loadEvents)
            loader.push_back(e.rfind("load ", 0) == 0 ? "load" : e);
        EXPECT_EQ(loader, c.loader);
        EXPECT_EQ(dm.lastLoadError(), c.reason);
        EXPECT_FALSE(dm.isLoaded(standin::module));
    }
}

TEST_F(AppTest, TheLibraryEntryGetsTheModulesOwnDataSegment) {
    standin::state().settings.dataSegment = 0x1237;
    ASSERT_TRUE(dm.boot(standin::module));
    const win31::DriverCall& lib = dm.calls()[0];
    EXPECT_EQ(lib.a, dm.instanceOf(standin::module));
    EXPECT_EQ(lib.b, 0x1237u);  // DS, not the instance handle
    dm.shutdown();

    // Without a selector of its own the instance handle stands for it.
    standin::state().settings.dataSegment = 0;
    dm.clearCalls();
    ASSERT_TRUE(dm.boot(standin::module));
    EXPECT_EQ(dm.calls()[0].b, dm.calls()[0].a);
}

// Windows gone without a shutdown (a new manager takes over): the modules
// are freed without WEP, so the next load starts from the file again.
TEST_F(AppTest, AManagerDroppedWhileAModuleIsLoadedUnloadsItWithoutWep) {
    {
        win31::DriverManager other;
        ASSERT_TRUE(other.boot(standin::module));
    }
    ASSERT_EQ(standin::state().loadEvents.size(), 2u);
    EXPECT_EQ(standin::state().loadEvents[1], "unload");
}

}  // namespace
