// The Kelmid driver module as the loader sees it: its exports and the facts
// of its module header (core/kelmid.def).
#include "apps/driver_manager.h"
#include "core/entry.h"
#include "midiin/midiin.h"
#include "midiout/midiout.h"

namespace apps {

const DriverModule kelmidModule = {
    LibMain,
    DRIVERPROC,
    MODMESSAGE,
    MIDMESSAGE,
    WEP,
    "Kelmid",
    "MIDI:Ostrel Serial MIDI Driver",
    "kelmid.drv",
    2048,
};

}  // namespace apps
