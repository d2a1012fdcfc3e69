// The loader's fixups on a small NE file built byte by byte: every kind of
// relocation record the binary may hold, each checked at its site after the
// load (chains, additive records, imports by ordinal and by name, internal
// references by segment and through the entry table, KERNEL's constants,
// an OS fixup left alone, an import nobody serves that faults only when
// called).
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ne/ne_file.h"
#include "platform/windows.h"
#include "sim/pc.h"
#include "tests/ne/ne_builder.h"
#include "tests/support/temp_path.h"
#include "win31/session.h"
#include "x86/cpu.h"
#include "x86/modules.h"

namespace {

using netest::Reloc;

enum : std::uint8_t { kLoByte = 0, kSegment = 2, kFarAddr = 3, kOffset = 5 };
enum : std::uint8_t { kInternal = 0, kByOrdinal = 1, kByName = 2, kOsFixup = 3, kAdditive = 4 };

std::vector<std::uint8_t> buildFile() {
    netest::Builder b;
    b.flags = 0x8000 | 0x0008 | 0x0001;
    b.autoData = 2;
    b.cs = 1;
    b.ip = 0x0008;
    netest::Seg code;
    code.data.assign(0x40, 0x90);
    // 00: mov ax,cs; mov dx,ds; retf 16 (DRIVERPROC's pascal arguments)
    const std::uint8_t proc[] = {0x8C, 0xC8, 0x8C, 0xDA, 0xCA, 0x10, 0x00};
    std::copy(proc, proc + sizeof proc, code.data.begin());
    // 08: mov ax,1; retf (the library entry)
    const std::uint8_t entry[] = {0xB8, 0x01, 0x00, 0xCB};
    std::copy(entry, entry + sizeof entry, code.data.begin() + 8);
    auto put = [&](std::size_t at, std::vector<std::uint8_t> v) {
        std::copy(v.begin(), v.end(), code.data.begin() + at);
    };
    put(0x10, {0x14, 0x00, 0x00, 0x00});  // a chain of two: 10h -> 14h
    put(0x14, {0xFF, 0xFF, 0x00, 0x00});
    put(0x18, {0xFF, 0xFF, 0x00, 0x00});
    put(0x1C, {0x05, 0x00});  // additive: 5 + offset
    put(0x1E, {0xFF, 0xFF});
    put(0x20, {0xFF, 0xFF});
    put(0x22, {0xFF, 0xFF});
    put(0x24, {0xFF, 0xFF, 0x00, 0x00});
    put(0x28, {0xFF, 0xFF, 0x00, 0x00});
    put(0x2C, {0xFF, 0xFF});  // a byte site heads its chain with a word, as any other
    b.module("KERNEL");
    b.module("NOSUCH");
    std::uint16_t getVersionName = b.importName("GETVERSION");
    code.relocs = {
        {kFarAddr, kByOrdinal, 0x10, 1, 3},                 // GetVersion, both sites of the chain
        {kFarAddr, kByName, 0x18, 1, getVersionName},       // the same by name
        {kOffset, kInternal | kAdditive, 0x1C, 2, 0x0010},  // 5 + offset 10h of the data segment
        {kSegment, kInternal, 0x1E, 2, 0},                  // the data segment's selector
        {kOffset, kByOrdinal, 0x20, 1, 114},                // __AHINCR
        {kSegment, kByOrdinal, 0x22, 1, 193},               // __0040H
        {kFarAddr, kInternal, 0x24, 0xFF, 2},               // entry 2 (moveable): the library entry
        {kFarAddr, kByOrdinal, 0x28, 2, 5},                 // NOSUCH.5
        {kLoByte, kInternal, 0x2C, 1, 0x0034},              // the low byte of offset 34h
        {kOffset, kOsFixup, 0x30, 1, 0},                    // floating point: nothing to do
    };
    code.flags = 0x0000;  // CODE, FIXED
    b.segs.push_back(code);
    netest::Seg data;
    data.data.assign(0x20, 0);
    data.flags = 0x0001;  // DATA, FIXED
    b.segs.push_back(data);
    b.resident = {{"RELOCS", 0}, {"DRIVERPROC", 1}};
    b.nonResident = {{"MIDI:relocations", 0}};
    // Ordinal 1: fixed, segment 1 offset 0.  Ordinal 2: moveable, segment 1 offset 8.
    b.entryTable = {1, 1, 3, 0x00, 0x00, 1, 0xFF, 3, 0xCD, 0x3F, 1, 0x08, 0x00};
    return b.build();
}

class RelocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        win31::resetWindows();
        file = testutil::makeTempFile("kelmid-relocs");
        ASSERT_FALSE(file.empty());
        std::vector<std::uint8_t> bytes = buildFile();
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::string error;
        module = x86::driverFromFile(file, &error);
        ASSERT_TRUE(module) << error;
        ASSERT_TRUE(module->load(0x1234)) << module->loadError();
    }
    void TearDown() override {
        if (module) module->unload();
        std::remove(file.c_str());
    }
    WORD word(WORD sel, WORD off) {
        std::vector<std::uint8_t> b = pc.farMemory().bytes(MAKEFARPTR(sel, off), 2);
        return static_cast<WORD>(b[0] | (b[1] << 8));
    }
    DWORD dword(WORD sel, WORD off) { return word(sel, off) | (DWORD(word(sel, off + 2)) << 16); }

    sim::Pc pc;
    std::string file;
    std::unique_ptr<win31::DriverModule> module;
};

TEST_F(RelocationTest, EverySiteGetsItsTarget) {
    DWORD r = static_cast<DWORD>(module->driverProc(0, 0, 0, 0, 0));
    WORD cs = LOWORD(r);
    WORD data = module->dataSegment();
    x86::Cpu& cpu = x86::Cpu::forCurrentMachine();
    DWORD version = GetVersion();
    EXPECT_EQ(cpu.callFar(dword(cs, 0x10), {}), version) << "the chain's head";
    EXPECT_EQ(dword(cs, 0x14), dword(cs, 0x10)) << "the chain's second site";
    EXPECT_EQ(cpu.callFar(dword(cs, 0x18), {}), version) << "the import by name";
    EXPECT_EQ(word(cs, 0x1C), 0x0015) << "additive";
    EXPECT_EQ(word(cs, 0x1E), data);
    EXPECT_EQ(word(cs, 0x20), 8) << "__AHINCR";
    EXPECT_EQ(word(cs, 0x22), cpu.biosDataSelector()) << "__0040H";
    EXPECT_EQ(dword(cs, 0x24), MAKEFARPTR(cs, 0x0008)) << "through the entry table";
    EXPECT_EQ(cpu.callFar(dword(cs, 0x24), {}) & 0xFFFF, 1u);
    EXPECT_EQ(pc.farMemory().bytes(MAKEFARPTR(cs, 0x2C), 1)[0], 0x34) << "low byte";
    EXPECT_EQ(word(cs, 0x30), 0x9090) << "the OS fixup's site";
    try {
        cpu.callFar(dword(cs, 0x28), {});
        FAIL() << "an unknown import ran";
    } catch (const sim::Fault& f) {
        EXPECT_NE(f.message.find("NOSUCH.5, an import the loader does not know"), std::string::npos)
            << f.message;
    }
}

}  // namespace
