#include "platform/emu/module_resources.h"

namespace emu {

// Host USER takes resources per instance once it can (emures' interface);
// until then the binary's dialogs come from the resource script as on the
// host build.
void registerModuleResources(HINSTANCE, const ne::File&) {}

void unregisterModuleResources(HINSTANCE) {}

}  // namespace emu
