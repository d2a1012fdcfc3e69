// MMSYSTEM services the driver calls: timeGetTime on virtual time and
// DriverCallback to function, window and task callbacks.
#include <gtest/gtest.h>

#include <vector>

#include "platform/host/windows_env.h"
#include "platform/windows.h"
#include "sim/machine.h"

namespace {

// Checks the millisecond clock against the machine's virtual time, and DriverCallback against the
// three kinds of target its flags select: a registered function, a window or a task. Function
// callbacks are observed through captured arguments, posted ones by popping the target's queue,
// and both through the host's record of calls. The resets around each test keep the expected call
// counts absolute.
struct MmsystemTest : ::testing::Test {
    void SetUp() override { host::resetWindows(); }
    void TearDown() override { host::resetWindows(); }
    sim::Machine machine;
};

TEST_F(MmsystemTest, TimeGetTimeCountsVirtualMillisecondsAcrossTheWrap) {
    host::setTimeStart(0xFFFFFFF0u);
    DWORD t0 = timeGetTime();
    EXPECT_EQ(t0, 0xFFFFFFF0u);
    machine.charge(20 * sim::kMillisecond);
    // The start value lies 16 ms before the wrap, so 20 ms later the clock reads 4, and 4 -
    // 0xFFFFFFF0 modulo 2^32 is 20 again.
    DWORD t1 = timeGetTime();
    EXPECT_LT(t1, t0);                            // wrapped
    EXPECT_EQ(static_cast<DWORD>(t1 - t0), 20u);  // differences modulo 2^32 still hold
}

TEST_F(MmsystemTest, TimeGetTimeCostsItsTimeAndIsACheckPoint) {
    sim::Time before = machine.now();
    std::uint64_t checks = machine.checkPointCount();
    timeGetTime();
    EXPECT_EQ(machine.now() - before, machine.profile().timeGetTimeCall);
    EXPECT_EQ(machine.checkPointCount(), checks + 1);
    bool taken = false;
    // The handler is armed for the next check point, which the timeGetTime call below supplies.
    machine.interruptAtCheckPoint(1, [&] { taken = true; });
    timeGetTime();
    EXPECT_TRUE(taken);
}

TEST_F(MmsystemTest, FunctionCallbackGetsEveryArgument) {
    struct Got {
        HANDLE h;
        UINT msg;
        DWORD user, p1, p2;
    };
    std::vector<Got> got;
    // The callback writes to got by reference, so got has to outlive the registration.
    DWORD fn =
        host::registerFunctionCallback([&](HANDLE h, UINT msg, DWORD user, DWORD p1, DWORD p2) {
            got.push_back({h, msg, user, p1, p2});
        });
    EXPECT_NE(fn, 0u);
    EXPECT_TRUE(DriverCallback(fn, DCB_FUNCTION | DCB_NOSWITCH, 0x1234, MIM_DATA, 0xCAFEF00D,
                               0x00403C90, 77));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].h, 0x1234);
    EXPECT_EQ(got[0].msg, static_cast<UINT>(MIM_DATA));
    EXPECT_EQ(got[0].user, 0xCAFEF00Du);
    EXPECT_EQ(got[0].p1, 0x00403C90u);
    EXPECT_EQ(got[0].p2, 77u);
    const host::DriverCallbackCall& rec = host::driverCallbackCalls().back();
    EXPECT_EQ(rec.flags, static_cast<UINT>(DCB_FUNCTION | DCB_NOSWITCH));
    EXPECT_TRUE(rec.result);

    // An address no application registered is a jump into nowhere.
    host::unregisterFunctionCallback(fn);
    EXPECT_THROW(DriverCallback(fn, DCB_FUNCTION, 1, MOM_DONE, 0, 0, 0), sim::Fault);
}

TEST_F(MmsystemTest, WindowAndTaskCallbacksArePosted) {
    HWND w = host::createAppWindow();
    WORD t = host::createAppTask();
    EXPECT_GE(w, host::kAppWindowBase);
    EXPECT_TRUE(DriverCallback(w, DCB_WINDOW | DCB_NOSWITCH, 0x0042, MOM_DONE, 5, 0x12340000, 9));
    // The task handle travels in the low word of the callback address, with the high word zero.
    EXPECT_TRUE(DriverCallback(MAKELONG(t, 0), DCB_TASK, 0x0043, MIM_LONGDATA, 5, 0x56780000, 9));
    host::QueuedMessage m;
    ASSERT_TRUE(host::popAppMessage(w, &m));
    EXPECT_EQ(m.message, static_cast<UINT>(MOM_DONE));
    EXPECT_EQ(m.wParam, 0x0042);                           // the device handle
    EXPECT_EQ(static_cast<DWORD>(m.lParam), 0x12340000u);  // dwParam1
    // The second pop finds nothing: one callback posts one message, and the task's message did not
    // land in the window's queue.
    EXPECT_FALSE(host::popAppMessage(w, &m));
    ASSERT_TRUE(host::popTaskMessage(t, &m));
    EXPECT_EQ(m.message, static_cast<UINT>(MIM_LONGDATA));
    EXPECT_EQ(m.wParam, 0x0043);

    // Nothing to call: no callback, a window that is gone, an unknown type.
    host::destroyAppWindow(w);
    EXPECT_FALSE(DriverCallback(w, DCB_WINDOW, 1, MOM_DONE, 0, 0, 0));
    EXPECT_FALSE(DriverCallback(0, DCB_NULL | DCB_NOSWITCH, 1, MOM_DONE, 0, 0, 0));
    // Address 0 is simply refused, whereas a nonzero address that is not registered raises a
    // fault.
    EXPECT_FALSE(DriverCallback(0, DCB_FUNCTION, 1, MOM_DONE, 0, 0, 0));
    EXPECT_FALSE(DriverCallback(0x1234, 5, 1, MOM_DONE, 0, 0, 0));
    // Refused calls count too: two delivered and four refused.
    EXPECT_EQ(host::driverCallbackCount(), 6u);
}

TEST_F(MmsystemTest, RecordKeepsOrderOfNestedCallbacksAndItsLimit) {
    DWORD inner = host::registerFunctionCallback([](HANDLE, UINT, DWORD, DWORD, DWORD) {});
    DWORD outer = host::registerFunctionCallback([&](HANDLE, UINT, DWORD, DWORD, DWORD) {
        DriverCallback(inner, DCB_FUNCTION, 2, MOM_DONE, 0, 0, 0);
    });
    // Two outer calls with one nested call each make four, but only the first two are kept:
    // MOM_OPEN and the MOM_DONE inside it. MOM_CLOSE and its nested call only raise the count.
    host::setDriverCallbackRecordLimit(2);
    DriverCallback(outer, DCB_FUNCTION, 1, MOM_OPEN, 0, 0, 0);
    DriverCallback(outer, DCB_FUNCTION, 1, MOM_CLOSE, 0, 0, 0);
    ASSERT_EQ(host::driverCallbackCalls().size(), 2u);
    // MOM_OPEN stands before the MOM_DONE it caused, so calls are listed in the order they begin,
    // not the order they return.
    EXPECT_EQ(host::driverCallbackCalls()[0].message, static_cast<UINT>(MOM_OPEN));
    EXPECT_EQ(host::driverCallbackCalls()[1].message, static_cast<UINT>(MOM_DONE));
    EXPECT_TRUE(host::driverCallbackCalls()[0].result);
    EXPECT_EQ(host::driverCallbackCount(), 4u);
}

}  // namespace
