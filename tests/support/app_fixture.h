// A simulated PC with a Windows directory, the stand-in driver and a driver
// manager, for the tests of the application side.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/farmem.h"
#include "sim/machine.h"
#include "tests/support/standin_driver.h"
#include "tests/support/windows_dir.h"
#include "win31/drivers/driver_manager.h"
#include "win31/kernel/kernel.h"
#include "win31/session.h"

struct AppTest : ::testing::Test {
    void SetUp() override {
        win31::resetWindows();
        standin::reset();
        dir = testutil::freshTestDirectory("kelmid-apps").string();
        win31::setWindowsDirectory(dir);
    }
    void TearDown() override {
        win31::resetWindows();
        testutil::removeTestDirectory(dir);
    }
    // The names of the messages sent so far, e.g. "DRV_OPEN".
    std::vector<std::string> sent() const {
        std::vector<std::string> names;
        for (const win31::DriverCall& c : dm.calls()) names.push_back(win31::driverMessageName(c));
        return names;
    }
    sim::Machine machine;
    win31::DriverManager dm;
    std::string dir;
};
