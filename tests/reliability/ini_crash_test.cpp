// SYSTEM.INI when the machine loses power in the middle of one of the
// driver's writes: at every step of the atomic replace the file is either
// the old one or the new one, byte for byte, and every other section is
// intact; after the "reboot" the same write goes through.
#include <gtest/gtest.h>

#include "tests/support/driver_fixture.h"
#include "win31/kernel/profile.h"

namespace {

namespace profile = win31::profile;

class IniCrash : public stack::DriverStack {};

// The two writes whose results the driver passes on: DRV_INSTALL's "com"
// and DRV_REMOVE's deletion of the section, each through the Drivers
// applet on a file with sections around the driver's.
TEST_F(IniCrash, EveryInterruptedWriteLeavesTheOldOrTheNewFile) {
    const std::string before =
        "[boot]\r\nshell=progman.exe\r\n\r\n[drivers]\r\ntimer=timer.drv\r\n\r\n"
        "[kelmid.drv]\r\nlimit=13h\r\ncom=1\r\npers=300\r\nwarn=0\r\n\r\n"
        "[386Enh]\r\nCOM1Irq=4\r\nCOM1Base=3F8\r\n";
    int interruptions = 0;
    for (int which = 0; which < 2; which++) {
        const bool install = which == 0;
        // The new text as the profile engine makes it from the old one.
        std::string after = before;
        if (install)
            ASSERT_TRUE(profile::setValue(&after, "kelmid.drv", "com", "-1"));
        else
            ASSERT_TRUE(profile::deleteSection(&after, "kelmid.drv"));
        for (int step = 0; step < profile::kWriteStepCount; step++) {
            SCOPED_TRACE(std::string(install ? "install" : "remove") + ", power lost after " +
                         profile::writeStepName((profile::WriteStep)step));
            config = stack::StackConfig();
            config.systemIni = before;
            config.boot = false;
            start();
            profile::WriteStep stop = (profile::WriteStep)step;
            bool hit = false;
            profile::setWriteHook([&](profile::WriteStep s) {
                if (s == stop && !hit) {
                    hit = true;
                    return false;
                }
                return true;
            });
            if (install)
                win31::script(win31::op::escape(""));  // the setup dialog after Add: Cancel
            win31::AppletResult r = install ? dm->add(driver()) : dm->remove(driver());
            profile::setWriteHook(nullptr);
            std::string now = systemIni();
            // The applet's own [drivers] edit may follow; compare the
            // driver's section and everything but [drivers].
            std::string nowNoDrivers = now, beforeNoDrivers = before, afterNoDrivers = after;
            profile::deleteSection(&nowNoDrivers, "drivers");
            profile::deleteSection(&beforeNoDrivers, "drivers");
            profile::deleteSection(&afterNoDrivers, "drivers");
            ASSERT_TRUE(hit) << "the driver's write never reached this step";
            interruptions++;
            EXPECT_TRUE(nowNoDrivers == beforeNoDrivers || nowNoDrivers == afterNoDrivers) << now;
            for (const char* section : {"boot", "386Enh"})
                for (const std::string& key : profile::listKeys(before, section)) {
                    std::string a, b;
                    ASSERT_TRUE(profile::readValue(before, section, key, &a));
                    ASSERT_TRUE(profile::readValue(now, section, key, &b)) << section << " " << key;
                    EXPECT_EQ(a, b);
                }
            // A write reported as done must be in the file.
            if ((install ? r.install : r.remove) != 0) {
                EXPECT_EQ(nowNoDrivers, afterNoDrivers);
            }

            // After the reboot the same write goes through.
            dm.reset();
            dm = std::make_unique<win31::DriverManager>();
            if (install) win31::script(win31::op::escape(""));
            win31::AppletResult again = install ? dm->add(driver()) : dm->remove(driver());
            EXPECT_NE(install ? again.install : again.remove, 0);
            std::string finalText = systemIni();
            profile::deleteSection(&finalText, "drivers");
            EXPECT_EQ(finalText, afterNoDrivers);
            TearDown();
        }
    }
    std::printf("[ figures  ] SYSTEM.INI: %d interrupted writes, none left a mixed file\n",
                interruptions);
}

}  // namespace
