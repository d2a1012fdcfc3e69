// driverFromFile for a build without the x86 engine (platform/emu/ not
// built): no binary can be run, and the caller is told so.
#include "apps/driver_module.h"

namespace apps {

std::unique_ptr<DriverModule> driverFromFile(const std::string& path, std::string* error) {
    if (error) *error = "this build has no x86 engine";
    return nullptr;
}

}  // namespace apps
