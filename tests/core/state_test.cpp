// The driver state record's load values, the critical-section pair, client
// notification and the shared message-length tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/settings.h"
#include "core/state.h"
#include "link/link.h"
#include "platform/hw.h"
#include "sim/pc.h"
#include "tests/support/driver_under_test.h"
#include "win31/mmsystem/mmsystem.h"
#include "win31/session.h"
#include "win31/user/app_windows.h"
#include "x86/modules.h"

namespace {

// These tests pin down the parts of the driver that other code takes for granted: the values the
// state record holds after loading, the widths and order of its fields, and the message-length
// tables. The later ones run on a simulated PC and check that nested critical sections restore the
// interrupt flag they found, and that NotifyClient turns a client's open flags into a driver
// callback. Load values are checked by spoiling the data, restoring the driver statics and then
// reading the fields.
TEST(DriverStateLoad, EveryFieldHasItsLoadValue) {
    // Scribble over the record, then reload: everything is back.
    std::memset(&gState, 0xA5, sizeof gState);
    // pendingSettings lies outside gState, so the memset does not reach it. Nonzero values make
    // the all-zero check at the end meaningful.
    pendingSettings = {1, 2, 3, 4, 5, 6};
    x86::restoreDriverStatics();
    const DriverState& s = gState;

    EXPECT_EQ(s.comPort, 0);
    EXPECT_EQ(s.portBase, 0xFFFF);
    EXPECT_EQ(s.irq, 0xFFFF);
    EXPECT_EQ(s.speedLimit, 0xFFFF);
    // This is the load value only; reading a SYSTEM.INI without a pers key replaces it with
    // 0xFFFF.
    EXPECT_EQ(s.persistence, 300);
    EXPECT_EQ(s.warnings, 1);
    EXPECT_EQ(s.portConfigured, 0);
    EXPECT_EQ(s.installMode, 0);
    EXPECT_EQ(s.debugBoxes, 0);

    EXPECT_EQ(s.hInstance, 0);
    EXPECT_EQ(s.enableCount, 0);
    EXPECT_EQ(s.inputOpenCount, 0);
    EXPECT_EQ(s.outputOpenCount, 0);

    EXPECT_EQ(s.linkSpeed, 18);
    EXPECT_EQ(s.hostSpeed, 0);
    EXPECT_EQ(s.model, 0);
    EXPECT_EQ(s.replyAck, 0);
    EXPECT_EQ(s.linkBusy, 0);
    EXPECT_EQ(s.portHeld, 0);
    EXPECT_EQ(s.vcdEntry, 0u);

    EXPECT_EQ(s.uartOpen, 0);
    EXPECT_EQ(s.fifoPresent, 0);
    // The register addresses start out as those of COM1 although portBase is still 0xFFFF. THR,
    // RBR and DLL share offset 0, and IER and DLM share offset 1, because the UART selects between
    // them by access direction and the divisor latch bit.
    EXPECT_EQ(s.portThr, 0x3F8);
    EXPECT_EQ(s.portRbr, 0x3F8);
    EXPECT_EQ(s.portDll, 0x3F8);
    EXPECT_EQ(s.portIer, 0x3F9);
    EXPECT_EQ(s.portDlm, 0x3F9);
    EXPECT_EQ(s.portIir, 0x3FA);
    EXPECT_EQ(s.portLcr, 0x3FB);
    EXPECT_EQ(s.portMcr, 0x3FC);
    EXPECT_EQ(s.portLsr, 0x3FD);
    EXPECT_EQ(s.portMsr, 0x3FE);
    EXPECT_EQ(s.eoiCommands, 0);
    EXPECT_EQ(s.irqMask, 0);
    EXPECT_EQ(s.savedPicMasks, 0);
    EXPECT_EQ(s.savedVector, 0u);
    EXPECT_EQ(s.pollCountdown, 0);

    EXPECT_EQ(s.txBusy, 0);
    EXPECT_EQ(s.txHead, 0);
    EXPECT_EQ(s.txTail, 0);
    EXPECT_EQ(s.outBusy, 0);
    EXPECT_EQ(s.pendingClocks, 0);
    EXPECT_EQ(s.runningStatus, 0);
    EXPECT_EQ(s.statusRefresh, 0);
    EXPECT_EQ(s.reqHead, 0);
    EXPECT_EQ(s.reqTail, 0);
    // A zero dwCallback marks a free slot. EXPECT_EQ takes its arguments by reference, which
    // cannot bind to a packed field, so the DWORD cast makes a temporary copy.
    for (const OutputClient& slot : s.outSlots)
        EXPECT_EQ(DWORD(slot.dwCallback), 0u) << "every output slot free";  // packed: by value

    EXPECT_EQ(s.inputClients, 0u);
    EXPECT_EQ(s.parse.inSysex, 0);
    EXPECT_EQ(s.parse.channelStatus, 0);
    EXPECT_EQ(s.parse.held, 0);
    EXPECT_EQ(s.parse.message[0], 0);

    EXPECT_EQ(s.matchState, &MatchIdle);
    EXPECT_EQ(s.matchLen, 0);

    const DriverSettings& p = pendingSettings;
    // The OR is 0 only if all six fields are 0.
    EXPECT_EQ(p.speedLimit | p.comPort | p.irq | p.portBase | p.warnings | p.persistence, 0)
        << "the setup dialog's pending copy is all zero at load";
}

// The host build has to keep the 16-bit layout. Entries such as vcdEntry and inputClients are 4
// bytes, the size of a far pointer, and not the size of a native pointer on a 64-bit host.
TEST(DriverStateLoad, FieldWidthsFollowTheTarget) {
    EXPECT_EQ(sizeof gState.comPort, 2u);
    EXPECT_EQ(sizeof gState.installMode, 1u);
    EXPECT_EQ(sizeof gState.model, 1u);
    EXPECT_EQ(sizeof gState.replyAck, 1u);
    EXPECT_EQ(sizeof gState.uartOpen, 1u);
    EXPECT_EQ(sizeof gState.vcdEntry, 4u);
    EXPECT_EQ(sizeof gState.savedVector, 4u);
    EXPECT_EQ(sizeof gState.inputClients, 4u);
    EXPECT_EQ(sizeof gState.txQueue, 256u);
    EXPECT_EQ(sizeof gState.matchBuf, 16u);
    EXPECT_EQ(sizeof gState.statusRefresh, 1u);
    EXPECT_EQ(sizeof gState.parse.messageTime, 4u);
    EXPECT_EQ(sizeof gState.parse.message, 4u);
    // 4 + 4 + 2 + 4 bytes for callback, instance, handle and flags. Ordinary alignment would put
    // two bytes of padding after the handle and make it 16.
    EXPECT_EQ(sizeof(ClientHead), 14u);
    // The InputClient record, field by field in its order.
    EXPECT_EQ(IC_dwInstance, IC_dwCallback + 4);
    EXPECT_EQ(IC_hMidi, IC_dwInstance + 4);
    EXPECT_EQ(IC_dwFlags, IC_hMidi + 2);
    EXPECT_EQ(IC_nextClient, IC_dwFlags + 4);
    EXPECT_EQ(IC_runFlags, IC_nextClient + 4);
    // runFlags is a single byte, so the fields after it lie at odd distances from dwCallback:
    // sysexTime at 19, and the record ends at 35. Padding here would move each later offset.
    EXPECT_EQ(IC_sysexTime, IC_runFlags + 1);
    EXPECT_EQ(IC_startTime, IC_sysexTime + 4);
    EXPECT_EQ(IC_sysexCount, IC_startTime + 4);
    EXPECT_EQ(IC_headBuffer, IC_sysexCount + 4);
    EXPECT_EQ(IC_SIZE, IC_headBuffer + 4);
}

// Lengths include the status byte. Channel messages are indexed by (status >> 4) & 7, so 0x90 uses
// entry 1 and gives 3, and 0xC0 uses entry 4 and gives 2. System messages are indexed by the low
// nibble.
TEST(MessageLengths, Tables) {
    const BYTE channel[] = {3, 3, 3, 3, 2, 2, 3, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ChannelMessageLength[i], channel[i]) << "high nibble " << (8 + i);
    // A system status looked up as a channel one gives 0.
    for (int b = 0xF0; b <= 0xFF; ++b) EXPECT_EQ(ChannelMessageLength[(b >> 4) & 7], 0);
    const BYTE system[] = {1, 2, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(SystemMessageLength[i], system[i]) << std::hex << (0xF0 + i);
}

// Each test gets its own PC, and the driver statics are restored only once it exists.
class StateOnPc : public ::testing::Test {
protected:
    std::unique_ptr<sim::Pc> pc;
    void SetUp() override {
        KELMID_HOST_BUILD_ONLY("tests the state record itself");
        pc = std::make_unique<sim::Pc>();
        win31::resetWindows();
        x86::restoreDriverStatics();
    }
    void TearDown() override { pc.reset(); }
};

TEST_F(StateOnPc, CriticalSectionsNestWithoutEnablingEarly) {
    // Sets a known starting state, since the outer DisableInts is expected to return 1 for
    // interrupts that were on.
    CpuEnableInterrupts();
    WORD outer = DisableInts();
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(CpuInterruptsEnabled(), 0);
    // DisableInts returns the state it found, here 0, and RestoreInts puts back just that. This is
    // what makes the pair nest.
    WORD inner = DisableInts();
    EXPECT_EQ(inner, 0);
    RestoreInts(inner);
    EXPECT_EQ(CpuInterruptsEnabled(), 0) << "an inner restore must leave them off";
    RestoreInts(outer);
    EXPECT_EQ(CpuInterruptsEnabled(), 1);

    // Entered with interrupts off (at interrupt time): they stay off.
    CpuDisableInterrupts();
    WORD saved = DisableInts();
    RestoreInts(saved);
    EXPECT_EQ(CpuInterruptsEnabled(), 0);
    CpuEnableInterrupts();
}

TEST_F(StateOnPc, NotifyClient) {
    // The type says function but the address is 0. NotifyClient returns 0 and makes no callback,
    // whatever the flags hold.
    ClientHead none = {0, 0x1234, 7, CALLBACK_FUNCTION};
    EXPECT_EQ(NotifyClient(&none, MIM_DATA, 1, 2), 0u);
    EXPECT_TRUE(win31::driverCallbackCalls().empty());

    struct Got {
        HANDLE h;
        UINT msg;
        DWORD user, p1, p2;
    };
    std::vector<Got> got;
    // The returned value serves as the callback address in ClientHead. The lambda refers to the
    // local vector, so it must not be called once the test has returned.
    DWORD fn =
        win31::registerFunctionCallback([&](HANDLE h, UINT msg, DWORD user, DWORD p1, DWORD p2) {
            got.push_back({h, msg, user, p1, p2});
        });
    // The extra low bit must not reach the callback: 0x00030001 shifted right by 16 is 3,
    // DCB_FUNCTION, and with DCB_NOSWITCH the flags are 0x0B.
    ClientHead head = {fn, 0xCAFEBABE, 0x42, CALLBACK_FUNCTION | 0x0001};
    EXPECT_NE(NotifyClient(&head, MIM_LONGDATA, 0x11112222, 0x33334444), 0u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].h, 0x42);
    EXPECT_EQ(got[0].msg, (UINT)MIM_LONGDATA);
    EXPECT_EQ(got[0].user, 0xCAFEBABEu);
    EXPECT_EQ(got[0].p1, 0x11112222u);
    EXPECT_EQ(got[0].p2, 0x33334444u);
    ASSERT_EQ(win31::driverCallbackCalls().size(), 1u);
    // The high word of the open flags, and no stack switch.
    EXPECT_EQ(win31::driverCallbackCalls()[0].flags, DCB_FUNCTION | DCB_NOSWITCH);
    win31::unregisterFunctionCallback(fn);
}

TEST_F(StateOnPc, NotifyClientPassesWindowCallbacksOn) {
    HWND w = win31::createAppWindow();
    // For a window client the callback field carries the window handle, and the notification
    // arrives as a message in that window's queue.
    ClientHead head = {w, 9, 0x55, CALLBACK_WINDOW};
    NotifyClient(&head, MIM_DATA, 0x403C90, 17);
    ASSERT_EQ(win31::driverCallbackCalls().size(), 1u);
    EXPECT_EQ(win31::driverCallbackCalls()[0].flags, DCB_WINDOW | DCB_NOSWITCH);
    win31::QueuedMessage m;
    ASSERT_TRUE(win31::popAppMessage(w, &m));
    EXPECT_EQ(m.message, (UINT)MIM_DATA);
    win31::destroyAppWindow(w);
}

}  // namespace
