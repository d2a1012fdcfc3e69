// The one way to put a simulated PC together for a run of the driver: the
// Windows services back to their boot state, the PC, its Windows directory
// with the SYSTEM.INI the run starts from, the synthesizer on a COM port's
// line, and the driver manager that loads the driver.  Tests, fuzz targets,
// benchmarks and kelmidsim all build through it, so that every run resets
// the same things in the same order and takes them down in the reverse one.
#pragma once

#include <memory>
#include <string>

#include "sim/pc.h"
#include "sim/synth.h"
#include "win31/drivers/driver_manager.h"

namespace win31 {

// SYSTEM.INI of a machine on which the driver is installed and set up on
// COM1 with the boxes off.
inline constexpr const char kSystemIniSetUpOnCom1[] =
    "[boot]\r\nshell=progman.exe\r\n\r\n[drivers]\r\nmidi=kelmid.drv\r\n\r\n"
    "[kelmid.drv]\r\nlimit=13h\r\ncom=1\r\nint=\r\nport=\r\npers=300\r\nwarn=0\r\n";

struct MachineConfig {
    sim::PcConfig pc;                                     // COM1/COM2 16550A by default
    int synthCom = 1;                                     // 0 = nothing attached
    sim::SynthConfig synth = sim::SynthConfig::model(2);  // a Tolva2 at 38.4k
    std::string windowsDir;                               // made by the caller
    bool writeSystemIni = true;                           // false: keep what the directory holds
    std::string systemIni = kSystemIniSetUpOnCom1;
    bool driverManager = true;  // false: the caller loads the driver itself
};

class BuiltMachine {
public:
    BuiltMachine() = default;
    ~BuiltMachine() { takeDown(); }
    BuiltMachine(const BuiltMachine&) = delete;
    BuiltMachine& operator=(const BuiltMachine&) = delete;

    // Takes down the previous machine, if any, then builds one from
    // `config`: resets the Windows services (USER and GDI too), makes the
    // PC, writes SYSTEM.INI into config.windowsDir and makes it the Windows
    // directory, attaches the synthesizer, and makes the driver manager.
    // Returns false (and builds nothing) when SYSTEM.INI cannot be written.
    bool build(const MachineConfig& config);
    // Boots the driver through the manager, as Windows does at start-up.
    bool boot(DriverModule& module);
    // In the reverse order of building, so that nothing outlives what it is
    // attached to; the profile write hook goes first.
    void takeDown();

    std::unique_ptr<sim::Pc> pc;
    std::unique_ptr<sim::Synth> synth;
    std::unique_ptr<DriverManager> dm;
};

}  // namespace win31
