// The binary's resources (dialog templates, bitmaps, the version block)
// handed to host USER for the module's instance, in place of the resource
// script the host build embeds.
#pragma once

#include "ne/ne_file.h"
#include "platform/types.h"

namespace emu {

void registerModuleResources(HINSTANCE hInstance, const ne::File& file);
void unregisterModuleResources(HINSTANCE hInstance);

}  // namespace emu
