// The driver a run uses: the host build unless KELMID_DRIVER names a binary.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "x86/modules.h"

namespace x86 {

win31::DriverModule& driverUnderTest() {
    static std::unique_ptr<win31::DriverModule> binary;
    static bool chosen = false;
    if (!chosen) {
        chosen = true;
        const char* path = std::getenv("KELMID_DRIVER");
        if (path && *path) {
            std::string error;
            try {
                binary = driverFromFile(path, &error);
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (!binary) {
                // Every scenario of the run would go to the wrong driver:
                // stop before the first one.
                std::fprintf(stderr, "KELMID_DRIVER=%s: %s\n", path, error.c_str());
                std::exit(2);
            }
        }
    }
    return binary ? *binary : kelmidModule;
}

}  // namespace x86
