// The whole stack for the device scenarios: the shared stack
// (tests/support/driver_fixture.h) with a synthesizer on COM1, a
// SYSTEM.INI that lists the driver and configures COM1, and the driver
// booted by the driver manager, so that applications reach it only through
// the MMSYSTEM calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/farmem.h"
#include "tests/support/driver_fixture.h"

namespace devtest {

constexpr const char* kConfiguredIni =
    "[boot]\nshell=progman.exe\n\n[drivers]\nmidi=kelmid.drv\n\n"
    "[kelmid.drv]\ncom=1\nwarn=0\npers=300\n";
constexpr const char* kUnconfiguredIni =
    "[boot]\nshell=progman.exe\n\n[drivers]\nmidi=kelmid.drv\n\n"
    "[kelmid.drv]\ncom=0\nwarn=0\npers=300\n";

class DeviceStack : public stack::DriverStack {
protected:
    // Call first in each test, again for a fresh machine.
    void boot(const std::string& ini = kConfiguredIni,
              const sim::SynthConfig& synthConfig = sim::SynthConfig::model(2)) {
        config = stack::StackConfig();
        config.systemIni = ini;
        config.synth = synthConfig;
        start();
    }

    // A system exclusive message of `dataBytes` data bytes after a
    // non-commercial id, the data a pattern that `seed` shifts.
    static std::vector<std::uint8_t> dump(std::size_t dataBytes, std::uint8_t seed = 0) {
        std::vector<std::uint8_t> d;
        d.push_back(0xF0);
        d.push_back(0x7D);
        for (std::size_t i = 0; i < dataBytes; i++)
            d.push_back((std::uint8_t)((i * 5 + seed) & 0x7F));
        d.push_back(0xF7);
        return d;
    }
};

}  // namespace devtest
