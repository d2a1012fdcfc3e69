// The driver's own resources (its script, ui/kelmid.rc) registered with USER
// for one instance while the object lives, as the driver's module registers
// them when it loads: for tests of USER and GDI on the driver's templates
// and bitmaps that load no module.
#pragma once

#include "win31/user/user_guest.h"
#include "x86/modules.h"

namespace testutil {

class DriverResources {
public:
    explicit DriverResources(HINSTANCE instance = 1) : instance_(instance) {
        win31::setModuleResources(instance_, x86::driverResources());
    }
    ~DriverResources() { win31::clearModuleResources(instance_); }
    DriverResources(const DriverResources&) = delete;
    DriverResources& operator=(const DriverResources&) = delete;

private:
    HINSTANCE instance_;
};

}  // namespace testutil
