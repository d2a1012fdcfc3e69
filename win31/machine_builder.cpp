#include "win31/machine_builder.h"

#include <fstream>

#include "win31/kernel/kernel.h"
#include "win31/kernel/profile.h"
#include "win31/session.h"
#include "win31/user/user_host.h"

namespace win31 {

bool BuiltMachine::build(const MachineConfig& config) {
    takeDown();
    win31::resetWindows();
    win31::resetUser();
    if (config.writeSystemIni) {
        std::ofstream f(config.windowsDir + "/SYSTEM.INI", std::ios::binary | std::ios::trunc);
        f << config.systemIni;
        if (!f.flush()) return false;
    }
    win31::setWindowsDirectory(config.windowsDir);
    pc = std::make_unique<sim::Pc>(config.pc);
    if (config.synthCom)
        synth =
            std::make_unique<sim::Synth>(pc->machine(), pc->line(config.synthCom), config.synth);
    if (config.driverManager) dm = std::make_unique<DriverManager>();
    return true;
}

bool BuiltMachine::boot(DriverModule& module) { return dm && dm->boot(module); }

void BuiltMachine::takeDown() {
    win31::profile::setWriteHook(nullptr);
    dm.reset();
    synth.reset();
    pc.reset();
}

}  // namespace win31
