// The Kelmid driver module as the loader sees it: its exports and the facts
// of its module header (core/module.h, which the Win16 link reads too).
#include "apps/driver_manager.h"
#include "core/entry.h"
#include "core/module.h"
#include "midiin/midiin.h"
#include "midiout/midiout.h"

namespace apps {

const DriverModule kelmidModule = {
    LibMain,
    DRIVERPROC,
    MODMESSAGE,
    MIDMESSAGE,
    WEP,
    KELMID_MODULE_NAME,
    KELMID_MODULE_DESCRIPTION,
    KELMID_MODULE_FILE,
    KELMID_MODULE_HEAP,
};

}  // namespace apps
