// A small stand-in MIDI driver for testing the driver manager and MMSYSTEM's
// application calls without the real driver: one output and one input
// device, at most four instances each, callbacks through DriverCallback as
// a real driver makes them.  What it answers can be set per test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"
#include "win31/drivers/driver_manager.h"

namespace standin {

struct Client {
    bool used = false;
    DWORD dwCallback = 0;
    DWORD dwInstance = 0;
    WORD hMidi = 0;
    DWORD dwFlags = 0;
    std::vector<FARPTR> queue;  // input buffers, oldest first
};

struct Settings {
    int libMainResult = 1;
    LRESULT loadResult = 1;
    LRESULT openResult = 0x51;  // the driver id of an instance
    LRESULT installResult = DRVCNF_OK;
    LRESULT removeResult = DRVCNF_OK;
    LRESULT queryConfigureResult = 1;
    LRESULT configureResult = DRVCNF_RESTART;
    bool preparesItself = false;  // else MODM/MIDM_PREPARE are not supported
    std::string loadError;        // non-empty: the loader refuses the module
    WORD dataSegment = 0;         // the module's own data selector (0: none)
};

struct State {
    Settings settings;
    Client out[4];
    Client in[4];
    std::vector<DWORD> shortMessages;
    std::vector<FARPTR> longMessages;
    FARPTR lastOpenDesc = 0;
    std::string configSection;  // from the DRVCONFIGINFO of DRV_CONFIGURE
    std::string configAlias;
    // The loader's view: "load <hInstance>", "WEP", "unload", in order.
    std::vector<std::string> loadEvents;
};

State& state();
void reset();  // settings and clients back to the defaults

// The instance value the stand-in gives instance n of a device: its own
// marker in the high word, so a wrong dwUser is seen.
constexpr DWORD instanceValue(bool output, int n) {
    return (output ? 0x0D0D0000u : 0x0E0E0000u) | static_cast<DWORD>(n);
}

// Fills the input instance's oldest buffer with `bytes` and hands it back
// with MIM_LONGDATA, as the receive side of a driver would.
bool deliver(int instance, const std::vector<std::uint8_t>& bytes);

extern win31::DriverModule& module;

}  // namespace standin
