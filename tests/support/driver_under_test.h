// Which driver the tests run: the host build of the driver, or the built
// kelmid.drv when the environment's KELMID_DRIVER names it (ctest runs the
// full-stack tests a second time that way).  A test that reads the host
// build's static data or calls one of its routines has no meaning on the
// binary and says so with KELMID_HOST_BUILD_ONLY.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "x86/modules.h"

namespace testutil {

inline win31::DriverModule& driver() { return x86::driverUnderTest(); }

inline bool onBinary() {
    const char* path = std::getenv("KELMID_DRIVER");
    return path && *path;
}

// The host build of the driver runs: its state record (gState) and its
// routines are the ones the test sees.  Checks of the state record beside a
// scenario's observable results go under `if (testutil::hostBuild())`.
inline bool hostBuild() { return !onBinary(); }

}  // namespace testutil

// Skips the rest of the test (or of the fixture's SetUp) on the binary.
#define KELMID_HOST_BUILD_ONLY(why)                                             \
    do {                                                                        \
        if (testutil::onBinary()) GTEST_SKIP() << "host build only: " << (why); \
    } while (0)
