// Scratch files and directories of the tests, in the temporary directory
// the environment names ($TMPDIR, else /tmp), each removed by whoever made
// it when the test ends.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "tools/kelmidsim/temp_path.h"

namespace testutil {

// A mkstemp or mkdtemp template there, as kelmidsim makes its own.
using kelmidsim::tempTemplate;

// mkdtemp on tempTemplate(name): the new directory, or "" when none could
// be made.
inline std::string makeTempDirectory(const std::string& name) {
    std::string t = tempTemplate(name);
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// mkstemp on tempTemplate(name), closed: the new empty file, or "".
inline std::string makeTempFile(const std::string& name) {
    std::string t = tempTemplate(name);
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0) return std::string();
    ::close(fd);
    return std::string(buf.data());
}

}  // namespace testutil
