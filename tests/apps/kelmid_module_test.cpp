// The real driver through the driver manager and MMSYSTEM, as Windows loads
// it at boot with no port configured: no hardware is touched, the devices
// are there and answer with their names.
#include <cstring>

#include "apps/mmsystem_app.h"
#include "core/state.h"
#include "platform/windows.h"
#include "tests/apps/app_fixture.h"

namespace {

struct KelmidModuleTest : AppTest {
    void SetUp() override {
        AppTest::SetUp();
        ResetDriverStateForLoad();
    }
    void TearDown() override {
        ResetDriverStateForLoad();
        AppTest::TearDown();
    }
};

TEST_F(KelmidModuleTest, BootsAndOffersItsTwoDevices) {
    ASSERT_TRUE(dm.boot(apps::kelmidModule));
    EXPECT_EQ(gState.hInstance, dm.instanceOf(apps::kelmidModule));
    EXPECT_EQ(gState.enableCount, 1);
    ASSERT_EQ(midiOutGetNumDevs(), 1u);
    ASSERT_EQ(midiInGetNumDevs(), 1u);
    MIDIOUTCAPS oc;
    MIDIINCAPS ic;
    ASSERT_EQ(apps::getOutputCaps(0, &oc), 0u);
    ASSERT_EQ(apps::getInputCaps(0, &ic), 0u);
    EXPECT_STREQ(oc.szPname, "Ostrel Serial MIDI Driver Out");
    EXPECT_STREQ(ic.szPname, "Ostrel Serial MIDI Driver In");

    apps::RecordingCallback cb;
    HMIDIOUT h = 0;
    ASSERT_EQ(midiOutOpen(&h, 0, cb.address(), 5, CALLBACK_FUNCTION), 0u);
    EXPECT_EQ(HIWORD(apps::driverInstanceOf(h)), 0);  // a slot reference in the low word
    EXPECT_EQ(midiOutClose(h), 0u);
    ASSERT_EQ(cb.events.size(), 2u);
    EXPECT_EQ(cb.events[0].message, static_cast<UINT>(MOM_OPEN));
    EXPECT_EQ(cb.events[1].message, static_cast<UINT>(MOM_CLOSE));
    EXPECT_EQ(cb.events[1].hDevice, h);

    dm.shutdown();
    EXPECT_EQ(gState.enableCount, 0);
}

}  // namespace
