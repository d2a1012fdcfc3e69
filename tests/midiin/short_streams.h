// Streams of short messages as the synthesizer sends them and what the
// input device's client must be told of them (MIM_DATA or MIM_ERROR and
// the packed message): running status, real-time bytes inside messages,
// system common and exclusive ending running status, stray data.  Fed to the
// parser directly (parser_test.cpp), sent over the cable to an application
// through MMSYSTEM (device_stack_test.cpp), and strung together into long
// streams for noise on the line and the fuzz target
// (tests/reliability/input_oracle.h).
//
// Each stream leaves nothing pending: every event it gives is out by its
// last byte, whatever follows (parser_test.cpp checks it).
#pragma once

#include <cstdio>
#include <ostream>
#include <vector>

#include "platform/types.h"
#include "platform/windows.h"
#include "tests/support/bytes.h"

namespace parser_test {

struct Short {
    UINT message;
    DWORD param1;
    bool operator==(const Short& o) const { return message == o.message && param1 == o.param1; }
};

inline std::ostream& operator<<(std::ostream& os, const Short& s) {
    char text[48];
    std::snprintf(text, sizeof text, "%s %06X",
                  s.message == MIM_DATA    ? "DATA"
                  : s.message == MIM_ERROR ? "ERROR"
                                           : "OTHER",
                  (unsigned)s.param1);
    return os << text;
}

constexpr UINT D = MIM_DATA;
constexpr UINT E = MIM_ERROR;

// The packed form of a short message as MIM_DATA's dwParam1 carries it.
inline DWORD PackShort(BYTE b0, BYTE b1 = 0, BYTE b2 = 0) {
    return testutil::shortMessage(b0, b1, b2);
}

struct ShortStream {
    const char* what;
    std::vector<BYTE> in;
    std::vector<Short> out;
};

inline const ShortStream kShortStreams[] = {
    {"note with running status",
     {0x90, 0x3C, 0x40, 0x3E, 0x40},
     {{D, PackShort(0x90, 0x3C, 0x40)}, {D, PackShort(0x90, 0x3E, 0x40)}}},
    {"two-byte running status",
     {0xC0, 0x05, 0x06},
     {{D, PackShort(0xC0, 0x05)}, {D, PackShort(0xC0, 0x06)}}},
    {"channel pressure and pitch bend",
     {0xD3, 0x10, 0xE1, 0x00, 0x40},
     {{D, PackShort(0xD3, 0x10)}, {D, PackShort(0xE1, 0x00, 0x40)}}},
    {"interrupted by a status byte",
     {0x90, 0x3C, 0x80, 0x3C, 0x40},
     {{E, PackShort(0x90, 0x3C)}, {D, PackShort(0x80, 0x3C, 0x40)}}},
    {"bare status interrupted",
     {0xB0, 0xF3, 0x01},
     {{E, PackShort(0xB0)}, {D, PackShort(0xF3, 0x01)}}},
    {"real-time inside a message",
     {0x90, 0x3C, 0xF8, 0x40},
     {{D, 0xF8}, {D, PackShort(0x90, 0x3C, 0x40)}}},
    {"real-time keeps running status",
     {0x90, 0x3C, 0x40, 0xFE, 0x3E, 0x41},
     {{D, PackShort(0x90, 0x3C, 0x40)}, {D, 0xFE}, {D, PackShort(0x90, 0x3E, 0x41)}}},
    {"system common ends running status",
     {0x90, 0x3C, 0x40, 0xF1, 0x05, 0x07},
     {{D, PackShort(0x90, 0x3C, 0x40)}, {D, PackShort(0xF1, 0x05)}, {E, 0x07}}},
    {"song position", {0xF2, 0x01, 0x02}, {{D, PackShort(0xF2, 0x01, 0x02)}}},
    {"song select then data",
     {0xF3, 0x09, 0x0A, 0x0B},
     {{D, PackShort(0xF3, 0x09)}, {E, 0x0A}, {E, 0x0B}}},
    {"tune request and undefined", {0xF6, 0xF4, 0xF5}, {{D, 0xF6}, {D, 0xF4}, {D, 0xF5}}},
    {"tune request ends running status",
     {0x90, 0x3C, 0x40, 0xF6, 0x3C},
     {{D, PackShort(0x90, 0x3C, 0x40)}, {D, 0xF6}, {E, 0x3C}}},
    {"tune request inside a message",
     {0xE0, 0x01, 0xF6, 0x02},
     {{E, PackShort(0xE0, 0x01)}, {D, 0xF6}, {E, 0x02}}},
    {"stray F7", {0xF7}, {{E, 0xF7}}},
    {"F7 inside a message", {0x90, 0x3C, 0xF7}, {{E, PackShort(0x90, 0x3C)}, {E, 0xF7}}},
    {"data before any status", {0x11, 0x22}, {{E, 0x11}, {E, 0x22}}},
    {"system exclusive ends running status",
     {0x90, 0x3C, 0x40, 0xF0, 0x01, 0xF7, 0x11, 0x22},
     {{D, PackShort(0x90, 0x3C, 0x40)}, {E, 0x11}, {E, 0x22}}},
    {"system exclusive interrupts a message",
     {0x90, 0x3C, 0xF0, 0x01, 0xF7},
     {{E, PackShort(0x90, 0x3C)}}},
    {"status ends system exclusive",
     {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x40},
     {{D, PackShort(0x90, 0x3C, 0x40)}}},
    {"note on velocity 0 is passed as it is",
     {0x9F, 0x3C, 0x00},
     {{D, PackShort(0x9F, 0x3C, 0x00)}}},
    {"key pressure and control change",
     {0xA2, 0x40, 0x10, 0xB5, 0x07, 0x64},
     {{D, PackShort(0xA2, 0x40, 0x10)}, {D, PackShort(0xB5, 0x07, 0x64)}}},
    {"real-time inside system common",
     {0xF2, 0x01, 0xFA, 0x02},
     {{D, 0xFA}, {D, PackShort(0xF2, 0x01, 0x02)}}},
    {"real-time inside system exclusive", {0xF0, 0x01, 0xF8, 0x02, 0xF7}, {{D, 0xF8}}},
    {"system exclusive begun again", {0xF0, 0x01, 0xF0, 0x02, 0xF7, 0x33}, {{E, 0x33}}},
};

// Whether a stream gives its events whatever came before it: it begins with
// a status byte that ends anything under way (F7 does not: it would close a
// system-exclusive message instead).  What came before then adds no more
// than the error for a message it left unfinished, ahead of these events.
inline bool BeginsAfresh(const ShortStream& s) {
    return !s.in.empty() && s.in[0] >= 0x80 && s.in[0] < 0xF7;
}

}  // namespace parser_test
