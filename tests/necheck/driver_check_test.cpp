// The checker of the built kelmid.drv, on a small NE made here with every
// fact of the driver's module (so no toolchain is needed), and on copies of
// it with one fact broken: each must fail the check that names that fact
// and only that one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ne/ne_builder.h"
#include "ne/ne_file.h"
#include "tools/necheck/driver_check.h"

namespace {

using netest::add16;
using netest::add8;

// --- a 16-bit VS_VERSION_INFO tree -------------------------------------------
struct VNode {
    std::string key;
    std::vector<std::uint8_t> value;
    std::vector<VNode> children;
};

// Pads relative to the start of the vector. A child is encoded in its own vector and appended at a
// multiple of 4, so its inner alignment still holds in the parent.
void pad4(std::vector<std::uint8_t>& b) {
    while (b.size() % 4) b.push_back(0);
}

// Lays a node out as length word, value length word, key with its NUL, padding, value, padding,
// then the children. The first four bytes are reserved and filled in last, because the total
// length is known only once the children are in. Example: "FileVersion" with "3.1" takes 4 + 12
// bytes, needs no padding, and adds 4 for the value, giving length 20 and value length 4.
std::vector<std::uint8_t> encode(const VNode& n) {
    std::vector<std::uint8_t> b(4, 0);
    b.insert(b.end(), n.key.begin(), n.key.end());
    b.push_back(0);
    pad4(b);
    b.insert(b.end(), n.value.begin(), n.value.end());
    pad4(b);
    for (const VNode& c : n.children) {
        std::vector<std::uint8_t> cb = encode(c);
        b.insert(b.end(), cb.begin(), cb.end());
        pad4(b);
    }
    netest::put16(b, 0, (unsigned)b.size());
    // Counts the value alone, without the padding after it, while the length word above takes in
    // padding and children.
    netest::put16(b, 2, (unsigned)n.value.size());
    return b;
}

VNode text(const std::string& key, const std::string& value) {
    VNode n{key, std::vector<std::uint8_t>(value.begin(), value.end()), {}};
    // The terminating NUL is part of the value and so of its length: "3.1" counts as 4.
    n.value.push_back(0);
    return n;
}

struct VersionFacts {
    // High word major, low word minor: 0x0003000A is 3.10.
    std::uint32_t fileVersionMs = 0x0003000A, fileType = 3, fileSubtype = 8;
    std::string description = "Ostrel Serial MIDI Driver";
    std::string internalName = "kelmid.drv";
};

// Builds the tree from the inside out: fixed block, string table, StringFileInfo, root. Only the
// members of VersionFacts vary; a default VersionFacts gives the block that passes.
std::vector<std::uint8_t> versionBlock(const VersionFacts& v) {
    std::vector<std::uint8_t> fixed;
    // The 13 doublewords of VS_FIXEDFILEINFO in their standard order, 52 bytes in all. They become
    // the root's value, so their order must not change.
    const std::uint32_t words[13] = {
        0xFEEF04BD, 0x00010000, v.fileVersionMs, 0x67,          0x0003000A, 0x67, 0x3F,
        0,          0x00010001, v.fileType,      v.fileSubtype, 0,          0};
    // Each doubleword goes out low word first, as little-endian data needs: 0xFEEF04BD becomes
    // 0x04BD, then 0xFEEF.
    for (std::uint32_t w : words) {
        add16(fixed, w & 0xFFFF);
        add16(fixed, w >> 16);
    }
    VNode table{"040904E4", {}, {}};
    table.children = {text("CompanyName", "Ostrel"),
                      text("FileDescription", v.description),
                      text("FileVersion", "3.1"),
                      text("InternalName", v.internalName),
                      text("LegalCopyright", "(c) Ostrel"),
                      text("OriginalFilename", "kelmid.drv"),
                      text("ProductName", "Microsoft Windows"),
                      text("ProductVersion", "3.1")};
    VNode root{"VS_VERSION_INFO", fixed, {VNode{"StringFileInfo", {}, {table}}}};
    return encode(root);
}

// --- the module --------------------------------------------------------------
struct Facts {
    // The defaults together describe a module that passes every check, so a test changes one
    // member to break one fact. A new default must keep that true, or all the cases below gain an
    // extra failure.
    std::string description = "MIDI:Ostrel Serial MIDI Driver";
    std::uint16_t flags = 0x8000 | 0x0008 | 0x0001;  // LIBRARY PROTMODE SINGLEDATA
    std::uint16_t heap = 2048;
    std::uint16_t windowsVersion = 0x030A;
    std::uint16_t dataFlags = 0x0041;  // DATA PRELOAD, fixed
    // PRELOAD without the MOVEABLE bit (0x0010), which is what makes the segment fixed.
    std::uint16_t fixedCodeFlags = 0x0040;
    bool wepResident = true;
    bool extraExport = false;
    std::vector<std::string> dialogs = {"CONFIG", "ADVANCED", "ABOUT", "STATUS"};
    // The first words of gState as they stand in the file before any code has run; buildModule
    // writes them at 0010h of the data segment.
    std::vector<std::uint16_t> loadImage = {0x0000, 0xFFFF, 0xFFFF, 0xFFFF, 300, 1, 0};
    VersionFacts version;
};

// Segment 1 fixed code, segment 2 moveable discardable code, segment 3 the
// automatic data segment with gState at 0010h.
std::vector<std::uint8_t> buildModule(const Facts& f) {
    netest::Builder b;
    b.flags = f.flags;
    b.heap = f.heap;
    b.expectedVersion = f.windowsVersion;
    // Segment numbers in an NE count from 1, so 3 is the last entry of b.segs below.
    b.autoData = 3;
    netest::Seg fixedCode;
    // CBh is the x86 far return, so each entry point set below lands on an instruction that just
    // returns.
    fixedCode.data.assign(0x100, 0xCB);
    fixedCode.flags = f.fixedCodeFlags;
    netest::Seg taskCode;
    taskCode.data.assign(0x40, 0xCB);
    // MOVEABLE and DISCARDABLE, the opposite of what interrupt-time code needs.
    taskCode.flags = 0x0010 | 0x1000;
    netest::Seg data;
    // 40h bytes leave room for 24 words from 0010h on; the seven of the default load image end at
    // 001Eh.
    data.data.assign(0x40, 0);
    for (std::size_t i = 0; i < f.loadImage.size(); i++)
        netest::put16(data.data, 0x10 + 2 * i, f.loadImage[i]);
    data.flags = f.dataFlags;
    // The order fixes the segment numbers that the entry table, autoData and mapText rely on.
    b.segs = {fixedCode, taskCode, data};

    // The first resident name is the module's own name, with ordinal 0. The first non-resident
    // name is likewise the module description.
    b.resident = {{"KELMID", 0}};
    if (f.wepResident) b.resident.push_back({"WEP", 4});
    b.nonResident = {{f.description, 0}, {"DRIVERPROC", 1}, {"MODMESSAGE", 2}, {"MIDMESSAGE", 3}};
    // WEP keeps ordinal 4 in either table, so moving it changes its residency and nothing else.
    if (!f.wepResident) b.nonResident.push_back({"WEP", 4});
    // One fixed bundle in segment 1: ordinals 1..4 (5 when asked), exported.
    unsigned count = f.extraExport ? 5 : 4;
    // A bundle starts with its entry count and its segment number, here 1. Each fixed entry that
    // follows is a flag byte and an offset word.
    add8(b.entryTable, count);
    add8(b.entryTable, 1);
    for (unsigned i = 0; i < count; i++) {
        // Bit 0 marks the entry as exported, bit 1 as using the shared data segment, which suits a
        // SINGLEDATA library.
        add8(b.entryTable, 0x03);
        // Ordinal 1 is at 0010h and ordinal 4 at 0040h, all inside the 100h bytes of segment 1.
        add16(b.entryTable, 0x10 * (i + 1));
    }
    if (f.extraExport) b.nonResident.push_back({"CONFIGDLGPROC", 5});
    b.module("KERNEL");

    for (const std::string& d : f.dialogs) {
        netest::Res r;
        // The high bit marks an integer type, and 5 is RT_DIALOG. The name stays a string, since
        // the dialogs are looked up by name.
        r.type = 0x8005;
        r.name = d;
        // Filler rather than a dialog template; the module still passes, so the dialog checks do
        // not depend on a valid template here.
        r.data.assign(32, 0x11);
        b.resources.push_back(r);
    }
    for (const char* name : {"TOLVALOGO_BMP", "HARLENLOGO_BMP"}) {
        netest::Res r;
        // Integer type 2, RT_BITMAP.
        r.type = 0x8002;
        r.name = name;
        r.data.assign(64, 0);
        r.data[0] = 40;  // BITMAPINFOHEADER
        b.resources.push_back(r);
    }
    netest::Res v;
    // Integer type 16, RT_VERSION, with integer id 1; the last map-independent test finds the
    // block again by these two numbers.
    v.type = 0x8010;
    v.id = 0x8001;
    v.data = versionBlock(f.version);
    b.resources.push_back(v);
    return b.build();
}

// The map: every interrupt-time routine in segment 1, a task-time one in
// segment 2, gState in the data segment.
std::string mapText(unsigned isrSegment = 1) {
    std::string m =
        "                        |   Memory Map   |\n\nAddress        Symbol\n=======        "
        "======\n\n";
    unsigned off = 0x10;
    for (const std::string& r : necheck::interruptTimeRoutines()) {
        char line[96];
        // Only SerialIsr follows the argument, so passing 2 misplaces one routine and leaves the
        // others where they pass.
        unsigned seg = r == "SerialIsr" ? isrSegment : 1;
        // The line buffer leaves 61 characters for a name. A longer one would be cut together with
        // its newline, and would run into the next map line.
        std::snprintf(line, sizeof line, "%04x:%04x      void __far %s( int )\n", seg, off,
                      r.c_str());
        m += line;
        off += 0x10;
    }
    m += "0002:0000+     void __far ConnectSynth()\n";
    // The address must agree with where buildModule puts the load image: segment 3, offset 0010h.
    m += "0003:0010      DriverState __far gState\n";
    m += "\n                        |   Imported Symbols   |\n";
    return m;
}

// Reads the bytes and the map afresh on each call, and returns the names of failed checks in the
// order checkDriver gives them. Callers compare whole lists, so an extra failure or a changed
// order fails the test too.
std::vector<std::string> failedChecks(const std::vector<std::uint8_t>& bytes,
                                      const std::string& map) {
    std::vector<std::string> failed;
    for (const necheck::Check& c : necheck::checkDriver(ne::read(bytes), necheck::parseMap(map)))
        if (!c.ok) failed.push_back(c.name);
    return failed;
}

// The baseline for the cases below: if the unbroken module failed anything, a broken copy would no
// longer show which fact caused it.
TEST(DriverCheck, AModuleWithEveryFactPasses) {
    std::vector<std::string> failed = failedChecks(buildModule(Facts()), mapText());
    EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
}

TEST(DriverCheck, EachBrokenFactFailsItsOwnCheck) {
    struct Case {
        const char* what;
        std::function<void(Facts&)> breakIt;
        std::vector<std::string> failing;
    };
    // Mostly one check per fact. The flags of the data segment are looked at by two checks, so
    // both are expected, in checkDriver's order. The first case changes letter case only, which
    // shows that the description is compared exactly.
    const std::vector<Case> cases = {
        {"description upper-cased",
         [](Facts& f) { f.description = "MIDI:OSTREL SERIAL MIDI DRIVER"; },
         {"description"}},
        {"marked for Windows 3.0",
         [](Facts& f) { f.windowsVersion = 0x0300; },
         {"Windows version"}},
        {"not protected-mode only", [](Facts& f) { f.flags = 0x8001; }, {"module flags"}},
        {"one data segment per instance",
         [](Facts& f) { f.flags = 0x8000 | 0x0008 | 0x0002; },
         {"module flags"}},
        {"heap of 1 KB", [](Facts& f) { f.heap = 1024; }, {"local heap"}},
        {"data segment moveable",
         [](Facts& f) { f.dataFlags = 0x0041 | 0x0010; },
         {"automatic data segment", "data segments fixed"}},
        {"data segment load on call",
         [](Facts& f) { f.dataFlags = 0x0001; },
         {"automatic data segment", "data segments fixed"}},
        {"WEP not resident", [](Facts& f) { f.wepResident = false; }, {"export WEP"}},
        {"a fifth export", [](Facts& f) { f.extraExport = true; }, {"no other exports"}},
        {"ABOUT dialog missing",
         [](Facts& f) {
             f.dialogs = {"CONFIG", "ADVANCED", "STATUS"};
         },
         {"dialog ABOUT"}},
        {"load image zeroed",
         [](Facts& f) { f.loadImage = {0, 0, 0, 0, 0, 0, 0}; },
         {"load image"}},
        {"file version 3.0",
         [](Facts& f) { f.version.fileVersionMs = 0x00030000; },
         {"version FileVersion (fixed)"}},
        {"an application, not a driver",
         [](Facts& f) { f.version.fileType = 1; },
         {"version FileType"}},
        {"description in the version block",
         [](Facts& f) { f.version.description = "Serial MIDI"; },
         {"version \"FileDescription\""}},
        {"internal name",
         [](Facts& f) { f.version.internalName = "KELMID"; },
         {"version \"InternalName\""}},
    };
    for (const Case& c : cases) {
        // A fresh Facts for each case keeps one broken fact from carrying over into the next.
        Facts f;
        c.breakIt(f);
        EXPECT_EQ(failedChecks(buildModule(f), mapText()), c.failing) << c.what;
    }
}

TEST(DriverCheck, InterruptTimeCodeOutsideTheFixedSegmentFails) {
    // The receive handler in the moveable, discardable segment.
    EXPECT_EQ(failedChecks(buildModule(Facts()), mapText(2)),
              std::vector<std::string>{"fixed code: SerialIsr"});
    // The fixed code segment itself made moveable: every routine in it fails,
    // and so do the device entry points found through the entry table.
    Facts f;
    // PRELOAD plus MOVEABLE (0x0040 | 0x0010). The map still places the routines in segment 1;
    // only the segment's flags have changed.
    f.fixedCodeFlags = 0x0050;
    std::vector<std::string> failed = failedChecks(buildModule(f), mapText());
    // One failure for each routine named in the map, plus two for the entry points. Only the
    // number is compared here, not the names.
    EXPECT_EQ(failed.size(), necheck::interruptTimeRoutines().size() + 2);
}

// The accessor is optional in the map: absent, it gives no failure; present, its segment must be
// fixed.
TEST(DriverCheck, AFarAccessorLeftOutOfLineMustBeInFixedCodeToo) {
    std::string map = mapText();
    EXPECT_TRUE(failedChecks(buildModule(Facts()), map).empty()) << "in line: nothing to check";
    std::string fixed = map, moveable = map;
    // The new line goes in before gState's, so it stays ahead of the imported symbols heading,
    // where parseMap stops. The text must match mapText exactly: if find came back empty-handed,
    // insert would throw.
    std::string at = "0003:0010      DriverState __far gState\n";
    fixed.insert(fixed.find(at),
                 "0001:00f0      char unsigned __far FarGetByte( long unsigned )\n");
    moveable.insert(moveable.find(at),
                    "0002:0030      char unsigned __far FarGetByte( long unsigned )\n");
    EXPECT_TRUE(failedChecks(buildModule(Facts()), fixed).empty());
    EXPECT_EQ(failedChecks(buildModule(Facts()), moveable),
              std::vector<std::string>{"fixed code: FarGetByte"});
}

// Reload hooks of the simulated PC in the map fail one check that names
// them, whatever segment they are in.
TEST(DriverCheck, RoutinesOnlyTheSimulatedPcNeedsMustNotShip) {
    const std::string at = "0003:0010      DriverState __far gState\n";
    struct Case {
        const char* line;
        const char* named;
    } cases[] = {
        {"0001:0200      void __far ResetDriverStateForLoad()\n", "ResetDriverStateForLoad"},
        {"0002:0040      void __far ResetDialogsForLoad()\n", "ResetDialogsForLoad"},
        {"0003:0400      DriverState const __far kLoadState\n", "kLoadState"},
        {"0002:0080      void __far ResetMatcherForLoad()\n", "ResetMatcherForLoad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string map = mapText();
        map.insert(map.find(at), c.line);
        // Goes through all the checks rather than the failed names alone, because the detail text
        // must name the symbol. Every other check must still pass with the extra line in the map.
        for (const necheck::Check& k :
             necheck::checkDriver(ne::read(buildModule(Facts())), necheck::parseMap(map))) {
            if (k.name != "no simulator hooks") {
                EXPECT_TRUE(k.ok) << k.name;
                continue;
            }
            EXPECT_FALSE(k.ok);
            EXPECT_NE(k.detail.find(c.named), std::string::npos) << k.detail;
        }
    }
}

TEST(DriverCheck, WithoutTheMapTheMapChecksFailAndSaySo) {
    // An empty symbol list stands for a map that was not given.
    std::vector<necheck::Check> checks = necheck::checkDriver(ne::read(buildModule(Facts())), {});
    unsigned noMap = 0;
    for (const necheck::Check& c : checks) {
        if (c.ok) continue;
        // Demanding this text of each failure also shows that the checks which need only the
        // module still pass.
        EXPECT_EQ(c.detail, "no map") << c.name;
        noMap++;
    }
    // The routines, the load image and the simulator hooks.
    EXPECT_EQ(noMap, necheck::interruptTimeRoutines().size() + 2);
}

TEST(DriverCheck, MapLinesOfEveryShapeGiveTheBareName) {
    // Covers marks after the address (+ and *), a missing return type, argument lists with spaces,
    // and a line that is no symbol. The addresses before the Memory Map heading and after the
    // Imported Symbols heading must not be taken.
    const std::string map =
        "junk before the map 0001:0000 Nothing\n"
        "| Memory Map |\n"
        "0001:021e      void __far SerialIsr()\n"
        "0001:046f+     void __far InstallSerialIsr()\n"
        "0001:2077      DelayLoop\n"
        "0005:0034      DriverState __far gState\n"
        "0001:0fe9      void __far ProcessInputByte( char unsigned, short unsigned )\n"
        "0005:0000*     __nullarea\n"
        "Module: /x/y.obj(y.obj)\n"
        "| Imported Symbols |\n"
        "0001:0000      AfterTheMap\n";
    std::vector<necheck::MapSymbol> s = necheck::parseMap(map);
    // Stops the test on a wrong count, since the lines below index names[] and s[3].
    ASSERT_EQ(s.size(), 6u);
    const char* names[] = {"SerialIsr", "InstallSerialIsr", "DelayLoop",
                           "gState",    "ProcessInputByte", "__nullarea"};
    for (std::size_t i = 0; i < s.size(); i++) EXPECT_EQ(s[i].name, names[i]);
    EXPECT_EQ(s[3].segment, 5u);
    EXPECT_EQ(s[3].offset, 0x34);
}

TEST(DriverCheck, AVersionBlockWhoseLengthsLieIsReportedNotMisread) {
    // The root claims 8 bytes more than the resource holds (what a second
    // "\0" in a resource script's strings makes the resource compiler write).
    Facts f;
    std::vector<std::uint8_t> bytes = buildModule(f);
    // Parsed only to find where the block lies. The change goes into bytes, which failedChecks
    // then parses again.
    ne::File file = ne::read(bytes);
    const ne::Resource* v =
        file.findResource(ne::ResourceId::integer(16), ne::ResourceId::integer(1));
    ASSERT_NE(v, nullptr);
    std::size_t at = v->fileOffset;
    // The root's length is the first word of the block, so it is overwritten at the resource's own
    // file offset.
    netest::put16(bytes, at, (unsigned)(v->data.size() + 8 + 0x100));
    EXPECT_EQ(failedChecks(bytes, mapText()), std::vector<std::string>{"version block"});
}

}  // namespace

#ifdef KELMID_WIN16_DRIVER
namespace {

// A file that cannot be opened gives an empty vector, which the caller has to test for.
std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<std::uint8_t> b;
    if (!f) return b;
    // An int, so that a byte FFh stays distinct from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back((std::uint8_t)c);
    std::fclose(f);
    return b;
}

std::string readText(const std::string& path) {
    std::vector<std::uint8_t> b = readBytes(path);
    return std::string(b.begin(), b.end());
}

// The built driver, passed, then damaged in its bytes as a bad link would.
TEST(DriverCheckBuilt, TheBuiltDriverPassesAndItsDamagedCopiesFail) {
    std::vector<std::uint8_t> bytes = readBytes(KELMID_WIN16_DRIVER);
    ASSERT_FALSE(bytes.empty());
    std::string map = readText(KELMID_WIN16_MAP);
    EXPECT_TRUE(failedChecks(bytes, map).empty())
        << ::testing::PrintToString(failedChecks(bytes, map));

    ne::File file = ne::read(bytes);
    const ne::Segment* data = file.segment(file.header.autoDataSegment);
    ASSERT_NE(data, nullptr);
    std::vector<std::uint8_t> moveable = bytes;
    // A segment table entry is four words: sector, length, flags, minimum allocation. The flags
    // are therefore at byte 4, and MOVEABLE lies in their low byte.
    moveable[data->tableOffset + 4] |= 0x10;  // the flags word: MOVEABLE
    EXPECT_EQ(failedChecks(moveable, map),
              (std::vector<std::string>{"automatic data segment", "data segments fixed"}));

    std::vector<std::uint8_t> described = bytes;
    std::string want = "MIDI:Ostrel Serial MIDI Driver";
    // The "MIDI:" prefix keeps the search off the version block's FileDescription, which holds the
    // same words without it.
    auto at = std::search(described.begin(), described.end(), want.begin(), want.end());
    ASSERT_NE(at, described.end());
    // Index 5 is the first letter after "MIDI:". Swapping one letter keeps the length, so no
    // offset in the file moves.
    at[5] = 'o';  // "MIDI:ostrel ..."
    EXPECT_EQ(failedChecks(described, map), std::vector<std::string>{"description"});
}

}  // namespace
#endif
