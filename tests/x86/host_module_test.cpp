// The real driver through the driver manager and MMSYSTEM, as Windows loads
// it at boot with no port configured: no hardware is touched, the devices
// are there and answer with their names.
#include <cstring>

#include "core/settings.h"
#include "core/state.h"
#include "platform/windows.h"
#include "tests/support/app_fixture.h"
#include "ui/ui.h"
#include "win31/mmsystem/midi.h"
#include "win31/user/user_guest.h"
#include "x86/modules.h"

extern "C" {
extern char __start_kelmid_statics[];
extern char __stop_kelmid_statics[];
}

namespace {

struct KelmidModuleTest : AppTest {
    void SetUp() override {
        AppTest::SetUp();
        x86::restoreDriverStatics();
    }
    void TearDown() override {
        x86::restoreDriverStatics();
        AppTest::TearDown();
    }
};

// Every writable static of the driver folders is in the image a load puts
// back, whichever file it is in and whether it starts zeroed or not.
TEST_F(KelmidModuleTest, ALoadPutsBackEveryStaticOfTheDriver) {
    const char* first = __start_kelmid_statics;
    const char* last = __stop_kelmid_statics;
    EXPECT_EQ(std::size_t(last - first), x86::driverStaticsSize());
    struct Static {
        const char* name;
        const void* at;
        std::size_t size;
    } statics[] = {
        {"gState", &gState, sizeof gState},
        {"pendingSettings", &pendingSettings, sizeof pendingSettings},
        {"advancedWork", &advancedWork, sizeof advancedWork},
        {"comboPorts", comboPorts, sizeof comboPorts},
        {"comboSelection", &comboSelection, sizeof comboSelection},
    };
    for (const Static& s : statics) {
        const char* p = static_cast<const char*>(s.at);
        EXPECT_TRUE(p >= first && p + s.size <= last) << s.name << " is outside the image";
    }
    gState.enableCount = 5;
    gState.persistence = 1;
    pendingSettings.comPort = 3;
    advancedWork.irq = 9;
    comboPorts[7] = 4;
    comboSelection = 2;
    ASSERT_TRUE(x86::kelmidModule.load(0x0A00));
    EXPECT_EQ(gState.enableCount, 0);
    EXPECT_EQ(gState.persistence, 300);
    EXPECT_EQ(pendingSettings.comPort, 0);
    EXPECT_EQ(advancedWork.irq, 0);
    EXPECT_EQ(comboPorts[7], 0);
    EXPECT_EQ(comboSelection, 0);
    // The load registered the script's resources for the new instance, and
    // the unload takes them away again.
    EXPECT_NE(win31::resourcesFor(0x0A00).findDialog("Config"), nullptr);
    x86::kelmidModule.unload();
    EXPECT_EQ(win31::resourcesFor(0x0A00).findDialog("Config"), nullptr);
}

TEST_F(KelmidModuleTest, BootsAndOffersItsTwoDevices) {
    ASSERT_TRUE(dm.boot(x86::kelmidModule));
    EXPECT_EQ(gState.hInstance, dm.instanceOf(x86::kelmidModule));
    EXPECT_EQ(gState.enableCount, 1);
    ASSERT_EQ(midiOutGetNumDevs(), 1u);
    ASSERT_EQ(midiInGetNumDevs(), 1u);
    MIDIOUTCAPS oc;
    MIDIINCAPS ic;
    ASSERT_EQ(win31::getOutputCaps(0, &oc), 0u);
    ASSERT_EQ(win31::getInputCaps(0, &ic), 0u);
    EXPECT_STREQ(oc.szPname, "Ostrel Serial MIDI Driver Out");
    EXPECT_STREQ(ic.szPname, "Ostrel Serial MIDI Driver In");

    win31::RecordingCallback cb;
    HMIDIOUT h = 0;
    ASSERT_EQ(midiOutOpen(&h, 0, cb.address(), 5, CALLBACK_FUNCTION), 0u);
    EXPECT_EQ(HIWORD(win31::driverInstanceOf(h)), 0);  // a slot reference in the low word
    EXPECT_EQ(midiOutClose(h), 0u);
    ASSERT_EQ(cb.events.size(), 2u);
    EXPECT_EQ(cb.events[0].message, static_cast<UINT>(MOM_OPEN));
    EXPECT_EQ(cb.events[1].message, static_cast<UINT>(MOM_CLOSE));
    EXPECT_EQ(cb.events[1].hDevice, h);

    dm.shutdown();
    EXPECT_EQ(gState.enableCount, 0);
}

}  // namespace
