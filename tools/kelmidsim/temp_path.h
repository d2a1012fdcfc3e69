// Where kelmidsim's scratch files and fresh Windows directories go: the
// temporary directory the environment names ($TMPDIR), else /tmp.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace kelmidsim {

// A mkstemp or mkdtemp template there: "<tmp>/<name>-XXXXXX".
inline std::string tempTemplate(const std::string& name) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    return (dir / (name + "-XXXXXX")).string();
}

}  // namespace kelmidsim
