// The Windows directory of one test: a fresh folder under the temporary
// directory, named after the process and the running test so that tests
// run side by side never share a SYSTEM.INI, and the file's text as the
// driver leaves it.  Also the driver module put back to its load values.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <unistd.h>

#include "win31/user/user_guest.h"
#include "x86/modules.h"

namespace testutil {

// Makes an empty folder "<prefix>-<pid>-<suite>-<test>" (a parameterised
// test's '/' becomes '_') and returns its path.
inline std::filesystem::path freshTestDirectory(const std::string& prefix) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "-" + info->name() : "none";
    for (char& c : name)
        if (c == '/') c = '_';
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                (prefix + "-" + std::to_string(::getpid()) + "-" + name);
    std::error_code ignored;  // a leftover of a crashed run is emptied where it can be
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir);
    return dir;
}

inline void removeTestDirectory(const std::filesystem::path& dir) {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

inline void writeSystemIni(const std::filesystem::path& winDir, const std::string& text) {
    std::ofstream f(winDir / "SYSTEM.INI", std::ios::binary | std::ios::trunc);
    f << text;
}

// The file byte for byte; empty when there is none.
inline std::string readSystemIni(const std::filesystem::path& winDir) {
    std::ifstream f(winDir / "SYSTEM.INI", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The driver's static data as a fresh load of the module has it, and the
// module's resources registered for `instance`, as its load registers them.
inline void freshDriverModule(HINSTANCE instance = 0) {
    x86::restoreDriverStatics();
    win31::setModuleResources(instance, x86::driverResources());
}

}  // namespace testutil
