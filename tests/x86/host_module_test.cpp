// The real driver through the driver manager and MMSYSTEM, as Windows loads
// it at boot with no port configured: no hardware is touched, the devices
// are there and answer with their names.
#include <cstring>

#include "core/state.h"
#include "platform/windows.h"
#include "tests/support/app_fixture.h"
#include "win31/mmsystem/midi.h"
#include "x86/modules.h"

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
