// Arbitrary bytes as a binary's resources: a compiled dialog template and
// a BITMAP resource (a DIB).  USER's readers give a template or a bitmap
// that holds together, or RcError; never a crash, a read outside the bytes
// or any other exception.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "win31/user/rc.h"
#include "win31/user/user_guest.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool predefined(const std::string& k) {
    return k == "Button" || k == "Edit" || k == "Static" || k == "ListBox" || k == "ScrollBar" ||
           k == "ComboBox";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    try {
        win31::DialogTemplate d = win31::parseCompiledDialog(bytes, "FUZZ");
        if (d.controls.size() > 255) fail("more controls than a template can count");
        if (d.controls.size() != std::size_t(size >= 5 ? bytes[4] : 0))
            fail("control count differs from the template's");
        for (const win31::ControlTemplate& c : d.controls)
            if (!predefined(c.className)) fail("a control of a class USER does not model");
    } catch (const win31::RcError&) {
    }
    try {
        win31::MonoBitmap m = win31::decodeMonoDib(bytes);
        if (m.width <= 0 || m.height <= 0 ||
            m.bits.size() != std::size_t(m.width) * std::size_t(m.height))
            fail("bitmap size differs from its bits");
        for (std::uint8_t b : m.bits)
            if (b > 1) fail("a monochrome pixel other than 0 or 1");
    } catch (const win31::RcError&) {
    }
    return 0;
}
