// The loader and the module on a small library built with the Win16
// toolchain from tests/x86/fixtures/testdrv.c (skipped without one): the
// library entry's registers, a fresh data segment per load, imports by
// ordinal with pascal and cdecl arguments, KERNEL's constants, ports, the
// exported prologue, and faults named from the map file.
#include <gtest/gtest.h>

#include <filesystem>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/farmem.h"
#include "platform/windows.h"
#include "sim/pc.h"
#include "tests/support/temp_path.h"
#include "win31/kernel/global_heap.h"
#include "win31/kernel/kernel.h"
#include "win31/session.h"
#include "x86/cpu.h"
#include "x86/modules.h"

#ifndef KELMID_X86_TEST_DRIVER
#define KELMID_X86_TEST_DRIVER ""
#endif

namespace {

const char* kPath = KELMID_X86_TEST_DRIVER;

bool haveDriver() {
    std::ifstream f(kPath);
    return kPath[0] && f.good();
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        win31::resetWindows();
        windir = testutil::makeTempDirectory("kelmid-x86");
        ASSERT_FALSE(windir.empty());
        win31::setWindowsDirectory(windir);
        if (!haveDriver()) GTEST_SKIP() << "no Win16 toolchain: the test library was not built";
        std::string error;
        module = x86::driverFromFile(kPath, &error);
        ASSERT_TRUE(module) << error;
    }
    void TearDown() override {
        module.reset();
        std::error_code ignored;
        if (!windir.empty()) std::filesystem::remove_all(windir, ignored);
    }
    void loadAndEnter() {
        ASSERT_TRUE(module->load(kInstance)) << module->loadError();
        ASSERT_EQ(module->libMain(kInstance, module->dataSegment(), module->heapSize(), 0), 1);
    }
    LRESULT send(UINT msg, LPARAM l1 = 0) { return module->driverProc(1, 2, msg, l1, 0); }
    std::string faultOf(UINT msg, LPARAM l1 = 0) {
        try {
            send(msg, l1);
        } catch (const sim::Fault& f) {
            return f.message;
        }
        return "no fault";
    }

    static constexpr HINSTANCE kInstance = 0x1234;
    sim::Pc pc;
    std::string windir;
    std::unique_ptr<win31::DriverModule> module;
};

TEST_F(ModuleTest, TheModuleHeaderGivesNameDescriptionHeapAndEntries) {
    EXPECT_STREQ(module->moduleName(), "TESTDRV");
    EXPECT_STREQ(module->description(), "MIDI:Engine test library");
    EXPECT_STREQ(module->fileName(), "testdrv.drv");
    EXPECT_EQ(module->heapSize(), 1024);
    EXPECT_FALSE(module->hasModMessage());
}

TEST_F(ModuleTest, TheLibraryEntryGetsItsRegistersAndEveryLoadIsFresh) {
    loadAndEnter();
    EXPECT_EQ(send(0x4000), 1);
    EXPECT_EQ(send(0x4001), MAKELONG(kInstance, 1024));
    EXPECT_EQ(send(0x4003), module->dataSegment());
    EXPECT_EQ(module->wep(1), 41);
    module->unload();
    loadAndEnter();
    EXPECT_EQ(send(0x4000), 1) << "the data segment kept a value from the last load";
    FARPTR cmd = win31::globalHeap(pc.machine()).allocBlock(16);
    ASSERT_EQ(module->libMain(kInstance, module->dataSegment(), module->heapSize(), cmd), 1);
    EXPECT_EQ(static_cast<DWORD>(send(0x4002)), cmd);
    module->unload();
}

TEST_F(ModuleTest, ImportsTakeTheirArgumentsAndKernelConstantsHaveTheirValues) {
    loadAndEnter();
    // wsprintf (cdecl) gives "-5-ab-002c" (10 characters); no profile: 7.
    EXPECT_EQ(send(0x4004, -5), 10 * 1000 + 7);
    EXPECT_EQ(send(0x4005), MAKELONG(pc.biosDataWord(0), 8));
    EXPECT_EQ(send(0x4013) & 0xFFFF, GetVersion() & 0xFFFF);
    module->unload();
}

TEST_F(ModuleTest, PortsAndTheInterruptFlagReachTheMachine) {
    loadAndEnter();
    sim::Time t0 = pc.now();
    EXPECT_EQ(send(0x4006, 0xA5), 0xA5);
    const sim::MachineProfile& p = pc.machine().profile();
    EXPECT_EQ(pc.now() - t0, 2 * p.portAccess + p.ioDelay);
    EXPECT_EQ(send(0x4007), 1);
    EXPECT_TRUE(pc.machine().interruptsEnabled());
    module->unload();
}

TEST_F(ModuleTest, AnExportedProcedureLoadsItsDataSegmentAndAnUnexportedOneDoesNot) {
    loadAndEnter();
    x86::Cpu& cpu = x86::Cpu::forCurrentMachine();
    DWORD exported = static_cast<DWORD>(send(0x4008));
    DWORD plain = static_cast<DWORD>(send(0x4009));
    // Called as USER calls a dialog procedure: pascal (hwnd, msg, wParam, lParam).
    EXPECT_EQ(cpu.callFar(exported, {7, 0x10, 0, 0, 0}) & 0xFFFF, 0x11u);
    try {
        cpu.callFar(plain, {7, 0x10, 0, 0, 0});
        FAIL() << "a procedure that does not load its data segment ran";
    } catch (const sim::Fault& f) {
        EXPECT_NE(f.message.find("in the code from NODSPROC"), std::string::npos) << f.message;
        EXPECT_NE(f.message.find("null selector"), std::string::npos) << f.message;
    }
    module->unload();
}

// Faults say what and where: the segment and offset of a bad access and the
// routine (from the map file) whose code made it.
TEST_F(ModuleTest, FaultsNameTheAccessOrTheRoutine) {
    loadAndEnter();
    struct Case {
        UINT msg;
        LPARAM l1;
        const char* what;
        const char* where;
    } cases[] = {
        {0x4010, 70000, ":0492 in the code from TESTDRIVERPROC", "past the end of segment"},
        {0x4011, 0, ":FFFE in the code from recurse", "stack fault"},
        {0x4012, 0, "an import the loader does not know", "USER.13"},
    };
    for (const Case& c : cases) {
        std::string m = faultOf(c.msg, c.l1);
        EXPECT_NE(m.find(c.what), std::string::npos) << m;
        EXPECT_NE(m.find(c.where), std::string::npos) << m;
        if (getenv("KELMID_SHOW_FAULTS")) std::printf("%s\n", m.c_str());
    }
    module->unload();
}

}  // namespace
