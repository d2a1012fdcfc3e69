// The whole driver as Windows and the Drivers applet see it: the shared
// stack (tests/support/driver_fixture.h) with the Drivers applet's window,
// no synthesizer unless the test attaches one, an empty Windows directory
// that the test fills, and the driver left for the test to boot.
#pragma once

#include "core/settings.h"
#include "tests/support/driver_fixture.h"

namespace entrytest {

using stack::KeyWrite;
using stack::tracedPc;

class StackFixture : public stack::DriverStack {
protected:
    // Builds the machine; call from the test.  A synthesizer is attached
    // to `synthCom` only when `synthConfig` is given.
    void build(const sim::PcConfig& pcConfig = sim::PcConfig(), int synthCom = 2,
               const sim::SynthConfig* synthConfig = nullptr) {
        config = stack::StackConfig();
        config.pc = pcConfig;
        config.synthCom = synthConfig ? synthCom : 0;
        if (synthConfig) config.synth = *synthConfig;
        config.withSystemIni = false;
        config.boot = false;
        config.appletWindow = true;
        start();
        // Tests here call the entry points themselves, without the driver
        // manager's load: give them the static data a fresh load would.
        if (testutil::hostBuild()) testutil::freshDriverModule();
    }
};

}  // namespace entrytest
