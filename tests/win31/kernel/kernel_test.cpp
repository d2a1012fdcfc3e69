// KERNEL and USER basics of the simulated Windows.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/windows.h"
#include "sim/machine.h"
#include "win31/drivers/def_driver_proc.h"
#include "win31/kernel/kernel.h"
#include "win31/session.h"

namespace {

struct KernelTest : ::testing::Test {
    void SetUp() override { win31::resetWindows(); }
    void TearDown() override { win31::resetWindows(); }
};

BOOL ProcA(HWND, UINT, WPARAM, LPARAM) { return TRUE; }
BOOL ProcB(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

TEST_F(KernelTest, VersionIsSettable) {
    EXPECT_EQ(LOWORD(GetVersion()), 0x0A03);  // 3.10: major in the low byte
    EXPECT_EQ(HIWORD(GetVersion()), 0x0500);  // DOS 5.00
    win31::setWindowsVersion(3, 0);
    EXPECT_EQ(LOWORD(GetVersion()), 0x0003);
    win31::setWindowsVersion(3, 11);
    win31::setDosVersion(6, 22);
    EXPECT_EQ(GetVersion(), 0x06160B03u);
}

TEST_F(KernelTest, ProcInstancesAreCountedPerProcedure) {
    FARPROC a1 = MakeProcInstance(ProcA, 0x100);
    FARPROC a2 = MakeProcInstance(ProcA, 0x100);
    FARPROC b = MakeProcInstance(ProcB, 0x100);
    EXPECT_EQ(a1(0, 0, 0, 0), TRUE);  // the instance calls the procedure
    EXPECT_EQ(win31::liveProcInstances(), 3);
    FreeProcInstance(a1);
    FreeProcInstance(b);
    EXPECT_EQ(win31::liveProcInstances(), 1);  // one of ProcA's never freed
    FreeProcInstance(a2);
    EXPECT_EQ(win31::liveProcInstances(), 0);
    EXPECT_EQ(win31::procInstancesMade(), 3);
    EXPECT_THROW(FreeProcInstance(b), sim::Fault);  // freed twice
    EXPECT_EQ(MakeProcInstance(nullptr, 0x100), nullptr);
}

TEST_F(KernelTest, DefDriverProcAnswersAndRecordsAllArguments) {
    struct {
        UINT message;
        LRESULT expect;
    } cases[] = {{0, 0},      {11, 0},       {0x4000, 0},
                 {0xFFFF, 0}, {DRV_LOAD, 1}, {DRV_INSTALL, DRVCNF_OK}};
    for (const auto& c : cases) {
        EXPECT_EQ(DefDriverProc(0x12345678, 0xABCD, c.message, -2, 0x7FFFFFFF), c.expect);
        const win31::DefDriverProcCall& call = win31::defDriverProcCalls().back();
        EXPECT_EQ(call.dwDriverID, 0x12345678u);
        EXPECT_EQ(call.hDriver, 0xABCD);
        EXPECT_EQ(call.message, c.message);
        EXPECT_EQ(call.lParam1, -2);
        EXPECT_EQ(call.lParam2, 0x7FFFFFFF);
    }
    EXPECT_EQ(win31::defDriverProcCalls().size(), 6u);
}

TEST_F(KernelTest, StringsAndLocalHeap) {
    char buf[40];
    EXPECT_EQ(lstrcpy(buf, "Ostrel Serial MIDI Driver"), buf);
    EXPECT_EQ(lstrcat(buf, " Out"), buf);
    EXPECT_STREQ(buf, "Ostrel Serial MIDI Driver Out");
    EXPECT_THROW(lstrcpy(buf, nullptr), sim::Fault);
    EXPECT_TRUE(LocalInit(0, 0, 2048));
    ASSERT_EQ(win31::localInitCalls().size(), 1u);
    EXPECT_EQ(win31::localInitCalls()[0].end, 2048);
}

}  // namespace
