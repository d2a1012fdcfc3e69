// The persistence arrows on values above 32767, which can come from the
// "pers" key: the clamps compare the value as a signed 16-bit number, so such
// a value counts as negative.  The lower arrow takes it to 0; the upper
// arrow does not clamp it to 25000 but steps it on.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "tests/link/negotiate_fixture.h"

namespace {

const char kAdvanced[] = "Advanced";

class AdvancedPersistenceTest : public linktest::LinkFixture {};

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
    HWND setup = host::createWindow("Setup", RECT{120, 90, 500, 330});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pendingSettings = DriverSettings{NO_SPEED_LIMIT, 1, 4, 0x3F8, 1, c.start};
        host::script(c.up ? host::op::scrollUp(kAdvanced, IDC_ADV_PERSIST_SCROLL, c.shift)
                          : host::op::scrollDown(kAdvanced, IDC_ADV_PERSIST_SCROLL, c.shift));
        host::script(host::op::click(kAdvanced, IDOK));
        EXPECT_EQ(DialogBox(gState.hInstance, kAdvanced, setup, (FARPROC)AdvancedDlgProc), 0);
        EXPECT_EQ(host::pendingSteps(), 0u);
        EXPECT_EQ(pendingSettings.persistence, c.expected);
    }
    host::destroyWindow(setup);
}

}  // namespace
