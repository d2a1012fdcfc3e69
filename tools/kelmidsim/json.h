// The --json report is built with nlohmann-json; objects keep the order in
// which their members are added, so the output reads like the report.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kelmidsim {

using Json = nlohmann::ordered_json;

// Two-space indented text; bytes that are not UTF-8 (a file name in
// another encoding) come out as U+FFFD rather than stopping the report.
inline std::string jsonText(const Json& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kelmidsim
