// wsprintf: the format items the driver uses and the 16-bit argument rule.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/windows.h"

namespace {

struct FormatCase {
    const char* expect;
    std::function<int(char*)> format;
};

TEST(Wsprintf, FormatsTheWayWindowsDoes) {
    const WORD ffff = 0xFFFF;
    const FormatCase cases[] = {
        {"13h", [](char* b) { return wsprintf(b, "%02Xh", 0x13); }},
        {"FFFFh", [&](char* b) { return wsprintf(b, "%02Xh", ffff); }},
        {"05h", [](char* b) { return wsprintf(b, "%02Xh", 5); }},
        {" 3F8h", [](char* b) { return wsprintf(b, " %3Xh", 0x3F8); }},
        {"  2Fh", [](char* b) { return wsprintf(b, " %3Xh", 0x2F); }},
        {"2F8h", [](char* b) { return wsprintf(b, "%03Xh", 0x2F8); }},
        {"008h", [](char* b) { return wsprintf(b, "%03Xh", 8); }},
        {"-1", [&](char* b) { return wsprintf(b, "%d", ffff); }},  // a word 0xFFFF is -1
        {"-1", [](char* b) { return wsprintf(b, "%d", -1); }},
        {"300", [](char* b) { return wsprintf(b, "%d", 300); }},
        {" 4", [](char* b) { return wsprintf(b, " %d", 4); }},
        {" 65535", [&](char* b) { return wsprintf(b, " %u", ffff); }},
        {"9029", [](char* b) { return wsprintf(b, "%u", 0x12345); }},  // low 16 bits only
        {"-32768", [](char* b) { return wsprintf(b, "%d", 0x8000); }},
        {"-1", [](char* b) { return wsprintf(b, "%ld", (LONG)-1); }},
        {"4294967295", [](char* b) { return wsprintf(b, "%lu", (DWORD)0xFFFFFFFF); }},
        {"70000", [](char* b) { return wsprintf(b, "%lu", (DWORD)70000); }},
        {"DEADBEEF", [](char* b) { return wsprintf(b, "%lX", (DWORD)0xDEADBEEF); }},
        {"ab", [](char* b) { return wsprintf(b, "%x", 0xAB); }},
        {"0x1f", [](char* b) { return wsprintf(b, "%#x", 0x1F); }},
        {"42   |", [](char* b) { return wsprintf(b, "%-5d|", 42); }},
        {"-0042", [](char* b) { return wsprintf(b, "%05d", -42); }},
        {"  007", [](char* b) { return wsprintf(b, "%5.3d", 7); }},
        {"Ostrel Serial MIDI Driver In",
         [](char* b) { return wsprintf(b, "%s%s", "Ostrel Serial MIDI Driver", " In"); }},
        {"ab      |", [](char* b) { return wsprintf(b, "%-8s|", "ab"); }},
        {"   ab", [](char* b) { return wsprintf(b, "%5s", "ab"); }},
        {"ab", [](char* b) { return wsprintf(b, "%.2s", "abc"); }},
        {"(null)", [](char* b) { return wsprintf(b, "%s", (const char*)nullptr); }},
        {"A", [](char* b) { return wsprintf(b, "%c", 'A'); }},
        {"100%", [](char* b) { return wsprintf(b, "100%%"); }},
        {"q", [](char* b) { return wsprintf(b, "%q"); }},  // unknown type: as it stands
        {"", [](char* b) { return wsprintf(b, ""); }},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.expect);
        char buf[64];
        std::memset(buf, 'Z', sizeof buf);
        int n = c.format(buf);
        EXPECT_STREQ(buf, c.expect);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.expect)));
    }
}

TEST(Wsprintf, OutputStopsAt1024BytesWithTheTerminator) {
    std::string longText(2000, 'x');
    char buf[1100];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(wsprintf(buf, "%s%d", longText.c_str(), 5), 1023);
    EXPECT_EQ(buf[1023], '\0');
    EXPECT_EQ(buf[1024], 'Z');
    EXPECT_EQ(std::string(buf), std::string(1023, 'x'));
}

}  // namespace
