// Checks a built kelmid.drv against the facts its module must have: the
// module header (name, description, Windows version, flags, heap), the
// exports, the segments (data fixed; the interrupt-time code in fixed code
// segments, found through the linker's map), the load image of the data
// segment, that nothing made for the simulated PC is linked in, and the
// resources (four dialogs, two bitmaps, the version block).
// Reads the file with the project's NE reader (ne/).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ne/map_file.h"
#include "ne/ne_file.h"

namespace necheck {

// One line of the report.
struct Check {
    std::string name;  // what was checked ("description", "segment of SerialIsr")
    bool ok = false;
    std::string detail;  // what was found, and on failure what was wanted
};

// The map file's symbols (ne/map_file.h).
using ne::MapSymbol;
using ne::parseMap;

// The routines that run at interrupt time, or that applications call from
// their callbacks (or Windows when memory is short), and so must be in a
// FIXED code segment.
const std::vector<std::string>& interruptTimeRoutines();
// Small routines that the compiler may expand in line (the far-memory
// accessors): when one is a routine of its own, interrupt-time code calls
// it, so it must be in fixed code too.
const std::vector<std::string>& fixedWhenPresent();

// What exists only for the simulated PC and must not ship: the host build
// reloads the driver's statics itself, so routines that put them back (and
// copies of their load values) have no place in the binary.  A map that
// names one of these, or any symbol whose name ends in "ForLoad", fails the
// "no simulator hooks" check.
const std::vector<std::string>& simulatorOnlySymbols();

// Every check on one parsed file.  `map` may be empty: the checks that need
// it then fail with "no map".
std::vector<Check> checkDriver(const ne::File& file, const std::vector<MapSymbol>& map);

// The report as necheck prints it, one line per check and a summary line.
std::string formatReport(const std::string& fileLabel, const std::vector<Check>& checks);

}  // namespace necheck
