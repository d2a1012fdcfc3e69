/*
 * Turns the text of a linker map into a table of symbols, sorted by offset within each segment,
 * and answers lookups in it by address or by part of a name. load reads the whole file and hands
 * it to parse, which skips lines up to the "Memory Map" heading and then stores a symbol for each
 * line that fits. Parsing adds to what the table already holds, so a second parse merges into the
 * first.
 */
#include "platform/emu/map_file.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace emu {

namespace {

bool hexField(const std::string& s, std::size_t at, unsigned* out) {
    if (at + 4 > s.size()) return false;
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        int c = std::tolower(static_cast<unsigned char>(s[i]));
        if (c >= '0' && c <= '9') v = v * 16 + unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + unsigned(c - 'a' + 10);
        else return false;
    }
    *out = v;
    return true;
}

}  // namespace

bool MapFile::parse(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    bool inMap = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("Memory Map") != std::string::npos) {
            inMap = true;
            continue;
        }
        if (!inMap) continue;
        unsigned seg, off;
        // In "0001:0A2C* name" the two fields take indexes 0 to 3 and 5 to 8, so marks or blanks
        // start at index 9. The length test comes first, as it makes line[4] valid.
        if (line.size() < 10 || line[4] != ':' || !hexField(line, 0, &seg) || !hexField(line, 5, &off)) continue;
        std::size_t p = 9;
        while (p < line.size() && (line[p] == '*' || line[p] == '+' || line[p] == ' ' || line[p] == '\t')) ++p;
        if (p >= line.size() || seg == 0) continue;  // absolute symbols name no code
        std::string sym = line.substr(p);
        // C++ symbols come demangled: "void __far SerialIsr()",
        // "long unsigned __far NotifyClient( ClientHead const __far *, ... )":
        // the name is the word before the parameter list (or the last word).
        std::size_t paren = sym.find('(');
        std::string head = paren == std::string::npos ? sym : sym.substr(0, paren);
        while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.pop_back();
        std::size_t sp = head.find_last_of(" \t*&");
        std::string name = sp == std::string::npos ? head : head.substr(sp + 1);
        std::size_t bracket = name.find('[');
        if (bracket != std::string::npos) name = name.substr(0, bracket);
        if (name.empty()) continue;
        // emplace keeps the first name seen at an address; a later alias for the same offset is
        // dropped.
        symbols_[seg].emplace(static_cast<std::uint16_t>(off), name);
    }
    return !symbols_.empty();
}

bool MapFile::load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    return parse(s.str());
}

std::string MapFile::name(unsigned segment, std::uint16_t offset) const {
    auto s = symbols_.find(segment);
    if (s == symbols_.end() || s->second.empty()) return std::string();
    // upper_bound finds the first symbol past offset, so the one before it is the nearest at or
    // below. With symbols at 0010h and 0040h, offset 002Ch gives the first with "+1Ch".
    auto it = s->second.upper_bound(offset);
    if (it == s->second.begin()) return std::string();
    --it;
    if (offset == it->first) return it->second;
    char b[16];
    std::snprintf(b, sizeof b, "+%Xh", static_cast<unsigned>(offset - it->first));
    return it->second + b;
}

bool MapFile::find(const std::string& part, unsigned* segment, std::uint16_t* offset) const {
    for (const auto& s : symbols_)
        for (const auto& sym : s.second)
            if (sym.second.find(part) != std::string::npos) {
                *segment = s.first;
                *offset = sym.first;
                return true;
            }
    return false;
}

}  // namespace emu
