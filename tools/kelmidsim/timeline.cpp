#include "tools/kelmidsim/report.h"

namespace kelmidsim {
bool writeTimeline(Session&, const std::string& path, std::string* error) {
    *error = "timeline not yet written: " + path;
    return false;
}
}  // namespace kelmidsim
