// What kelmidsim prints and writes at the end of a run: the text report,
// the --json object, the --trace listing and the --timeline picture.
#pragma once

#include <string>

#include "tools/kelmidsim/json.h"
#include "tools/kelmidsim/session.h"

namespace kelmidsim {

Json reportJson(Session& s);
std::string reportText(Session& s);
// Both false with `error` set when the file cannot be written.
bool writeTrace(Session& s, const std::string& path, std::string* error);
bool writeTimeline(Session& s, const std::string& path, std::string* error);
// --received: what the synthesizer understood; record --output: what the
// programs received; Standard MIDI Files, format 0.
bool writeReceived(Session& s, const std::string& path, std::string* error);
bool writeRecorded(Session& s, const std::string& path, std::string* error);

}  // namespace kelmidsim
