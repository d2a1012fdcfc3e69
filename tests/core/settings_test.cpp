// The settings store on real SYSTEM.INI files: what each content of the
// [kelmid.drv] section reads as, the hex parser, the COM port helpers over
// the BIOS table, and the debug flag.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/settings.h"
#include "core/state.h"
#include "sim/pc.h"
#include "tests/support/driver_under_test.h"
#include "tests/support/windows_dir.h"
#include "win31/kernel/kernel.h"
#include "win31/session.h"
#include "x86/modules.h"

namespace {

namespace fs = std::filesystem;

// These tests write a SYSTEM.INI into a scratch Windows directory, let the driver read it, and
// compare the values that arrive in gState or in the pending copy with expected ones. The fixture
// starts a simulated PC that lists COM1 to COM3 but no COM4, and brings the driver back to its
// load state. A test may call Boot again for another BIOS table. The table-driven tests restore
// the driver statics before a read whose result could depend on an earlier one, since install mode
// survives from read to read.
class Settings : public ::testing::Test {
protected:
    fs::path dir;
    std::unique_ptr<sim::Pc> pc;

    // The directory has to exist before Boot, which hands its path to the simulated Windows. The
    // zero for COM4 is what lets later cases see a port number that is valid but has no base.
    void SetUp() override {
        KELMID_HOST_BUILD_ONLY("reads the settings into the state record directly");
        dir = testutil::freshTestDirectory("kelmid-settings");
        Boot(0x3F8, 0x2F8, 0x3E8, 0);
    }

    void TearDown() override {
        pc.reset();
        testutil::removeTestDirectory(dir);
    }

    // A fresh PC whose BIOS lists these COM1..COM4 bases, and the driver
    // just loaded.
    void Boot(WORD com1, WORD com2, WORD com3, WORD com4) {
        // The old PC is destroyed first. With the assignment below alone, the new one would be
        // constructed while the old one still existed.
        pc.reset();
        sim::PcConfig config;
        config.biosListsFittedPorts = false;
        config.biosComBase[0] = com1;
        config.biosComBase[1] = com2;
        config.biosComBase[2] = com3;
        config.biosComBase[3] = com4;
        pc = std::make_unique<sim::Pc>(config);
        win31::resetWindows();
        win31::setWindowsDirectory(dir.string());
        // This returns gState and pendingSettings to their load values, so nothing read under the
        // previous PC carries over.
        x86::restoreDriverStatics();
    }

    void WriteIni(const std::string& text) { testutil::writeSystemIni(dir, text); }

    // A file that does not exist is no error for fs::remove, so this also works before any
    // WriteIni.
    void RemoveIni() { fs::remove(dir / "SYSTEM.INI"); }
};

// One snapshot of a read: the six values ReadSettings stores through its arguments, then the two
// it sets in gState itself. The case tables fill it by position, so the order matters: {18, 1, 4,
// 0x3F8, 0, 300, 1, 0} is limit 18, COM1, IRQ 4, base 3F8h, warnings off, persistence 300,
// configured, not in install mode.
struct Read {
    WORD speedLimit, comPort, irq, portBase, warnings, persistence;
    WORD portConfigured;
    BYTE installMode;
};

// GoogleTest finds this through the namespace of Read and uses it when a comparison fails. The six
// settings come out in hex, so a limit of 19 is shown as 0013.
std::ostream& operator<<(std::ostream& os, const Read& r) {
    char text[160];
    std::snprintf(
        text, sizeof text,
        "limit %04X com %04X irq %04X port %04X warn %04X pers %04X configured %u install %u",
        r.speedLimit, r.comPort, r.irq, r.portBase, r.warnings, r.persistence, r.portConfigured,
        r.installMode);
    return os << text;
}

// A field added to Read must be compared here as well, or a difference in it passes unnoticed.
bool operator==(const Read& a, const Read& b) {
    return a.speedLimit == b.speedLimit && a.comPort == b.comPort && a.irq == b.irq &&
           a.portBase == b.portBase && a.warnings == b.warnings && a.persistence == b.persistence &&
           a.portConfigured == b.portConfigured && a.installMode == b.installMode;
}

// Reads with the live record as destination. Nothing is reset first, so an installMode set by an
// earlier read is still there in the result.
Read ReadLive() {
    ReadSettings(gState.speedLimit, gState.comPort, gState.irq, gState.portBase, gState.warnings,
                 gState.persistence);
    return {gState.speedLimit,     gState.comPort,    gState.irq,
            gState.portBase,       gState.warnings,   gState.persistence,
            gState.portConfigured, gState.installMode};
}

// The warn key is enough to keep a read out of install mode. With no com key, portConfigured still
// reads 0.
const char* const kSetUp = "[kelmid.drv]\r\nwarn=1\r\n";

// Three rules explain the rows. portConfigured is 1 for a nonzero com, even for -1 or 5. Install
// mode comes from a missing warn key or warn=2, and warnings then reads 1. An int or port that is
// empty, missing or 0 falls back to the default for the COM number, so com=1 gives IRQ 4 and 3F8h.
TEST_F(Settings, SectionContentsReadAs) {
    struct Case {
        const char* what;
        const char* ini;  // nullptr: no SYSTEM.INI at all
        Read want;
    } cases[] = {
        {"no file", nullptr, {19, 0, 0xFFFF, 0, 1, 0xFFFF, 0, 1}},
        {"absent section",
         "[boot]\r\nshell=progman.exe\r\n[other]\r\ncom=2\r\n",
         {19, 0, 0xFFFF, 0, 1, 0xFFFF, 0, 1}},
        {"installed only", "[kelmid.drv]\r\ncom=-1\r\n", {19, 0xFFFF, 0xFFFF, 0, 1, 0xFFFF, 1, 1}},
        {"COM2, defaults",
         "[kelmid.drv]\r\ncom=2\r\nwarn=1\r\n",
         {19, 2, 3, 0x2F8, 1, 0xFFFF, 1, 0}},
        {"COM1 fully written by setup",
         "[kelmid.drv]\r\nlimit=12h\r\ncom=1\r\nint=\r\nport=\r\npers=300\r\nwarn=0\r\n",
         {18, 1, 4, 0x3F8, 0, 300, 1, 0}},
        {"COM3 custom",
         "[kelmid.drv]\r\ncom=3\r\nint=5\r\nport=2E8h\r\nwarn=1\r\n",
         {19, 3, 5, 0x2E8, 1, 0xFFFF, 1, 0}},
        {"COM4 unknown to the BIOS",
         "[kelmid.drv]\r\ncom=4\r\nwarn=1\r\n",
         {19, 4, 3, 0, 1, 0xFFFF, 1, 0}},
        {"port 5 names nothing",
         "[kelmid.drv]\r\ncom=5\r\nwarn=1\r\n",
         {19, 5, 0xFFFF, 0, 1, 0xFFFF, 1, 0}},
        {"empty com", "[kelmid.drv]\r\ncom=\r\nwarn=1\r\n", {19, 0, 0xFFFF, 0, 1, 0xFFFF, 0, 0}},
        {"warn 2 is install mode",
         "[kelmid.drv]\r\ncom=1\r\nwarn=2\r\n",
         {19, 1, 4, 0x3F8, 1, 0xFFFF, 1, 1}},
        {"warn 7 is taken as it is",
         "[kelmid.drv]\r\nwarn=7\r\n",
         {19, 0, 0xFFFF, 0, 7, 0xFFFF, 0, 0}},
        {"pers -1", "[kelmid.drv]\r\npers=-1\r\nwarn=1\r\n", {19, 0, 0xFFFF, 0, 1, 0xFFFF, 0, 0}},
        {"pers 0", "[kelmid.drv]\r\npers=0\r\nwarn=1\r\n", {19, 0, 0xFFFF, 0, 1, 0, 0, 0}},
        {"garbage values",
         "[kelmid.drv]\r\ncom=two\r\nint=x9\r\nport=zz\r\nlimit=!\r\npers=12abc\r\nwarn=yes\r\n",
         // Integers read their leading digits (none: 0); hex keys take every
         // character as some digit: 'z' gives 0x43, '!' gives 0x21 - 0x37.
         {0xFFEA, 0, 0xFFFF, 0x0473, 0, 12, 0, 0}},
        {"keys spelt in capitals",
         "[KELMID.DRV]\r\nCOM=2\r\nWARN=0\r\nLIMIT=10h\r\n",
         {16, 2, 3, 0x2F8, 0, 0xFFFF, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case sets installMode and a read does not clear it, so without this the later
        // rows that expect 0 would fail.
        x86::restoreDriverStatics();
        if (c.ini)
            WriteIni(c.ini);
        else
            RemoveIni();
        EXPECT_EQ(ReadLive(), c.want);
    }
}

// A missing key and an empty one differ: 19 against 0xFFFF. In "0x12" the 'x' counts as the digit
// 0x78 - 0x37 = 0x41, so the value grows 0, 0x41, 0x411, 0x4112. The blanks around 13h are gone
// before the parser runs, as it would count a leading one as a digit.
TEST_F(Settings, LimitTexts) {
    struct Case {
        const char* line;  // nullptr: no "limit" key
        WORD want;
    } cases[] = {
        {nullptr, 19},
        {"limit=", 0xFFFF},
        {"limit=12", 18},
        {"limit=12h", 18},
        {"limit=12H", 18},
        {"limit=FFFFh", 0xFFFF},
        {"limit=0x12", 0x4112},
        {"limit=  13h  ", 19},
        {"limit=0", 0},
        {"limit=10h", 16},
        // Only 14 characters of a value are seen: "1234567890ABCD" of 16,
        // of which the 16-bit result keeps the last four digits.
        {"limit=1234567890ABCDEF", 0xABCD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "(absent)");
        x86::restoreDriverStatics();
        WriteIni(std::string("[kelmid.drv]\r\nwarn=1\r\n") + (c.line ? c.line : "") + "\r\n");
        EXPECT_EQ(ReadLive().speedLimit, c.want);
    }
}

// With com=2 the fallback is 2F8h, so that result means the text came to 0 or was absent, while
// 3E8h shows the file overriding the BIOS table.
TEST_F(Settings, PortTexts) {
    struct Case {
        const char* line;
        WORD want;
    } cases[] = {
        {nullptr, 0x2F8},
        {"port=", 0x2F8},
        {"port=0", 0x2F8},
        {"port=0h", 0x2F8},
        {"port=3e8", 0x3E8},
        {"port=3E8h", 0x3E8},
        // Only 14 characters are seen, here all zeros: 0 means the BIOS base.
        {"port=000000000000002E8h", 0x2F8},
        {"port=10000", 0x2F8},  // overflows to 0, which means the BIOS base too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "(absent)");
        x86::restoreDriverStatics();
        WriteIni(std::string("[kelmid.drv]\r\ncom=2\r\nwarn=1\r\n") + (c.line ? c.line : "") +
                 "\r\n");
        EXPECT_EQ(ReadLive().portBase, c.want);
    }
}

TEST_F(Settings, BiosWithoutThePort) {
    // Replaces the PC from SetUp with one that lists COM1 alone. The IRQ follows from the port
    // number and is still 3; the base comes from the table and is 0.
    Boot(0x3F8, 0, 0, 0);
    WriteIni("[kelmid.drv]\r\ncom=2\r\nwarn=1\r\n");
    Read r = ReadLive();
    EXPECT_EQ(r.irq, 3);
    EXPECT_EQ(r.portBase, 0);
    EXPECT_EQ(ComPortPresent(2), 0);
    EXPECT_EQ(ComPortPresent(1), 1);
}

TEST_F(Settings, ReadingIntoThePendingCopyStillUpdatesTheDerivedFields) {
    WriteIni("[kelmid.drv]\r\ncom=1\r\nlimit=11h\r\n");
    DriverSettings before = {1, 2, 3, 4, 5, 6};
    pendingSettings = before;
    // After loading these are 0xFFFF and 0, different from the 17 and 1 in the file, so a stray
    // write to the live record would show.
    WORD liveLimit = gState.speedLimit, liveCom = gState.comPort;
    ReadSettings(pendingSettings.speedLimit, pendingSettings.comPort, pendingSettings.irq,
                 pendingSettings.portBase, pendingSettings.warnings, pendingSettings.persistence);
    EXPECT_EQ(pendingSettings.speedLimit, 17);
    EXPECT_EQ(pendingSettings.comPort, 1);
    EXPECT_EQ(pendingSettings.irq, 4);
    EXPECT_EQ(pendingSettings.portBase, 0x3F8);
    EXPECT_EQ(pendingSettings.warnings, 1);
    EXPECT_EQ(pendingSettings.persistence, 0xFFFF);
    EXPECT_EQ(gState.portConfigured, 1);
    EXPECT_EQ(gState.installMode, 1);
    // The live settings are not the destination.
    EXPECT_EQ(gState.speedLimit, liveLimit);
    EXPECT_EQ(gState.comPort, liveCom);

    // Install mode, once set, stays for the rest of the load; the next read
    // of a set-up file only refreshes portConfigured.
    WriteIni(kSetUp);
    // The statics are deliberately not restored here. The file has a warn key and no com key, so
    // portConfigured drops from 1 to 0 while installMode keeps its 1.
    ReadLive();
    EXPECT_EQ(gState.installMode, 1);
    EXPECT_EQ(gState.portConfigured, 0);
}

TEST_F(Settings, EveryReadGoesToTheFile) {
    WriteIni("[kelmid.drv]\r\ncom=1\r\nwarn=1\r\n");
    EXPECT_EQ(ReadLive().comPort, 1);
    WriteIni("[kelmid.drv]\r\ncom=2\r\nwarn=1\r\n");
    EXPECT_EQ(ReadLive().comPort, 2);
}

// The value is read as an integer and reduced to 0 or 1: 5 and -1 give 1, while "on" has no
// leading digits and gives 0.
TEST_F(Settings, DebugFlag) {
    struct Case {
        const char* line;
        WORD want;
    } cases[] = {
        {nullptr, 0},    {"debug=0", 0}, {"debug=1", 1},  {"debug=5", 1},
        {"debug=-1", 1}, {"debug=", 0},  {"debug=on", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "(absent)");
        WriteIni(std::string(kSetUp) + (c.line ? c.line : "") + "\r\n");
        EXPECT_EQ(ReadDebugFlag(), c.want);
    }
    // ReadSettings leaves debugBoxes to the negotiation.
    WriteIni(std::string(kSetUp) + "debug=1\r\n");
    ReadLive();
    EXPECT_EQ(gState.debugBoxes, 0);
}

// The parser needs only its text, hence no fixture. An 'h' of either case ends the number, so
// "H12" is 0 and "12H34" is 0x12. Each digit shifts the 16-bit result by four bits and the top
// ones fall off: "12345" leaves 0x2345. For "-1" the sum is -10 * 16 + 1 = -159, which is 0xFF61.
TEST(ParseHexSetting, Texts) {
    struct Case {
        const char* text;
        WORD want;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {"13h", 0x13},
        {"3f8", 0x3F8},
        {"3F8h", 0x3F8},
        {"0x12", 0x4112},
        {"h", 0},
        {"H12", 0},
        {"12H34", 0x12},
        {"FFFFh", 0xFFFF},
        {"ffff", 0xFFFF},
        {"10000", 0},
        {"12345", 0x2345},
        // Outside 0..9, a..f every character still counts, as ch - 0x37 of
        // its signed value: 'G' 0x10, 'g' 0x30, '-' -10, 0xE9 -78.
        {"G", 0x10},
        {"g", 0x30},
        {"-1", 0xFF61},
        {"\xE9", 0xFFB2},
        {" 1", (WORD)((0x20 - 0x37) * 16 + 1)},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseHexSetting(c.text), c.want) << '"' << c.text << '"';
}

// COM4 has an IRQ but no base, so the IRQ alone does not prove a port exists. 0x8001 is there
// because doubling it in 16 bits gives 2, the same table offset as COM1; it must still count as
// out of range.
TEST_F(Settings, ComPortHelpers) {
    struct Case {
        WORD com;
        WORD irq, base, present;
    } cases[] = {
        {1, 4, 0x3F8, 1},  {2, 3, 0x2F8, 1},  {3, 4, 0x3E8, 1},       {4, 3, 0, 0},
        {0, 0xFFFF, 0, 0}, {5, 0xFFFF, 0, 0}, {0xFFFF, 0xFFFF, 0, 0}, {0x8001, 0xFFFF, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.com);
        EXPECT_EQ(DefaultIrqForPort(c.com), c.irq);
        EXPECT_EQ(DefaultBaseForPort(c.com), c.base);
        EXPECT_EQ(ComPortPresent(c.com), c.present);
    }
}

}  // namespace
