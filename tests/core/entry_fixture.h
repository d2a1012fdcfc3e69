// The whole driver as Windows and the Drivers applet see it: a simulated PC
// (COM1 and COM2 16550A by default), a synthesizer on one of its lines, a
// Windows directory with a real SYSTEM.INI, the driver manager and the
// scripted operator.  The driver's static data is put back to its load
// values whenever the module would be loaded afresh.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "apps/driver_manager.h"
#include "apps/mmsystem_app.h"
#include "core/settings.h"
#include "core/state.h"
#include "link/link.h"
#include "platform/host/profile.h"
#include "platform/host/user_host.h"
#include "platform/host/windows_env.h"
#include "sim/pc.h"
#include "sim/synth.h"
#include "ui/ui.h"

namespace entrytest {

// What one write to SYSTEM.INI did to the [kelmid.drv] section.
struct KeyWrite {
    std::string key;  // "*" when the whole section went
    std::string value;
    bool operator==(const KeyWrite& o) const { return key == o.key && value == o.value; }
};
inline std::ostream& operator<<(std::ostream& os, const KeyWrite& w) {
    return os << w.key << "=" << w.value;
}

class StackFixture : public ::testing::Test {
protected:
    // Builds the machine; call from the test (or let the first use do it).
    void build(const sim::PcConfig& config = sim::PcConfig(), int synthCom = 2,
               const sim::SynthConfig* synthConfig = nullptr) {
        host::resetWindows();
        host::profile::setWriteHook(nullptr);
        pc = std::make_unique<sim::Pc>(config);
        host::resetUser();
        winDir = std::filesystem::temp_directory_path() /
                 ("kelmid-entry-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(winDir);
        std::filesystem::create_directories(winDir);
        host::setWindowsDirectory(winDir.string());
        if (synthConfig) synth = std::make_unique<sim::Synth>(pc->machine(), pc->line(synthCom), *synthConfig);
        this->synthCom = synthCom;
        applet = host::createWindow("Drivers", RECT{40, 30, 440, 330});
        freshModule();
        dm = std::make_unique<apps::DriverManager>();
    }

    // The module's static data as a fresh load has it.
    static void freshModule() {
        ResetDriverStateForLoad();
        ResetConnectForLoad();
        ResetDialogsForLoad();
    }

    void TearDown() override {
        host::profile::setWriteHook(nullptr);
        dm.reset();
        synth.reset();
        pc.reset();
        std::error_code ignored;
        if (!winDir.empty()) std::filesystem::remove_all(winDir, ignored);
    }

    void writeSystemIni(const std::string& text) {
        std::ofstream f(winDir / "SYSTEM.INI", std::ios::binary | std::ios::trunc);
        f << text;
    }
    std::string systemIni() const {
        std::ifstream f(winDir / "SYSTEM.INI", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // The [kelmid.drv] section as key -> value.
    std::map<std::string, std::string> section() const {
        std::map<std::string, std::string> out;
        std::string text = systemIni();
        for (const std::string& k : host::profile::listKeys(text, "kelmid.drv")) {
            std::string v;
            host::profile::readValue(text, "kelmid.drv", k, &v);
            out[k] = v;
        }
        return out;
    }
    bool hasSection() const {
        for (const std::string& s : host::profile::listSections(systemIni()))
            if (s == "kelmid.drv") return true;
        return false;
    }

    // Records every change that a write makes to [kelmid.drv], in order.
    void recordKeyWrites() {
        writes.clear();
        lastSection = section();
        lastHadSection = hasSection();
        host::profile::setWriteHook([this](host::profile::WriteStep step) {
            if (step != host::profile::WriteStep::Renamed) return true;
            std::map<std::string, std::string> now = section();
            bool had = hasSection();
            if (lastHadSection && !had) writes.push_back({"*", ""});
            for (const auto& [k, v] : now) {
                auto it = lastSection.find(k);
                if (it == lastSection.end() || it->second != v) writes.push_back({k, v});
            }
            lastSection = now;
            lastHadSection = had;
            return true;
        });
    }

    // Identity Requests understood by the synthesizer, and those the PC sent
    // (at whatever rate) on the synthesizer's line.
    std::size_t identityRequestsSent() const { return synth ? synth->counters().identityRequests : 0; }
    std::size_t identityRequestsFromPc() const {
        static const std::uint8_t request[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
        std::size_t n = 0, matched = 0;
        for (const auto& c : pc->line(synthCom).history()) {
            if (c.fromSide != 0) continue;
            matched = c.value == request[matched] ? matched + 1 : (c.value == request[0] ? 1 : 0);
            if (matched == sizeof request) ++n, matched = 0;
        }
        return n;
    }
    std::size_t charsFromPc(int com) const {
        std::size_t n = 0;
        for (const auto& c : pc->line(com).history())
            if (c.fromSide == 0) ++n;
        return n;
    }
    // Port accesses to a UART's eight registers.
    std::size_t uartAccesses(std::uint16_t base) const {
        std::size_t n = 0;
        for (const sim::PortAccess& a : pc->trace())
            if (a.port >= base && a.port < base + 8) ++n;
        return n;
    }

    const host::Appearance* find(const std::string& templateName, int nth = 0) const {
        for (const host::Appearance& a : host::appearances())
            if (a.templateName == templateName && nth-- == 0) return &a;
        return nullptr;
    }
    static const host::ControlSnapshot& control(const host::Appearance& a, int id) {
        for (const host::ControlSnapshot& c : a.controls)
            if (c.id == id) return c;
        throw std::runtime_error("no control " + std::to_string(id));
    }

    std::unique_ptr<sim::Pc> pc;
    std::unique_ptr<sim::Synth> synth;
    std::unique_ptr<apps::DriverManager> dm;
    std::filesystem::path winDir;
    int synthCom = 2;
    HWND applet = 0;
    std::vector<KeyWrite> writes;
    std::map<std::string, std::string> lastSection;
    bool lastHadSection = false;
};

inline sim::PcConfig tracedPc() {
    sim::PcConfig c;
    c.tracePorts = true;
    return c;
}

}  // namespace entrytest
