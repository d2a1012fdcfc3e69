#include "win31/kernel/module.h"

namespace win31 {

DriverModule::~DriverModule() = default;

std::string DriverModule::loadError() const { return std::string(); }

}  // namespace win31
