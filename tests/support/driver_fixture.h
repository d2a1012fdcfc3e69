// The whole stack for scenario tests: a simulated PC with a synthesizer on
// a COM port's line, a Windows directory with a SYSTEM.INI of the test's
// choosing, and the driver manager that boots the driver (every load gives
// the module its load values, as Windows does), so that applications reach
// the driver only through the MMSYSTEM calls (win31/mmsystem/midi.h) and the
// Drivers applet's sequences (win31/drivers/driver_manager.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/pc.h"
#include "sim/synth.h"
#include "tests/support/appearances.h"
#include "tests/support/bytes.h"
#include "tests/support/driver_under_test.h"
#include "tests/support/windows_dir.h"
#include "win31/drivers/driver_manager.h"
#include "win31/kernel/profile.h"
#include "win31/machine_builder.h"
#include "win31/mmsystem/midi.h"
#include "win31/user/user_host.h"

namespace stack {

// SYSTEM.INI of a machine on which the driver is installed and set up on
// COM1 with the boxes off.
inline constexpr const char* kSetUpOnCom1 = win31::kSystemIniSetUpOnCom1;

struct StackConfig {
    sim::PcConfig pc;                                     // COM1/COM2 16550A by default
    int synthCom = 1;                                     // 0 = nothing attached
    sim::SynthConfig synth = sim::SynthConfig::model(2);  // a Tolva2 at 38.4k
    std::string systemIni = kSetUpOnCom1;
    bool withSystemIni = true;              // false: the directory starts empty
    bool boot = true;                       // let MMSYSTEM load the driver
    bool appletWindow = false;              // a "Drivers" window in `applet`
    win31::DriverModule* module = nullptr;  // null: the driver under test
};

// A PC that traces its port accesses (for uartAccesses).
inline sim::PcConfig tracedPc() {
    sim::PcConfig c;
    c.tracePorts = true;
    return c;
}

// What one write to SYSTEM.INI did to the [kelmid.drv] section.
struct KeyWrite {
    std::string key;  // "*" when the whole section went
    std::string value;
    bool operator==(const KeyWrite& o) const { return key == o.key && value == o.value; }
};
inline std::ostream& operator<<(std::ostream& os, const KeyWrite& w) {
    return os << w.key << "=" << w.value;
}

class DriverStack : public ::testing::Test {
protected:
    StackConfig config;
    win31::BuiltMachine machine_;  // the one builder; the names below are its parts
    std::unique_ptr<sim::Pc>& pc = machine_.pc;
    std::unique_ptr<sim::Synth>& synth = machine_.synth;
    std::unique_ptr<win31::DriverManager>& dm = machine_.dm;
    std::filesystem::path winDir;
    HWND applet = 0;               // with config.appletWindow: the applet's own window
    std::vector<KeyWrite> writes;  // after recordKeyWrites()

    // Builds the machine from `config`; call it at the start of each test
    // after adjusting `config` (SetUp does not, so every test says what it
    // runs on).  Called again, it first takes the previous machine down.
    void start() {
        stop();
        winDir = testutil::freshTestDirectory("kelmid");
        win31::MachineConfig mc;
        mc.pc = config.pc;
        mc.synthCom = config.synthCom;
        mc.synth = config.synth;
        mc.windowsDir = winDir.string();
        mc.writeSystemIni = config.withSystemIni;
        mc.systemIni = config.systemIni;
        ASSERT_TRUE(machine_.build(mc)) << "cannot write SYSTEM.INI in " << winDir;
        if (config.appletWindow) applet = win31::createWindow("Drivers", RECT{40, 30, 440, 330});
        if (config.boot) {
            ASSERT_TRUE(dm->boot(driver()));
        }
    }

    void TearDown() override {
        stop();
        testutil::removeTestDirectory(winDir);
    }

    // The driver the stack runs: config.module, else the driver under test
    // (the host build, or the binary KELMID_DRIVER names).
    win31::DriverModule& driver() const {
        return config.module ? *config.module : testutil::driver();
    }

    // ---- SYSTEM.INI as a user sees it
    void writeSystemIni(const std::string& text) { testutil::writeSystemIni(winDir, text); }
    std::string systemIni() const { return testutil::readSystemIni(winDir); }
    // The [kelmid.drv] section as key -> value.
    std::map<std::string, std::string> section() const {
        std::map<std::string, std::string> out;
        std::string text = systemIni();
        for (const std::string& k : win31::profile::listKeys(text, "kelmid.drv")) {
            std::string v;
            win31::profile::readValue(text, "kelmid.drv", k, &v);
            out[k] = v;
        }
        return out;
    }
    bool hasSection() const {
        for (const std::string& s : win31::profile::listSections(systemIni()))
            if (s == "kelmid.drv") return true;
        return false;
    }
    // Records in `writes` every change that a write makes to [kelmid.drv],
    // in order (the profile's write hook stays set until the test ends).
    void recordKeyWrites() {
        writes.clear();
        lastSection_ = section();
        lastHadSection_ = hasSection();
        win31::profile::setWriteHook([this](win31::profile::WriteStep step) {
            if (step != win31::profile::WriteStep::Renamed) return true;
            std::map<std::string, std::string> now = section();
            bool had = hasSection();
            if (lastHadSection_ && !had) writes.push_back({"*", ""});
            for (const auto& [k, v] : now) {
                auto it = lastSection_.find(k);
                if (it == lastSection_.end() || it->second != v) writes.push_back({k, v});
            }
            lastSection_ = now;
            lastHadSection_ = had;
            return true;
        });
    }

    // ---- time
    sim::Time now() const { return pc->now(); }
    void advance(sim::Time dt) { pc->advance(dt); }

    // ---- the cable
    std::vector<std::uint8_t> sentByPc(int com = 1) const { return sentFrom(0, com); }
    std::vector<std::uint8_t> sentBySynth(int com = 1) const { return sentFrom(1, com); }
    std::size_t charsFromPc(int com = 1) const { return sentByPc(com).size(); }
    // Identity Requests understood by the synthesizer, and those the PC sent
    // (at whatever rate) on the synthesizer's line (COM1 when none is attached).
    std::size_t identityRequestsSent() const {
        return synth ? synth->counters().identityRequests : 0;
    }
    std::size_t identityRequestsFromPc() const {
        const std::vector<std::uint8_t>& request = testutil::kIdentityRequest;
        std::size_t n = 0, matched = 0;
        for (std::uint8_t b : sentByPc(config.synthCom ? config.synthCom : 1)) {
            matched = b == request[matched] ? matched + 1 : (b == request[0] ? 1 : 0);
            if (matched == request.size()) ++n, matched = 0;
        }
        return n;
    }

    // ---- the ports (with config.pc.tracePorts)
    // Port accesses to a UART's eight registers.
    std::size_t uartAccesses(std::uint16_t base) const {
        std::size_t n = 0;
        for (const sim::PortAccess& a : pc->trace())
            if (a.port >= base && a.port < base + 8) ++n;
        return n;
    }

    // ---- the screen
    const win31::Appearance* find(const std::string& templateName, int nth = 0) const {
        return testutil::findAppearance(templateName, nth);
    }
    static const win31::ControlSnapshot& control(const win31::Appearance& a, int id) {
        return testutil::control(a, id);
    }

    static DWORD shortMessage(std::uint8_t s, std::uint8_t d1, std::uint8_t d2 = 0) {
        return testutil::shortMessage(s, d1, d2);
    }

private:
    // The previous machine goes in the reverse order of building, so that
    // nothing outlives what it is attached to.
    void stop() {
        machine_.takeDown();
        applet = 0;
    }
    std::vector<std::uint8_t> sentFrom(int side, int com) const {
        std::vector<std::uint8_t> out;
        for (const auto& c : pc->line(com).history())
            if (c.fromSide == side) out.push_back(c.value);
        return out;
    }

    std::map<std::string, std::string> lastSection_;
    bool lastHadSection_ = false;
};

}  // namespace stack
