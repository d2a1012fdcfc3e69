// A simulated PC with a Windows directory, the stand-in driver and a driver
// manager, for the tests of the application side.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/driver_manager.h"
#include "platform/host/windows_env.h"
#include "sim/farmem.h"
#include "sim/machine.h"
#include "tests/apps/standin_driver.h"
#include "tests/support/windows_dir.h"

struct AppTest : ::testing::Test {
    void SetUp() override {
        host::resetWindows();
        standin::reset();
        dir = testutil::freshTestDirectory("kelmid-apps").string();
        host::setWindowsDirectory(dir);
    }
    void TearDown() override {
        host::resetWindows();
        testutil::removeTestDirectory(dir);
    }
    // The names of the messages sent so far, e.g. "DRV_OPEN".
    std::vector<std::string> sent() const {
        std::vector<std::string> names;
        for (const apps::DriverCall& c : dm.calls()) names.push_back(apps::driverMessageName(c));
        return names;
    }
    sim::Machine machine;
    apps::DriverManager dm;
    std::string dir;
};
