// Builds small NE files byte by byte for the reader's tests: an MZ stub, the
// NE header, its tables, then the segments (each followed by its relocation
// records) and the resources, aligned as the header's shifts say.  build()
// also reports where each table went, so a test can damage one field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace netest {

// Overwrites two bytes in place, low byte first, so both must already exist in the vector. Higher
// bits of v are dropped: 10000h is stored as 0.
inline void put16(std::vector<std::uint8_t>& b, std::size_t at, unsigned v) {
    b[at] = (std::uint8_t)v;
    b[at + 1] = (std::uint8_t)(v >> 8);
}
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}
inline void add8(std::vector<std::uint8_t>& b, unsigned v) { b.push_back((std::uint8_t)v); }
inline void add16(std::vector<std::uint8_t>& b, unsigned v) {
    b.push_back((std::uint8_t)v);
    b.push_back((std::uint8_t)(v >> 8));
}
// Writes a length byte and then the characters, with no terminator. The length has one byte, so a
// name can have at most 255 characters.
inline void addName(std::vector<std::uint8_t>& b, const std::string& s) {
    add8(b, (unsigned)s.size());
    b.insert(b.end(), s.begin(), s.end());
}

// One 8-byte relocation record, with its fields in file order. {3, 1, 0x04, 1, 6} is a far address
// at offset 4 that imports ordinal 6 of module 1.
struct Reloc {
    std::uint8_t source, flags;
    std::uint16_t offset, a,
        b;  // a: segment byte / module index / fixup type; b: offset / ordinal / name offset
};

// The relocations are written only when data is not empty, and build() then sets the 0100h flag
// itself. A minAlloc of 0 stands for 64K.
struct Seg {
    std::vector<std::uint8_t> data;
    std::uint16_t flags = 0;
    std::uint16_t minAlloc = 0;
    std::vector<Reloc> relocs;
};

struct Res {
    std::uint16_t type = 0;  // with 8000h; 0: typeName
    std::string typeName;
    std::uint16_t id = 0;  // with 8000h; 0: name
    std::string name;
    std::uint16_t flags = 0;
    std::vector<std::uint8_t> data;
};

// The values are offsets from the start of the file, although the header stores most of its table
// offsets relative to itself.
struct Layout {
    std::size_t ne = 0x40;  // NE header
    std::size_t segTable = 0, resTable = 0, resident = 0, modRefs = 0, imported = 0, entryTable = 0,
                nonResident = 0;
    // One entry per segment in each vector, 0 where there is nothing. A relocs value points at the
    // record count, so the first record is 2 bytes further on.
    std::vector<std::size_t> segData,
        relocs;  // file offsets of each segment's bytes and relocation count
    // A resEntries value points past the 8-byte type entry that precedes it, so the type's
    // resource count is 6 bytes before it.
    std::vector<std::size_t> resEntries, resData;
};

// Fill in the fields, then call build(). It is const, so a test can change one field and build
// again from the same object.
struct Builder {
    std::uint16_t flags = 0x8000 | 0x0008 | 0x0001;
    std::uint16_t autoData = 0, heap = 0, stack = 0, ip = 0, cs = 0, sp = 0, ss = 0;
    std::uint16_t expectedVersion = 0x030A;
    std::uint16_t alignShift = 4;
    std::uint16_t resShift = 4;
    std::uint8_t linkerVersion = 5, linkerRevision = 1;
    std::vector<Seg> segs;
    std::vector<std::pair<std::string, std::uint16_t>> resident, nonResident;
    std::vector<std::uint16_t> moduleOffsets;  // into the imported names table
    // Starts with one zero byte, an empty name, so the first real name gets offset 1.
    std::vector<std::uint8_t> importedNames = std::vector<std::uint8_t>(1, 0);
    std::vector<std::uint8_t> entryTable;  // raw bundles, terminator added by build()
    std::vector<Res> resources;

    // Returns the offset of the name's length byte. The same name added twice is stored twice.
    std::uint16_t importName(const std::string& s) {
        std::uint16_t off = (std::uint16_t)importedNames.size();
        addName(importedNames, s);
        return off;
    }
    // The order of these calls gives the 1-based module index that relocations use.
    void module(const std::string& s) { moduleOffsets.push_back(importName(s)); }

    // Appends tables and data in file order with zeros where an offset is not known yet, and
    // patches those places once the data has been placed. The header is written last, when all the
    // offsets and lengths are known.
    std::vector<std::uint8_t> build(Layout* layout = nullptr) const {
        Layout l;
        // 40h bytes of MZ header and 40h of NE header. The 40h stored at 3Ch has to agree with
        // Layout::ne.
        std::vector<std::uint8_t> b(0x80, 0);
        b[0] = 'M';
        b[1] = 'Z';
        put32(b, 0x3C, 0x40);

        // Tables after the 64-byte header, in the order linkers write them.
        l.segTable = b.size();
        for (std::size_t i = 0; i < segs.size(); i++) b.insert(b.end(), 8, 0);

        // With no resources nothing is added here, so this offset equals that of the resident
        // names, which tells a reader that there is no resource table.
        l.resTable = b.size();
        // Each patch list runs parallel to its name list: entry i is the place that receives the
        // offset of string i.
        std::vector<std::size_t> typeNamePatch, resNamePatch;  // where string offsets go
        std::vector<const std::string*> typeNames, resNames;
        if (!resources.empty()) {
            add16(b, resShift);
            // One type entry per resource keeps the builder simple; the reader
            // does not care whether equal types are merged.
            for (const Res& r : resources) {
                if (r.type) {
                    add16(b, r.type);
                } else {
                    typeNamePatch.push_back(b.size());
                    typeNames.push_back(&r.typeName);
                    add16(b, 0);
                }
                // A count of one resource, then four reserved bytes.
                add16(b, 1);
                add16(b, 0);
                add16(b, 0);
                l.resEntries.push_back(b.size());
                b.insert(b.end(), 4, 0);  // offset, length: patched below
                add16(b, r.flags);
                if (r.id) {
                    add16(b, r.id);
                } else {
                    resNamePatch.push_back(b.size());
                    resNames.push_back(&r.name);
                    add16(b, 0);
                }
                add16(b, 0);
                add16(b, 0);
            }
            // A zero type ends the list, so it has to come before the strings.
            add16(b, 0);
            for (std::size_t i = 0; i < typeNames.size(); i++) {
                // String offsets count from the start of the resource table, not of the file.
                put16(b, typeNamePatch[i], (unsigned)(b.size() - l.resTable));
                addName(b, *typeNames[i]);
            }
            for (std::size_t i = 0; i < resNames.size(); i++) {
                put16(b, resNamePatch[i], (unsigned)(b.size() - l.resTable));
                addName(b, *resNames[i]);
            }
            add8(b, 0);
        }

        l.resident = b.size();
        for (const auto& n : resident) {
            addName(b, n.first);
            add16(b, n.second);
        }
        add8(b, 0);

        l.modRefs = b.size();
        for (std::uint16_t off : moduleOffsets) add16(b, off);
        l.imported = b.size();
        b.insert(b.end(), importedNames.begin(), importedNames.end());

        l.entryTable = b.size();
        b.insert(b.end(), entryTable.begin(), entryTable.end());
        add8(b, 0);
        // The terminator just added is part of the length.
        std::size_t entryLength = b.size() - l.entryTable;

        l.nonResident = b.size();
        for (const auto& n : nonResident) {
            addName(b, n.first);
            add16(b, n.second);
        }
        add8(b, 0);
        std::size_t nonResidentLength = b.size() - l.nonResident;

        // Pads with zeros to the next multiple of 1 << shift: with shift 4, a size of 123h grows
        // to 130h.
        auto align = [&](unsigned shift) {
            while (b.size() % (1u << shift)) b.push_back(0);
        };
        for (std::size_t i = 0; i < segs.size(); i++) {
            const Seg& s = segs[i];
            std::uint16_t flags = s.flags;
            std::size_t entry = l.segTable + 8 * i;
            if (!s.data.empty()) {
                // Shift 0 is laid out as 9, but the header keeps the stored 0, so the reader has
                // to make the same substitution.
                align(alignShift ? alignShift : 9);
                l.segData.push_back(b.size());
                put16(b, entry, (unsigned)(b.size() >> (alignShift ? alignShift : 9)));
                put16(b, entry + 2, (unsigned)s.data.size());  // 65536 wraps to 0, as stored
                b.insert(b.end(), s.data.begin(), s.data.end());
                if (!s.relocs.empty()) {
                    flags |= 0x0100;
                    l.relocs.push_back(b.size());
                    // The count follows the segment's bytes with no padding, because no table
                    // holds its position; it is found from the segment's offset and length.
                    add16(b, (unsigned)s.relocs.size());
                    for (const Reloc& r : s.relocs) {
                        add8(b, r.source);
                        add8(b, r.flags);
                        add16(b, r.offset);
                        add16(b, r.a);
                        add16(b, r.b);
                    }
                } else {
                    l.relocs.push_back(0);
                }
            } else {
                // Sector and length keep the zeros of the placeholder, the mark of a segment with
                // no bytes in the file.
                l.segData.push_back(0);
                l.relocs.push_back(0);
            }
            put16(b, entry + 4, flags);
            put16(b, entry + 6, s.minAlloc);
        }
        for (std::size_t i = 0; i < resources.size(); i++) {
            align(resShift);
            l.resData.push_back(b.size());
            put16(b, l.resEntries[i], (unsigned)(b.size() >> resShift));
            // Rounds up to whole units: 5 bytes with shift 4 give (5 + 15) >> 4 = 1 unit.
            std::size_t units = (resources[i].data.size() + (1u << resShift) - 1) >> resShift;
            put16(b, l.resEntries[i] + 2, (unsigned)units);
            b.insert(b.end(), resources[i].data.begin(), resources[i].data.end());
            // Pads after the data too, or the rounded length of the last resource would run past
            // the end of the file.
            align(resShift);
        }

        std::size_t ne = l.ne;
        b[ne] = 'N';
        b[ne + 1] = 'E';
        b[ne + 2] = linkerVersion;
        b[ne + 3] = linkerRevision;
        put16(b, ne + 0x04, (unsigned)(l.entryTable - ne));
        put16(b, ne + 0x06, (unsigned)entryLength);
        put16(b, ne + 0x0C, flags);
        put16(b, ne + 0x0E, autoData);
        put16(b, ne + 0x10, heap);
        put16(b, ne + 0x12, stack);
        put16(b, ne + 0x14, ip);
        put16(b, ne + 0x16, cs);
        put16(b, ne + 0x18, sp);
        put16(b, ne + 0x1A, ss);
        put16(b, ne + 0x1C, (unsigned)segs.size());
        put16(b, ne + 0x1E, (unsigned)moduleOffsets.size());
        put16(b, ne + 0x20, (unsigned)nonResidentLength);
        put16(b, ne + 0x22, (unsigned)(l.segTable - ne));
        put16(b, ne + 0x24, (unsigned)(l.resTable - ne));
        put16(b, ne + 0x26, (unsigned)(l.resident - ne));
        put16(b, ne + 0x28, (unsigned)(l.modRefs - ne));
        put16(b, ne + 0x2A, (unsigned)(l.imported - ne));
        // Unlike the offsets before it, this one is 32 bits wide and counts from the start of the
        // file.
        put32(b, ne + 0x2C, (std::uint32_t)l.nonResident);
        put16(b, ne + 0x32, alignShift);
        put16(b, ne + 0x34, (unsigned)resources.size());
        b[ne + 0x36] = 2;
        put16(b, ne + 0x3E, expectedVersion);
        if (layout) *layout = l;
        return b;
    }
};

}  // namespace netest
