// necheck: checks a built kelmid.drv against the facts of its module.
//
//   necheck FILE.drv [--map FILE.map]
//
// The map defaults to FILE.map beside the driver (the linker writes it
// there).  Prints one line per check.  Exit status 0 when every check
// passes, 1 when one fails, 2 when the file cannot be read or is no
// well-formed NE file, or on a bad command line.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ne/ne_file.h"
#include "tools/necheck/driver_check.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: necheck FILE.drv [--map FILE.map]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path, mapPath;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--map" && i + 1 < argc) {
            mapPath = argv[++i];
        } else if (a == "--help" || a == "-h") {
            std::printf("usage: necheck FILE.drv [--map FILE.map]\n");
            return 0;
        } else if (!a.empty() && a[0] != '-' && path.empty()) {
            path = a;
        } else {
            return usage();
        }
    }
    if (path.empty()) return usage();
    if (mapPath.empty()) {
        std::size_t dot = path.find_last_of('.');
        std::size_t slash = path.find_last_of('/');
        mapPath = (dot != std::string::npos && (slash == std::string::npos || dot > slash)
                       ? path.substr(0, dot)
                       : path) +
                  ".map";
    }

    ne::File file;
    try {
        file = ne::readFile(path);
    } catch (const ne::Error& e) {
        std::fprintf(stderr, "necheck: %s: %s (at file offset %zu)\n", path.c_str(), e.what(),
                     e.offset());
        return 2;
    }
    std::string mapText;
    {
        std::ifstream in(mapPath, std::ios::binary);
        if (in) {
            std::ostringstream s;
            s << in.rdbuf();
            mapText = s.str();
        }
    }
    std::vector<necheck::MapSymbol> map = necheck::parseMap(mapText);
    std::vector<necheck::Check> checks = necheck::checkDriver(file, map);
    std::string label =
        path + (map.empty() ? " (no map at " + mapPath + ")" : " (map " + mapPath + ")");
    std::fputs(necheck::formatReport(label, checks).c_str(), stdout);
    for (const necheck::Check& c : checks)
        if (!c.ok) return 1;
    return 0;
}
