/*
 * Supplies DriverModule's destructor and its default, empty load error text.
 */
#include "apps/driver_module.h"

namespace apps {

DriverModule::~DriverModule() = default;

std::string DriverModule::loadError() const { return std::string(); }

}  // namespace apps
