// Profile files on the simulated PC: what GetPrivateProfileInt/String read
// and what WritePrivateProfileString leaves in the file, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/windows.h"
#include "sim/machine.h"
#include "tests/support/windows_dir.h"
#include "win31/kernel/kernel.h"
#include "win31/kernel/profile.h"
#include "win31/session.h"

namespace fs = std::filesystem;

namespace {

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        win31::resetWindows();
        dir_ = testutil::freshTestDirectory("kelmid-windir").string();
        win31::setWindowsDirectory(dir_);
    }
    void TearDown() override {
        win31::resetWindows();
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    void put(const std::string& name, const std::string& bytes) {
        std::ofstream f(dir_ + "/" + name, std::ios::binary);
        f << bytes;
    }
    std::string get(const std::string& name) {
        std::ifstream f(dir_ + "/" + name, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool exists(const std::string& name) { return fs::exists(dir_ + "/" + name); }
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        return names;
    }
    std::string readString(LPCSTR section, LPCSTR key, LPCSTR def, int size = 64,
                           int* result = nullptr) {
        char buf[512];
        std::memset(buf, 'Z', sizeof buf);
        int r = GetPrivateProfileString(section, key, def, buf, size, "system.ini");
        if (result) *result = r;
        return std::string(buf, static_cast<std::size_t>(r));
    }
    std::string dir_;
};

const char kReadFixture[] =
    "orphan=before any section\r\n"
    "[Kelmid.drv]\r\n"
    "  Com = 2  \r\n"
    "limit=\r\n"
    "pers=-1\r\n"
    "quoted=\"  spaced  \"\r\n"
    "single='x'\r\n"
    "half=\"abc\r\n"
    "num=12abc\r\n"
    "word=abc\r\n"
    "big=70000\r\n"
    "plus=+7\r\n"
    "minus=-300\r\n"
    "dup=first\r\n"
    "dup=second\r\n"
    "noequals\r\n"
    ";comment=5\r\n"
    "tab\t=\tvalue\t\r\n"
    "[other]\r\n"
    "key=otherval\r\n"
    "[kelmid.drv]\r\n"
    "late=shadowed\r\n";

struct StringCase {
    const char* section;
    const char* key;
    const char* def;
    int size;
    const char* expect;
};

TEST_F(ProfileTest, StringReadsFollowWindows) {
    put("SYSTEM.INI", kReadFixture);
    const StringCase cases[] = {
        {"kelmid.drv", "com", "d", 16, "2"},  // trimmed, case of names ignored
        {"KELMID.DRV", "COM", "d", 16, "2"},
        {" kelmid.drv ", " com ", "d", 16, "2"},
        {"kelmid.drv", "limit", "13h", 16, ""},  // present but empty beats the default
        {"kelmid.drv", "missing", "13h", 16, "13h"},
        {"nosection", "com", "dflt", 16, "dflt"},
        {"kelmid.drv", "missing", nullptr, 16, ""},
        {"kelmid.drv", "quoted", "d", 16, "  spaced  "},  // matching quotes go, blanks inside stay
        {"kelmid.drv", "single", "d", 16, "x"},
        {"kelmid.drv", "half", "d", 16, "\"abc"},  // an unmatched quote stays
        {"kelmid.drv", "dup", "d", 16, "first"},   // the first key of a name counts
        {"kelmid.drv", "noequals", "d", 16, "d"},  // a line without '=' is no key
        {"kelmid.drv", ";comment", "d", 16, "d"},
        {"kelmid.drv", "tab", "d", 16, "value"},
        {"kelmid.drv", "late", "d", 16, "d"},  // only the first section of a name
        {"kelmid.drv", "orphan", "d", 16, "d"},
        {"other", "key", "d", 16, "otherval"},
        {"kelmid.drv", "quoted", "d", 5, "  sp"},  // truncated to size - 1
        {"kelmid.drv", "missing", "0123456789abcdefXYZ", 15, "0123456789abcd"},
        {"kelmid.drv", "com", "d", 1, ""},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key + " size " + std::to_string(c.size));
        char buf[64];
        std::memset(buf, 'Z', sizeof buf);
        int r = GetPrivateProfileString(c.section, c.key, c.def, buf, c.size, "system.ini");
        EXPECT_EQ(std::string(buf), c.expect);
        EXPECT_EQ(r, static_cast<int>(std::strlen(c.expect)));
        EXPECT_EQ(buf[c.size], 'Z') << "wrote past the buffer";
    }
}

TEST_F(ProfileTest, IntegerReadsAreSixteenBitsWithLeadingDigits) {
    put("SYSTEM.INI", kReadFixture);
    struct {
        const char* key;
        int def;
        UINT expect;
    } cases[] = {
        {"com", 0, 2},     {"pers", 0, 0xFFFF},
        {"num", 0, 12},    {"word", 9, 0},
        {"limit", 9, 0},   {"big", 0, 70000 & 0xFFFF},
        {"plus", 0, 7},    {"minus", 0, 0x10000 - 300},
        {"missing", 5, 5}, {"missing", -1, 0xFFFF},
        {"quoted", 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(GetPrivateProfileInt("kelmid.drv", c.key, c.def, "SYSTEM.INI"), c.expect);
    }
    EXPECT_EQ(GetPrivateProfileInt("absent", "com", 2, "system.ini"), 2u);
}

TEST_F(ProfileTest, MissingOrUnreadableFileGivesDefaults) {
    EXPECT_EQ(readString("kelmid.drv", "limit", "13h"), "13h");
    EXPECT_EQ(GetPrivateProfileInt("kelmid.drv", "warn", 2, "system.ini"), 2u);
    fs::create_directory(dir_ + "/SYSTEM.INI");  // exists, but no file to read
    EXPECT_EQ(readString("kelmid.drv", "limit", "13h"), "13h");
    EXPECT_EQ(GetPrivateProfileInt("kelmid.drv", "pers", -1, "system.ini"), 0xFFFFu);
    EXPECT_FALSE(WritePrivateProfileString("kelmid.drv", "com", "-1", "SYSTEM.INI"));
    EXPECT_TRUE(fs::is_directory(dir_ + "/SYSTEM.INI"));
}

TEST_F(ProfileTest, EnumeratesKeysAndSections) {
    put("SYSTEM.INI", "[a]\r\nx=1\r\nY=2\r\nx=3\r\n[b]\r\n[A]\r\nz=4\r\n");
    int r = 0;
    EXPECT_EQ(readString("a", nullptr, "d", 64, &r), std::string("x\0Y\0", 4));
    EXPECT_EQ(r, 4);
    // Too small: what fits, then the two terminators; size - 2.
    char buf[8];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(GetPrivateProfileString("a", nullptr, "", buf, 4, "system.ini"), 2);
    EXPECT_EQ(std::string(buf, 4), std::string("x\0\0\0", 4));
    EXPECT_EQ(buf[4], 'Z');
    EXPECT_EQ(readString(nullptr, nullptr, "d", 64, &r), std::string("a\0b\0", 4));
    EXPECT_EQ(readString("none", nullptr, "d", 64, &r), "");
    EXPECT_EQ(r, 0);
}

// A SYSTEM.INI as Windows leaves it: CR LF line ends, comments, blank lines
// between sections, the driver's section in the middle.
const char kSystemIni[] =
    "[boot]\r\n"
    "shell=progman.exe\r\n"
    "; the keyboard driver\r\n"
    "keyboard.drv=keyboard.drv\r\n"
    "\r\n"
    "[drivers]\r\n"
    "timer=timer.drv\r\n"
    "midimapper=midimap.drv\r\n"
    "\r\n"
    "[kelmid.drv]\r\n"
    "com=2\r\n"
    "limit = 13h   \r\n"
    "warn=1\r\n"
    "\r\n"
    "[386Enh]\r\n"
    ";device=*vcd\r\n"
    "device=*vcd\r\n";

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST_F(ProfileTest, WritesChangeOnlyWhatTheyMust) {
    const std::string original = kSystemIni;
    struct {
        const char* what;
        const char* section;
        const char* key;
        const char* value;
        std::string expect;
    } cases[] = {
        {"new value, spelling and blanks kept", "KELMID.DRV", "LIMIT", "FFFFh",
         replaced(original, "limit = 13h   \r\n", "limit = FFFFh\r\n")},
        {"empty value", "kelmid.drv", "com", "", replaced(original, "com=2\r\n", "com=\r\n")},
        {"new key after the last key of its section", "kelmid.drv", "pers", "0",
         replaced(original, "warn=1\r\n", "warn=1\r\npers=0\r\n")},
        {"deleted key", "kelmid.drv", "limit", nullptr,
         replaced(original, "limit = 13h   \r\n", "")},
        {"deleted section", "kelmid.drv", nullptr, nullptr,
         replaced(original, "[kelmid.drv]\r\ncom=2\r\nlimit = 13h   \r\nwarn=1\r\n\r\n", "")},
        {"new section at the end", "new", "k", "v", original + "\r\n[new]\r\nk=v\r\n"},
        {"same value again", "kelmid.drv", "com", "2", original},
        {"absent key deleted", "kelmid.drv", "nokey", nullptr, original},
        {"absent section deleted", "nosection", nullptr, nullptr, original},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put("SYSTEM.INI", original);
        EXPECT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, "system.ini"));
        EXPECT_EQ(get("SYSTEM.INI"), c.expect);
    }
}

TEST_F(ProfileTest, WrittenValuesReadBack) {
    EXPECT_TRUE(WritePrivateProfileString("kelmid.drv", "com", "-1", "SYSTEM.INI"));
    EXPECT_EQ(get("SYSTEM.INI"), "[kelmid.drv]\r\ncom=-1\r\n");  // created, in capitals
    EXPECT_EQ(GetPrivateProfileInt("kelmid.drv", "com", 0, "system.ini"), 0xFFFFu);
    EXPECT_TRUE(WritePrivateProfileString("kelmid.drv", "port", "", "system.ini"));
    EXPECT_EQ(readString("kelmid.drv", "port", "0"), "");
    EXPECT_TRUE(WritePrivateProfileString("kelmid.drv", nullptr, nullptr, "system.ini"));
    EXPECT_EQ(readString("kelmid.drv", "com", "gone"), "gone");
    EXPECT_EQ(entries(), std::vector<std::string>{"SYSTEM.INI"});
}

TEST_F(ProfileTest, FileNamesMatchWithoutRegardToCase) {
    put("system.ini", "[kelmid.drv]\ncom=1\n");
    EXPECT_EQ(GetPrivateProfileInt("kelmid.drv", "com", 0, "SYSTEM.INI"), 1u);
    EXPECT_TRUE(WritePrivateProfileString("kelmid.drv", "com", "3", "SyStEm.InI"));
    EXPECT_EQ(entries(), std::vector<std::string>{"system.ini"});  // updated in place
    EXPECT_EQ(get("system.ini"), "[kelmid.drv]\ncom=3\n");         // LF file stays LF
    put("SYSTEM.INI", "[x]\n");
    EXPECT_THROW(GetPrivateProfileInt("x", "y", 0, "system.ini"), sim::Fault);
}

TEST_F(ProfileTest, OddLinesReadAsWindowsReadsThemAndSurviveWrites) {
    const std::string longValue(5000, 'v');
    const std::string odd =
        std::string("junk line\n[kelmid.drv]\nnul=ab\0cd\nno equals here\n", 48) +
        "long=" + longValue + "\n\x01\x7f=ctl\r\r\n" + "last=1";  // no final LF
    put("SYSTEM.INI", odd);
    EXPECT_EQ(readString("kelmid.drv", "nul", "d"), "ab");
    char big[6000];
    EXPECT_EQ(GetPrivateProfileString("kelmid.drv", "long", "", big, sizeof big, "system.ini"),
              5000);
    EXPECT_EQ(readString("kelmid.drv", "last", "d"), "1");
    EXPECT_EQ(readString("kelmid.drv", "\x01\x7f", "d"), "ctl");

    EXPECT_TRUE(WritePrivateProfileString("kelmid.drv", "new", "x", "system.ini"));
    EXPECT_EQ(get("SYSTEM.INI"), odd + "\nnew=x\n");
    EXPECT_TRUE(WritePrivateProfileString("kelmid.drv", "last", "2", "system.ini"));
    EXPECT_EQ(get("SYSTEM.INI"), replaced(odd, "last=1", "last=2") + "\nnew=x\n");
    EXPECT_TRUE(WritePrivateProfileString("kelmid.drv", "nul", "z", "system.ini"));
    EXPECT_EQ(readString("kelmid.drv", "nul", "d"), "z");
    EXPECT_EQ(get("SYSTEM.INI"),
              replaced(replaced(odd, std::string("nul=ab\0cd", 9), "nul=z"), "last=1", "last=2") +
                  "\nnew=x\n");
}

TEST_F(ProfileTest, WritesThatWouldReadBackAsSomethingElseAreRefused) {
    put("SYSTEM.INI", kSystemIni);
    struct {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"kelmid.drv", "com", "1\r\n[evil]\r\nx=1"},
        {"kelmid.drv", "com", "1\nwarn=0"},
        {"kelmid.drv", "a=b", "1"},
        {"kelmid.drv", "[x", "1"},
        {"kelmid.drv", ";x", "1"},
        {"kel]mid", "com", "1"},
        {"kelmid\r\n", "com", "1"},
        {nullptr, "com", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, "system.ini"));
        EXPECT_EQ(get("SYSTEM.INI"), kSystemIni);
    }
    EXPECT_FALSE(WritePrivateProfileString("kelmid.drv", "com", "1", "..\\system.ini"));
    EXPECT_FALSE(WritePrivateProfileString("kelmid.drv", "com", "1", "c:\\windows\\system.ini"));
}

TEST_F(ProfileTest, ReadOnlyOrMissingDirectoryMakesTheWriteFail) {
    put("SYSTEM.INI", kSystemIni);
    chmod((dir_ + "/SYSTEM.INI").c_str(), 0444);  // the read-only attribute
    EXPECT_FALSE(WritePrivateProfileString("kelmid.drv", "com", "1", "system.ini"));
    EXPECT_EQ(get("SYSTEM.INI"), kSystemIni);
    EXPECT_EQ(GetPrivateProfileInt("kelmid.drv", "com", 0, "system.ini"), 2u);

    win31::setWindowsDirectory(dir_ + "/no/such/dir");
    EXPECT_FALSE(WritePrivateProfileString("kelmid.drv", "com", "1", "system.ini"));
    // Deleting from a file that is not there has nothing to do.
    EXPECT_TRUE(WritePrivateProfileString("kelmid.drv", nullptr, nullptr, "system.ini"));

    // The failed writes, and only those, are on record for the caller.
    const std::vector<win31::ProfileWriteFailure>& failed = win31::profileWriteFailures();
    ASSERT_EQ(failed.size(), 2u);
    for (const win31::ProfileWriteFailure& f : failed) {
        EXPECT_EQ(f.file, "system.ini");
        EXPECT_EQ(f.section, "kelmid.drv");
        EXPECT_EQ(f.key, "com");
    }
}

TEST_F(ProfileTest, NoWindowsDirectoryStopsTheRun) {
    win31::setWindowsDirectory("");
    EXPECT_THROW(GetPrivateProfileInt("kelmid.drv", "com", 0, "system.ini"), sim::Fault);
}

// The write cut short after each of its steps, as by a power failure: the
// file holds either the old or the new text, never a mixture, and the next
// write (finding the stale temporary file) works.
TEST_F(ProfileTest, InterruptedWriteLeavesOldOrNewFile) {
    const std::string oldText = kSystemIni;
    const std::string newText = replaced(oldText, "com=2\r\n", "com=4\r\n");
    for (int stop = 0; stop < win31::profile::kWriteStepCount; ++stop) {
        auto step = static_cast<win31::profile::WriteStep>(stop);
        SCOPED_TRACE(win31::profile::writeStepName(step));
        put("SYSTEM.INI", oldText);
        win31::profile::setWriteHook([step](win31::profile::WriteStep s) { return s != step; });
        EXPECT_FALSE(WritePrivateProfileString("kelmid.drv", "com", "4", "system.ini"));
        std::string now = get("SYSTEM.INI");
        EXPECT_TRUE(now == oldText || now == newText);
        EXPECT_EQ(now == newText, step >= win31::profile::WriteStep::Renamed);
        win31::profile::setWriteHook(nullptr);
        EXPECT_TRUE(WritePrivateProfileString("kelmid.drv", "com", "5", "system.ini"));
        EXPECT_EQ(GetPrivateProfileInt("kelmid.drv", "com", 0, "system.ini"), 5u);
    }
}

TEST(ProfileText, ParseIntTable) {
    struct {
        const char* text;
        unsigned short expect;
    } cases[] = {{"0", 0},    {"-1", 0xFFFF}, {"65535", 0xFFFF},  {"65536", 0},
                 {"+12", 12}, {"12abc", 12},  {"abc", 0},         {"", 0},
                 {"-", 0},    {" 5", 0},      {"-32768", 0x8000}, {"0x10", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(win31::profile::parseInt(c.text), c.expect);
    }
}

}  // namespace
