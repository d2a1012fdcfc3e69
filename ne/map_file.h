// The linker's map file beside an NE binary: which routine or variable lies
// where.  The checker looks routines and the load image up by name; the x86
// engine names the frames of a fault's back trace with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ne {

struct MapSymbol {
    unsigned segment = 0;  // 1-based, as the NE segment table numbers them
    std::uint16_t offset = 0;
    std::string name;  // the bare routine or variable name ("SerialIsr", "gState")
};

// Parses the "Memory Map" part of a wlink map: lines "SSSS:OOOO[*+] symbol".
// C++ symbols come demangled ("void __far SerialIsr()", "DriverState __far
// gState"): the name is the identifier before the parameter list, or the
// last word.  Lines that are no symbols, and absolute symbols (segment 0),
// are skipped; an empty result means no usable map.
std::vector<MapSymbol> parseMap(const std::string& text);

class MapFile {
public:
    // False when no symbol was found (or the file cannot be read).
    bool parse(const std::string& text);
    bool load(const std::string& path);
    bool empty() const { return bySegment_.empty(); }
    const std::vector<MapSymbol>& symbols() const { return symbols_; }
    // "name" at a symbol's own address, "name+1Ch" past it: the nearest
    // symbol at or below offset in segment; "" when none.
    std::string name(unsigned segment, std::uint16_t offset) const;
    // The symbol of that bare name; null when the map has none.
    const MapSymbol* find(const std::string& name) const;

private:
    std::vector<MapSymbol> symbols_;
    std::map<unsigned, std::map<std::uint16_t, std::string>> bySegment_;
};

}  // namespace ne
