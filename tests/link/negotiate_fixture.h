// A simulated PC with the driver freshly loaded, COM1 configured in the live
// settings, a Windows directory of its own, and room for a synthesizer on
// COM1's line.  Shared by the negotiation and connection tests, which call
// the link's functions themselves: no driver manager loads the module.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/state.h"
#include "link/link.h"
#include "serial/serial.h"
#include "sim/pc.h"
#include "sim/synth.h"
#include "tests/support/bytes.h"
#include "tests/support/driver_under_test.h"
#include "tests/support/windows_dir.h"
#include "ui/ui.h"
#include "win31/machine_builder.h"
#include "win31/user/user_host.h"

namespace linktest {

// One message the PC sent, as "id@38400" (the Identity Request) or
// "s17@38400" (the link-speed command for index 17), with the rate it went
// out at; anything else as "?<bytes>".
inline std::vector<std::string> messagesFromPc(const sim::SerialLine& line) {
    std::vector<std::string> out;
    std::vector<std::uint8_t> cur;
    std::uint32_t baud = 0;
    for (const sim::SerialLine::Crossing& c : line.history()) {
        if (c.fromSide != 0) continue;
        if (c.value == 0xF0) cur.clear(), baud = c.baud;
        cur.push_back(c.value);
        if (c.value != 0xF7) continue;
        char text[64];
        if (cur == testutil::kIdentityRequest) {
            std::snprintf(text, sizeof text, "id@%u", baud);
        } else if (cur.size() == 8 && cur[1] == MAKER_ID1 && cur[2] == MAKER_ID2 &&
                   cur[3] == MAKER_ID3 && cur[4] == SYNTH_FAMILY && cur[5] == 0x16) {
            std::snprintf(text, sizeof text, "s%u@%u", cur[6], baud);
        } else {
            out.push_back("?" + testutil::hex(cur, ""));
            cur.clear();
            continue;
        }
        out.push_back(text);
        cur.clear();
    }
    return out;
}

class LinkFixture : public ::testing::Test {
protected:
    explicit LinkFixture(sim::PcConfig config = sim::PcConfig()) : pcConfig(config) {}

    void SetUp() override {
        KELMID_HOST_BUILD_ONLY("calls the link's routines on a state record it sets up itself");
        winDir = testutil::freshTestDirectory("kelmid-link");
        win31::MachineConfig mc;
        mc.pc = pcConfig;
        mc.synthCom = 0;  // each test attaches the synthesizer it needs
        mc.windowsDir = winDir.string();
        mc.systemIni = "[boot]\nshell=progman.exe\n\n[kelmid.drv]\ncom=1\nwarn=0\n";
        mc.driverManager = false;
        ASSERT_TRUE(machine_.build(mc)) << "cannot write SYSTEM.INI in " << winDir;

        testutil::freshDriverModule(0x0100);
        gState.hInstance = 0x0100;
        gState.comPort = 1;
        gState.portBase = 0x3F8;
        gState.irq = 4;
        gState.portConfigured = 1;
        gState.warnings = 0;
        gState.persistence = 0;
    }

    void TearDown() override {
        machine_.takeDown();
        testutil::removeTestDirectory(winDir);
    }

    void writeSystemIni(const std::string& text) { testutil::writeSystemIni(winDir, text); }
    std::string readSystemIni() const { return testutil::readSystemIni(winDir); }

    sim::Synth& attachSynth(const sim::SynthConfig& config) {
        synth = std::make_unique<sim::Synth>(pc->machine(), pc->line(1), config);
        return *synth;
    }

    std::vector<std::string> wire() const { return messagesFromPc(pc->line(1)); }
    std::uint16_t divisor() { return pc->uart(1)->divisor(); }
    double msSince(sim::Time t0) const {
        return double(pc->now() - t0) / double(sim::kMillisecond);
    }

    sim::PcConfig pcConfig;
    win31::BuiltMachine machine_;  // the one builder; the names below are its parts
    std::unique_ptr<sim::Pc>& pc = machine_.pc;
    std::unique_ptr<sim::Synth>& synth = machine_.synth;
    std::filesystem::path winDir;
};

}  // namespace linktest
