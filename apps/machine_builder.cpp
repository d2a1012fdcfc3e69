#include "apps/machine_builder.h"

#include <fstream>

#include "platform/host/profile.h"
#include "platform/host/user_host.h"
#include "platform/host/windows_env.h"

namespace apps {

bool BuiltMachine::build(const MachineConfig& config) {
    takeDown();
    host::resetWindows();
    host::resetUser();
    if (config.writeSystemIni) {
        std::ofstream f(config.windowsDir + "/SYSTEM.INI", std::ios::binary | std::ios::trunc);
        f << config.systemIni;
        if (!f.flush()) return false;
    }
    host::setWindowsDirectory(config.windowsDir);
    pc = std::make_unique<sim::Pc>(config.pc);
    if (config.synthCom)
        synth =
            std::make_unique<sim::Synth>(pc->machine(), pc->line(config.synthCom), config.synth);
    if (config.driverManager) dm = std::make_unique<DriverManager>();
    return true;
}

bool BuiltMachine::boot(DriverModule& module) { return dm && dm->boot(module); }

void BuiltMachine::takeDown() {
    host::profile::setWriteHook(nullptr);
    dm.reset();
    synth.reset();
    pc.reset();
}

}  // namespace apps
