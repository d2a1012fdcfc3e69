// Arbitrary bytes as an NE file: the reader either gives a File whose parts
// agree with its header, or ne::Error; never a crash, an out-of-range read
// or any other exception.  Every relocation's sites are walked too, since
// the loader walks them on whatever the file says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ne/ne_file.h"

namespace {

// The reader stands alone, so this target does without the shared harness.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    ne::File f;
    try {
        f = ne::read(bytes);
    } catch (const ne::Error&) {
        return 0;
    }
    const ne::Header& h = f.header;
    if (f.segments.size() != h.segmentCount) fail("segment count differs from the header's");
    if (f.moduleNames.size() != h.moduleRefCount) fail("module count differs from the header's");
    for (const ne::Segment& s : f.segments) {
        if (s.data.size() != s.fileLength) fail("segment bytes differ from its length");
        if ((std::uint64_t)s.fileOffset + s.fileLength > size)
            fail("segment bytes outside the file");
        for (const ne::Relocation& r : s.relocations) {
            if ((r.target() == ne::NE_RELF_IMPORTORDINAL || r.target() == ne::NE_RELF_IMPORTNAME) &&
                (r.moduleIndex == 0 || r.moduleIndex > f.moduleNames.size()))
                fail("import from a module that is not referenced");
            try {
                std::vector<std::uint16_t> sites = ne::fixupSites(s, r);
                for (std::uint16_t at : sites)
                    if (at + ne::sourceSize(r.sourceType) > s.data.size())
                        fail("fixup site outside its segment");
            } catch (const ne::Error&) {
            }
        }
    }
    std::uint16_t last = 0;
    for (const ne::Entry& e : f.entries) {
        if (e.ordinal <= last) fail("entries out of ordinal order");
        last = e.ordinal;
        if (f.entry(e.ordinal) != &e) fail("entry lookup");
        if (e.segment != ne::NE_CONSTANT_SEGMENT && !f.segment(e.segment))
            fail("entry in a missing segment");
    }
    for (const ne::Resource& r : f.resources) {
        if (r.data.size() != r.length) fail("resource bytes differ from its length");
        if (!f.findResource(r.type, r.name)) fail("resource lookup");
    }
    for (const ne::Name& n : f.residentNames) f.ordinalOf(n.name);
    return 0;
}
