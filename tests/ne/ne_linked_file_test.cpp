// The NE reader on a file from a real linker: the tiny DLL of
// tests/ne/fixture/, built by Open Watcom when the toolchain is present.
// The expected values were checked by hand against wdump's listing of it;
// code offsets are left out, as they move with the compiler.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ne/ne_file.h"

namespace {

class LinkedFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::ifstream(KELMID_NE_FIXTURE_DLL).good())
            GTEST_SKIP() << "no Open Watcom toolchain (set WATCOM): " << KELMID_NE_FIXTURE_DLL
                         << " was not built";
        file = ne::readFile(KELMID_NE_FIXTURE_DLL);
    }
    ne::File file;
};

TEST_F(LinkedFile, HeaderNamesAndModules) {
    const ne::Header& h = file.header;
    EXPECT_EQ(h.neOffset, 0x80u);
    EXPECT_EQ(h.flags, ne::NE_FLAG_LIBRARY | 0x0300 | ne::NE_FLAG_SINGLEDATA);
    EXPECT_EQ(h.targetOs, ne::NE_OS_WINDOWS);
    EXPECT_EQ(h.heapSize, 1024);
    EXPECT_EQ(h.segmentCount, 3);
    EXPECT_EQ(h.autoDataSegment, 3);
    EXPECT_EQ(h.csSegment, 1);  // the library entry
    EXPECT_EQ(h.moveableEntryCount, 1);
    EXPECT_EQ(file.moduleName(), "TINY");
    EXPECT_EQ(file.description(), "Tiny Test DLL");
    EXPECT_EQ(file.moduleNames, (std::vector<std::string>{"KERNEL", "USER"}));
    EXPECT_EQ(file.ordinalOf("TinyHello"), 1);
    EXPECT_EQ(file.ordinalOf("TinyCount"), 2);
    EXPECT_EQ(file.ordinalOf("WEP"), 3);
    ASSERT_EQ(file.residentNames.size(), 2u);  // WEP is the one resident export
    EXPECT_EQ(file.residentNames[1].name, "WEP");
}

TEST_F(LinkedFile, SegmentsEntriesAndRelocations) {
    ASSERT_EQ(file.segments.size(), 3u);
    const ne::Segment& code = file.segments[0];
    const ne::Segment& moved = file.segments[1];
    const ne::Segment& data = file.segments[2];
    EXPECT_FALSE(code.isData());
    EXPECT_FALSE(code.isMoveable());
    EXPECT_TRUE(code.isPreload());
    EXPECT_FALSE(moved.isData());
    EXPECT_TRUE(moved.isMoveable());
    EXPECT_TRUE(moved.isDiscardable());
    EXPECT_TRUE(data.isData());
    EXPECT_GE(data.minAlloc, data.fileLength);
    for (const ne::Segment& s : file.segments) {
        EXPECT_EQ(s.data.size(), s.fileLength);
        EXPECT_EQ(s.fileOffset % 2, 0u);  // this linker aligns to 2 bytes
        for (const ne::Relocation& r : s.relocations)
            EXPECT_NO_THROW(ne::fixupSites(s, r)) << s.number;
    }

    // TinyHello and WEP in the fixed segment, TinyCount at the start of the
    // moveable one.
    ASSERT_EQ(file.entries.size(), 3u);
    EXPECT_EQ(file.entry(1)->segment, 1);
    EXPECT_FALSE(file.entry(1)->moveable);
    EXPECT_EQ(file.entry(2)->segment, 2);
    EXPECT_EQ(file.entry(2)->offset, 0);
    EXPECT_TRUE(file.entry(2)->moveable);
    EXPECT_EQ(file.entry(3)->segment, 1);
    for (const ne::Entry& e : file.entries)
        EXPECT_TRUE(e.exported() && e.sharedData()) << e.ordinal;

    // greetingPtr: a far pointer in the data segment to "tiny" in it.
    ASSERT_EQ(data.relocations.size(), 1u);
    const ne::Relocation& ptr = data.relocations[0];
    EXPECT_EQ(ptr.sourceType, ne::NE_RSRC_FAR_ADDR);
    EXPECT_EQ(ptr.target(), ne::NE_RELF_INTERNALREF);
    EXPECT_EQ(ptr.targetSegment, 3);
    ASSERT_LE(ptr.targetOffset + 5u, data.data.size());
    EXPECT_EQ(std::string((const char*)&data.data[ptr.targetOffset], 5), std::string("tiny\0", 5));
    // The call from the moveable segment back into the fixed one, and from
    // the fixed one into TinyCount through its entry.
    ASSERT_EQ(moved.relocations.size(), 1u);
    EXPECT_EQ(moved.relocations[0].targetSegment, 1);
    bool throughEntry = false, messageBox = false, kernel = false;
    for (const ne::Relocation& r : code.relocations) {
        if (r.target() == ne::NE_RELF_INTERNALREF && r.targetSegment == ne::NE_MOVEABLE_SEGMENT &&
            r.entryOrdinal == 2)
            throughEntry = true;
        if (r.target() == ne::NE_RELF_IMPORTORDINAL &&
            file.moduleNames[r.moduleIndex - 1] == "USER" && r.ordinal == 1)
            messageBox = true;
        if (r.target() == ne::NE_RELF_IMPORTORDINAL &&
            file.moduleNames[r.moduleIndex - 1] == "KERNEL")
            kernel = true;
    }
    EXPECT_TRUE(throughEntry);
    EXPECT_TRUE(messageBox);
    EXPECT_TRUE(kernel);  // the library entry's LocalInit
}

TEST_F(LinkedFile, Resources) {
    EXPECT_EQ(file.resourceAlignShift, 1u);
    using ne::ResourceId;
    const ne::Resource* dlg =
        file.findResource(ResourceId::integer(ne::NE_RT_DIALOG), ResourceId::string("TinyDlg"));
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->name.name, "TINYDLG");
    EXPECT_TRUE(dlg->flags & ne::NE_RES_MOVEABLE);
    ASSERT_GE(dlg->data.size(), 5u);
    // The template's style (DS_MODALFRAME | WS_POPUP | WS_CAPTION | DS_SETFONT) and its one
    // control.
    EXPECT_EQ(
        dlg->data[0] | (dlg->data[1] << 8) | (dlg->data[2] << 16) | ((unsigned)dlg->data[3] << 24),
        0x80C000C0u);
    EXPECT_EQ(dlg->data[4], 1);
    const ne::Resource* rc =
        file.findResource(ResourceId::integer(ne::NE_RT_RCDATA), ResourceId::integer(1));
    ASSERT_NE(rc, nullptr);
    ASSERT_GE(rc->data.size(), 5u);
    EXPECT_EQ(std::string((const char*)rc->data.data(), 5), std::string("tiny\0", 5));
}

}  // namespace
