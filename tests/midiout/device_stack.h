// The whole stack for the device scenarios: a simulated PC with a
// synthesizer on COM1, a Windows directory whose SYSTEM.INI lists the
// driver and configures COM1, and the driver booted by the driver manager,
// so that applications reach it only through the MMSYSTEM calls.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "apps/driver_manager.h"
#include "apps/mmsystem_app.h"
#include "core/state.h"
#include "link/link.h"
#include "platform/farmem.h"
#include "platform/host/user_host.h"
#include "platform/host/windows_env.h"
#include "sim/pc.h"
#include "sim/synth.h"
#include "ui/ui.h"

namespace devtest {

constexpr const char* kConfiguredIni =
    "[boot]\nshell=progman.exe\n\n[drivers]\nmidi=kelmid.drv\n\n"
    "[kelmid.drv]\ncom=1\nwarn=0\npers=300\n";
constexpr const char* kUnconfiguredIni =
    "[boot]\nshell=progman.exe\n\n[drivers]\nmidi=kelmid.drv\n\n"
    "[kelmid.drv]\ncom=0\nwarn=0\npers=300\n";

class DeviceStack : public ::testing::Test {
protected:
    std::unique_ptr<sim::Pc> pc;
    std::unique_ptr<sim::Synth> synth;
    std::unique_ptr<apps::DriverManager> dm;
    std::filesystem::path winDir;

    // Call first in each test (or let SetUp do it with the defaults).
    void boot(const std::string& ini = kConfiguredIni,
              const sim::SynthConfig& synthConfig = sim::SynthConfig::model(2)) {
        host::resetWindows();
        host::resetUser();
        pc = std::make_unique<sim::Pc>();
        winDir = std::filesystem::temp_directory_path() /
                 ("kelmid-dev-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(winDir);
        std::filesystem::create_directories(winDir);
        {
            std::ofstream f(winDir / "SYSTEM.INI", std::ios::binary | std::ios::trunc);
            f << ini;
        }
        host::setWindowsDirectory(winDir.string());
        ResetDriverStateForLoad();
        ResetConnectForLoad();
        ResetDialogsForLoad();
        synth = std::make_unique<sim::Synth>(pc->machine(), pc->line(1), synthConfig);
        dm = std::make_unique<apps::DriverManager>();
        ASSERT_TRUE(dm->boot(apps::kelmidModule));
    }

    void TearDown() override {
        dm.reset();
        synth.reset();
        pc.reset();
        std::error_code ignored;
        if (!winDir.empty()) std::filesystem::remove_all(winDir, ignored);
    }

    sim::Time now() const { return pc->now(); }
    void advance(sim::Time dt) { pc->advance(dt); }
    // Characters the PC put on COM1's line, in order.
    std::vector<std::uint8_t> sentByPc() const {
        std::vector<std::uint8_t> out;
        for (const auto& c : pc->line(1).history())
            if (c.fromSide == 0) out.push_back(c.value);
        return out;
    }
    std::size_t charsFromPc() const { return sentByPc().size(); }

    static DWORD shortMessage(std::uint8_t s, std::uint8_t d1, std::uint8_t d2 = 0) {
        return (DWORD)s | ((DWORD)d1 << 8) | ((DWORD)d2 << 16);
    }
    static std::vector<std::uint8_t> dump(std::size_t dataBytes, std::uint8_t seed = 0) {
        std::vector<std::uint8_t> d;
        d.push_back(0xF0);
        d.push_back(0x7D);
        for (std::size_t i = 0; i < dataBytes; i++) d.push_back((std::uint8_t)((i * 5 + seed) & 0x7F));
        d.push_back(0xF7);
        return d;
    }
};

}  // namespace devtest
