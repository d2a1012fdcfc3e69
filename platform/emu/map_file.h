// The linker's map file beside a binary: which routine lies where, so that
// a fault's back trace names the binary's routines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu {

class MapFile {
public:
    // Reads the "Memory Map" part of a wlink map: lines "SSSS:OOOO name"
    // (a segment number of the NE file, an offset; '*' and '+' marks
    // ignored).  False when no symbol was found.
    bool parse(const std::string& text);
    bool load(const std::string& path);
    bool empty() const { return symbols_.empty(); }
    // "name+1Ch" for the nearest symbol at or below offset in segment
    // (1-based), or "" when none.
    std::string name(unsigned segment, std::uint16_t offset) const;
    // The first symbol whose name contains `part`; false if none.
    bool find(const std::string& part, unsigned* segment, std::uint16_t* offset) const;

private:
    // segment -> offset -> name
    std::map<unsigned, std::map<std::uint16_t, std::string>> symbols_;
};

}  // namespace emu
