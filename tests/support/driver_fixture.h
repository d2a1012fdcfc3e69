// The whole stack for scenario tests: a simulated PC with a synthesizer on
// a COM port's line, a Windows directory with a SYSTEM.INI of the test's
// choosing, the driver module reloaded with its load values, and the driver
// manager that boots it, so that applications reach the driver only through
// the MMSYSTEM calls (apps/mmsystem_app.h) and the Drivers applet's
// sequences (apps/driver_manager.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "apps/driver_manager.h"
#include "apps/mmsystem_app.h"
#include "core/state.h"
#include "link/link.h"
#include "platform/host/user_host.h"
#include "platform/host/windows_env.h"
#include "sim/pc.h"
#include "sim/synth.h"
#include "ui/ui.h"

namespace stack {

// SYSTEM.INI of a machine on which the driver is installed and set up on
// COM1 with the boxes off.
constexpr const char* kSetUpOnCom1 =
    "[boot]\r\nshell=progman.exe\r\n\r\n[drivers]\r\nmidi=kelmid.drv\r\n\r\n"
    "[kelmid.drv]\r\nlimit=13h\r\ncom=1\r\nint=\r\nport=\r\npers=300\r\nwarn=0\r\n";

struct StackConfig {
    sim::PcConfig pc;                                      // COM1/COM2 16550A by default
    int synthCom = 1;                                      // 0 = nothing attached
    sim::SynthConfig synth = sim::SynthConfig::model(2);   // a Tolva2 at 38.4k
    std::string systemIni = kSetUpOnCom1;
    bool boot = true;                                      // let MMSYSTEM load the driver
};

class DriverStack : public ::testing::Test {
protected:
    StackConfig config;
    std::unique_ptr<sim::Pc> pc;
    std::unique_ptr<sim::Synth> synth;
    std::unique_ptr<apps::DriverManager> dm;
    std::filesystem::path winDir;

    // Builds the machine from `config`; call it at the start of each test
    // after adjusting `config` (SetUp does not, so every test says what it
    // runs on).
    void start() {
        host::resetWindows();
        host::resetUser();
        pc = std::make_unique<sim::Pc>(config.pc);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        winDir = std::filesystem::temp_directory_path() /
                 ("kelmid-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(winDir);
        std::filesystem::create_directories(winDir);
        writeSystemIni(config.systemIni);
        host::setWindowsDirectory(winDir.string());
        ResetDriverStateForLoad();
        ResetConnectForLoad();
        ResetDialogsForLoad();
        if (config.synthCom)
            synth = std::make_unique<sim::Synth>(pc->machine(), pc->line(config.synthCom),
                                                 config.synth);
        dm = std::make_unique<apps::DriverManager>();
        if (config.boot) {
            ASSERT_TRUE(dm->boot(apps::kelmidModule));
        }
    }

    void TearDown() override {
        dm.reset();
        synth.reset();
        pc.reset();
        std::error_code ignored;
        if (!winDir.empty()) std::filesystem::remove_all(winDir, ignored);
    }

    // ---- SYSTEM.INI as a user sees it
    void writeSystemIni(const std::string& text) {
        std::ofstream f(winDir / "SYSTEM.INI", std::ios::binary | std::ios::trunc);
        f << text;
    }
    std::string systemIni() const {
        std::ifstream f(winDir / "SYSTEM.INI", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // ---- time
    sim::Time now() const { return pc->now(); }
    void advance(sim::Time dt) { pc->advance(dt); }

    // ---- the cable
    std::vector<std::uint8_t> sentByPc(int com = 1) const {
        std::vector<std::uint8_t> out;
        for (const auto& c : pc->line(com).history())
            if (c.fromSide == 0) out.push_back(c.value);
        return out;
    }
    std::vector<std::uint8_t> sentBySynth(int com = 1) const {
        std::vector<std::uint8_t> out;
        for (const auto& c : pc->line(com).history())
            if (c.fromSide == 1) out.push_back(c.value);
        return out;
    }

    static DWORD shortMessage(std::uint8_t s, std::uint8_t d1, std::uint8_t d2 = 0) {
        return (DWORD)s | ((DWORD)d1 << 8) | ((DWORD)d2 << 16);
    }
};

}  // namespace stack
