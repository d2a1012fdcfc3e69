// MMSYSTEM services the driver calls: timeGetTime on virtual time and
// DriverCallback to function, window and task callbacks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "sim/machine.h"
#include "win31/mmsystem/mmsystem.h"
#include "win31/session.h"
#include "win31/user/app_windows.h"

namespace {

struct MmsystemTest : ::testing::Test {
    void SetUp() override { win31::resetWindows(); }
    void TearDown() override { win31::resetWindows(); }
    sim::Machine machine;
};

TEST_F(MmsystemTest, TimeGetTimeCountsVirtualMillisecondsAcrossTheWrap) {
    win31::setTimeStart(0xFFFFFFF0u);
    DWORD t0 = timeGetTime();
    EXPECT_EQ(t0, 0xFFFFFFF0u);
    machine.charge(20 * sim::kMillisecond);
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
    DWORD fn =
        win31::registerFunctionCallback([&](HANDLE h, UINT msg, DWORD user, DWORD p1, DWORD p2) {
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
    const win31::DriverCallbackCall& rec = win31::driverCallbackCalls().back();
    EXPECT_EQ(rec.flags, static_cast<UINT>(DCB_FUNCTION | DCB_NOSWITCH));
    EXPECT_TRUE(rec.result);

    // An address no application registered is a jump into nowhere.
    win31::unregisterFunctionCallback(fn);
    EXPECT_THROW(DriverCallback(fn, DCB_FUNCTION, 1, MOM_DONE, 0, 0, 0), sim::Fault);
}

TEST_F(MmsystemTest, WindowAndTaskCallbacksArePosted) {
    HWND w = win31::createAppWindow();
    WORD t = win31::createAppTask();
    EXPECT_GE(w, win31::kAppWindowBase);
    EXPECT_TRUE(DriverCallback(w, DCB_WINDOW | DCB_NOSWITCH, 0x0042, MOM_DONE, 5, 0x12340000, 9));
    EXPECT_TRUE(DriverCallback(MAKELONG(t, 0), DCB_TASK, 0x0043, MIM_LONGDATA, 5, 0x56780000, 9));
    win31::QueuedMessage m;
    ASSERT_TRUE(win31::popAppMessage(w, &m));
    EXPECT_EQ(m.message, static_cast<UINT>(MOM_DONE));
    EXPECT_EQ(m.wParam, 0x0042);                           // the device handle
    EXPECT_EQ(static_cast<DWORD>(m.lParam), 0x12340000u);  // dwParam1
    EXPECT_FALSE(win31::popAppMessage(w, &m));
    ASSERT_TRUE(win31::popTaskMessage(t, &m));
    EXPECT_EQ(m.message, static_cast<UINT>(MIM_LONGDATA));
    EXPECT_EQ(m.wParam, 0x0043);

    // Nothing to call: no callback, a window that is gone, an unknown type.
    win31::destroyAppWindow(w);
    EXPECT_FALSE(DriverCallback(w, DCB_WINDOW, 1, MOM_DONE, 0, 0, 0));
    EXPECT_FALSE(DriverCallback(0, DCB_NULL | DCB_NOSWITCH, 1, MOM_DONE, 0, 0, 0));
    EXPECT_FALSE(DriverCallback(0, DCB_FUNCTION, 1, MOM_DONE, 0, 0, 0));
    EXPECT_FALSE(DriverCallback(0x1234, 5, 1, MOM_DONE, 0, 0, 0));
    EXPECT_EQ(win31::driverCallbackCount(), 6u);
}

TEST_F(MmsystemTest, RecordKeepsOrderOfNestedCallbacksAndItsLimit) {
    DWORD inner = win31::registerFunctionCallback([](HANDLE, UINT, DWORD, DWORD, DWORD) {});
    DWORD outer = win31::registerFunctionCallback([&](HANDLE, UINT, DWORD, DWORD, DWORD) {
        DriverCallback(inner, DCB_FUNCTION, 2, MOM_DONE, 0, 0, 0);
    });
    win31::setDriverCallbackRecordLimit(2);
    DriverCallback(outer, DCB_FUNCTION, 1, MOM_OPEN, 0, 0, 0);
    DriverCallback(outer, DCB_FUNCTION, 1, MOM_CLOSE, 0, 0, 0);
    ASSERT_EQ(win31::driverCallbackCalls().size(), 2u);
    EXPECT_EQ(win31::driverCallbackCalls()[0].message, static_cast<UINT>(MOM_OPEN));
    EXPECT_EQ(win31::driverCallbackCalls()[1].message, static_cast<UINT>(MOM_DONE));
    EXPECT_TRUE(win31::driverCallbackCalls()[0].result);
    EXPECT_EQ(win31::driverCallbackCount(), 4u);
}

// The addresses follow the registration count (selector FFE3h down, 8
// apart; offsets 10h apart, the 4096th of a selector at offset 0), and only
// a registered one is a callback: DriverCallback reaches exactly the
// function registered there and stops the run for any other address.
TEST_F(MmsystemTest, CallbackAddressesFollowTheRegistrationCountAndNoOtherIsACallback) {
    std::vector<DWORD> addresses;
    int called = -1;
    for (int i = 0; i < 4098; ++i)
        addresses.push_back(win31::registerFunctionCallback(
            [&called, i](HANDLE, UINT, DWORD, DWORD, DWORD) { called = i; }));
    const struct {
        int index;
        DWORD address;
    } expected[] = {{0, 0xFFE30010u},    {1, 0xFFE30020u},    {4094, 0xFFE3FFF0u},
                    {4095, 0xFFE30000u}, {4096, 0xFFDB0010u}, {4097, 0xFFDB0020u}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.index);
        EXPECT_EQ(addresses[e.index], e.address);
        EXPECT_TRUE(win31::isFunctionCallback(e.address));
        called = -1;
        EXPECT_TRUE(DriverCallback(e.address, DCB_FUNCTION, 1, MIM_DATA, 0, 0, 0));
        EXPECT_EQ(called, e.index);
    }
    win31::unregisterFunctionCallback(addresses[4096]);
    const DWORD strangers[] = {
        0xFFE30018u,  // between two
        0xFFE30008u,  // below the first offset
        0xFFE40010u,  // not a selector of the series
        0xFFEB0010u,  // above the top one
        0xFFDB0030u,  // the next one, not yet given out
        0xFFD30010u,  // a selector not yet given out
        0xFFDB0010u,  // unregistered
        0x00070010u,  // a local-table selector
    };
    for (DWORD a : strangers) {
        SCOPED_TRACE(a);
        EXPECT_FALSE(win31::isFunctionCallback(a));
        called = -1;
        try {
            DriverCallback(a, DCB_FUNCTION, 1, MIM_DATA, 0, 0, 0);
            ADD_FAILURE() << "no fault";
        } catch (const sim::Fault& f) {
            char text[96];
            wsprintf(text, "MMSYSTEM: DriverCallback to %04X:%04X, which is no callback", HIWORD(a),
                     LOWORD(a));
            EXPECT_NE(f.message.find(text), std::string::npos) << f.message;
        }
        EXPECT_EQ(called, -1);
    }
}

// A callback may unregister itself and another one, clear the record or
// reset the whole simulated Windows during its call: the call goes on with
// its function (and what it holds) intact, returns TRUE, and the function
// goes only once its last call has returned.
TEST_F(MmsystemTest, CallbackOutlivesItsRegistrationUntilItsLastCallReturns) {
    enum Action { kUnregisterSelf, kUnregisterBoth, kClearRecord, kResetWindows };
    const Action actions[] = {kUnregisterSelf, kUnregisterBoth, kClearRecord, kResetWindows};
    for (Action action : actions) {
        SCOPED_TRACE(action);
        win31::resetWindows();
        DWORD other = win31::registerFunctionCallback([](HANDLE, UINT, DWORD, DWORD, DWORD) {});
        auto token = std::make_shared<std::string>("held by the callback");
        std::weak_ptr<std::string> watch = token;
        DWORD self = 0;
        int depth = 0;
        std::vector<std::string> seen;
        self = win31::registerFunctionCallback([&, token](HANDLE, UINT, DWORD, DWORD, DWORD) {
            if (++depth == 1) {
                // Once more from inside, as a MIDI thru at interrupt time
                // would: the inner call does the deed.
                EXPECT_TRUE(DriverCallback(self, DCB_FUNCTION, 2, MIM_DATA, 0, 0, 0));
            } else {
                switch (action) {
                case kUnregisterSelf: win31::unregisterFunctionCallback(self); break;
                case kUnregisterBoth:
                    win31::unregisterFunctionCallback(other);
                    win31::unregisterFunctionCallback(self);
                    break;
                case kClearRecord: win31::clearDriverCallbackCalls(); break;
                case kResetWindows: win31::resetWindows(); break;
                }
            }
            seen.push_back(*token);
            --depth;
        });
        token.reset();
        EXPECT_TRUE(DriverCallback(self, DCB_FUNCTION, 1, MIM_DATA, 0, 0, 0));
        EXPECT_EQ(seen, std::vector<std::string>(2, "held by the callback"));
        bool selfGone = action != kClearRecord;
        EXPECT_EQ(win31::isFunctionCallback(self), !selfGone);
        EXPECT_EQ(watch.expired(), selfGone);
        EXPECT_EQ(win31::isFunctionCallback(other),
                  action == kUnregisterSelf || action == kClearRecord);
        // What the record keeps: both calls and their results, except where
        // the callback cleared it.
        const auto& rec = win31::driverCallbackCalls();
        if (action == kClearRecord || action == kResetWindows) {
            EXPECT_TRUE(rec.empty());
        } else {
            ASSERT_EQ(rec.size(), 2u);
            EXPECT_TRUE(rec[0].result);
            EXPECT_TRUE(rec[1].result);
        }
        if (action == kResetWindows) {
            // Registration starts over: the address is given out again, to
            // the new function alone.
            int calls = 0;
            EXPECT_EQ(win31::registerFunctionCallback(
                          [&calls](HANDLE, UINT, DWORD, DWORD, DWORD) { ++calls; }),
                      other);
            EXPECT_TRUE(DriverCallback(other, DCB_FUNCTION, 1, MIM_DATA, 0, 0, 0));
            EXPECT_EQ(calls, 1);
        }
        if (selfGone) {
            EXPECT_THROW(DriverCallback(self, DCB_FUNCTION, 1, 0, 0, 0, 0), sim::Fault);
        }
    }
}

// A callback that clears the record, or resets Windows, and then makes more
// calls: those calls' entries keep their own results, not those of the calls
// still under way that had entries in the record before it was cleared.
TEST_F(MmsystemTest, ClearedRecordKeepsTheResultsOfTheCallsMadeSince) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset);
        win31::resetWindows();
        DWORD fn = 0;
        int depth = 0;
        fn = win31::registerFunctionCallback([&](HANDLE, UINT, DWORD, DWORD, DWORD) {
            if (++depth == 1) {
                EXPECT_TRUE(DriverCallback(fn, DCB_FUNCTION, 2, MIM_DATA, 0, 0, 0));
            } else {
                if (reset)
                    win31::resetWindows();
                else
                    win31::clearDriverCallbackCalls();
                // To a window that is not there: nothing posted.
                EXPECT_FALSE(DriverCallback(0x0777, DCB_WINDOW, 3, MIM_DATA, 0, 0, 0));
                EXPECT_FALSE(DriverCallback(0x0778, DCB_WINDOW, 3, MIM_DATA, 0, 0, 0));
            }
            --depth;
        });
        EXPECT_TRUE(DriverCallback(fn, DCB_FUNCTION, 1, MIM_DATA, 0, 0, 0));
        const auto& rec = win31::driverCallbackCalls();
        ASSERT_EQ(rec.size(), 2u);
        for (const win31::DriverCallbackCall& c : rec) {
            EXPECT_EQ(c.flags, static_cast<UINT>(DCB_WINDOW));
            EXPECT_FALSE(c.result);
        }
        EXPECT_EQ(win31::driverCallbackCount(), 2u);
    }
}

// The application's frame is on the back trace for the length of the call.
TEST_F(MmsystemTest, CallbackRunsUnderItsOwnFrame) {
    std::string trace;
    DWORD fn = win31::registerFunctionCallback(
        [&](HANDLE, UINT, DWORD, DWORD, DWORD) { trace = machine.backTrace(); });
    machine.pushFrame("MODMESSAGE", 8);
    DriverCallback(fn, DCB_FUNCTION, 1, MOM_DONE, 0, 0x12340000, 0);
    EXPECT_NE(trace.find("application callback"), std::string::npos) << trace;
    EXPECT_NE(trace.find("MODMESSAGE"), std::string::npos) << trace;
    EXPECT_EQ(machine.backTrace().find("application callback"), std::string::npos);
    machine.popFrame();
}

}  // namespace
