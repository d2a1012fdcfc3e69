// The binary's resources (dialog templates, bitmaps, the version block)
// registered with USER for the module's instance when it loads, as the host
// build's module registers those of its script.
#pragma once

#include "ne/ne_file.h"
#include "platform/types.h"

namespace x86 {

void registerModuleResources(HINSTANCE hInstance, const ne::File& file);
void unregisterModuleResources(HINSTANCE hInstance);

}  // namespace x86
