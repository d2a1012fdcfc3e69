// The whole stack for the fuzz targets, without GoogleTest: a fresh
// simulated PC with a synthesizer on COM1, a Windows directory whose
// SYSTEM.INI sets the driver up on COM1 with the boxes off, and the driver
// booted by the driver manager, so that the targets reach it only through
// the MMSYSTEM calls.  One Windows directory per process (on tmpfs when
// there is one: the profile writer syncs every file it replaces).
//
// A broken invariant aborts with a message, which libFuzzer reports as a
// crash and keeps the input for.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/state.h"
#include "link/link.h"
#include "serial/serial.h"
#include "sim/machine.h"
#include "sim/pc.h"
#include "sim/synth.h"
#include "ui/ui.h"
#include "win31/drivers/driver_manager.h"
#include "win31/machine_builder.h"
#include "win31/mmsystem/midi.h"
#include "win31/user/user_host.h"
#include "x86/modules.h"

namespace fuzzstack {

[[noreturn]] inline void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fprintf(stderr, "invariant broken: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
    std::abort();
}

#define FUZZ_CHECK(cond, ...)                        \
    do {                                             \
        if (!(cond)) ::fuzzstack::fail(__VA_ARGS__); \
    } while (0)

inline constexpr const char* kSetUpOnCom1 = win31::kSystemIniSetUpOnCom1;

// The process's Windows directory, made on first use and removed at exit.
inline const std::filesystem::path& windowsDir() {
    static std::filesystem::path dir = [] {
        std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
        std::filesystem::path d = base / ("kelmid-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(windowsDir(), ignored);
        });
        return d;
    }();
    return dir;
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Stack {
    win31::BuiltMachine machine;  // the one builder; the names below are its parts
    std::unique_ptr<sim::Pc>& pc = machine.pc;
    std::unique_ptr<sim::Synth>& synth = machine.synth;
    std::unique_ptr<win31::DriverManager>& dm = machine.dm;
    std::uint8_t masterMaskAtBoot = 0;
    std::uint8_t slaveMaskAtBoot = 0;

    void boot(const sim::SynthConfig& synthConfig = sim::SynthConfig::model(2),
              const std::string& ini = kSetUpOnCom1) {
        win31::MachineConfig mc;
        mc.synth = synthConfig;
        mc.windowsDir = windowsDir().string();
        mc.systemIni = ini;
        if (!machine.build(mc)) fail("cannot write SYSTEM.INI in %s", mc.windowsDir.c_str());
        if (!machine.boot(x86::driverUnderTest())) fail("the driver did not boot");
        masterMaskAtBoot = pc->masterPic().imr();
        slaveMaskAtBoot = pc->slavePic().imr();
    }

    Stack() = default;
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    sim::Time now() const { return pc->now(); }
    void advance(sim::Time dt) { pc->advance(dt); }

    // After every application call: the processor's flag is back on, no
    // interrupt is half taken, and the 8259s' masks are those of boot with
    // only the UART's line (IRQ 4) changed, unmasked exactly while the
    // driver holds the port.
    void checkMachineRestored(const char* after) const {
        sim::Machine& m = pc->machine();
        FUZZ_CHECK(m.interruptsEnabled(), "interrupts left disabled after %s", after);
        FUZZ_CHECK(m.interruptDepth() == 0, "inside an interrupt after %s", after);
        std::uint8_t master = pc->masterPic().imr();
        std::uint8_t expected =
            gState.portHeld ? (std::uint8_t)(masterMaskAtBoot & ~0x10) : masterMaskAtBoot;
        FUZZ_CHECK(master == expected, "master IMR %02X after %s, expected %02X", master, after,
                   expected);
        FUZZ_CHECK(pc->slavePic().imr() == slaveMaskAtBoot, "slave IMR changed after %s", after);
        FUZZ_CHECK(pc->masterPic().isr() == 0 && pc->slavePic().isr() == 0,
                   "an interrupt left in service after %s", after);
    }
};

// The far memory of an application buffer: a header and its data in one
// block, the data last so that a write past its length leaves the block
// and faults.
inline DWORD headerFlags(FARPTR h) { return win31::headerFlags(h); }

// One fuzz input is one round of a booted session; a session is reused for
// 64 rounds (booting and opening the link costs far more than a round) and
// then ended with its own checks.  Run has startSession(), round(in) and
// endSession().  The session is never destroyed at exit: the driver
// manager's registry may be gone by then, and a still-reachable block is
// left alone by the leak checker.
template <class Run, class Input>
int RunRoundOfSession(Input& in) {
    static Run* session = nullptr;
    static int rounds = 0;
    try {
        if (!session) {
            session = new Run();
            session->startSession();
        }
        session->round(in);
        if (++rounds % 64 == 0) {
            session->endSession();
            delete session;
            session = nullptr;
        }
    } catch (const sim::Fault& f) {
        fail("machine fault at %llu ns: %s", (unsigned long long)f.at, f.message.c_str());
    }
    return 0;
}

}  // namespace fuzzstack
