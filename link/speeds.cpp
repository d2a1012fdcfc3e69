// The link-speed catalogue: the 32 rates both ends of the link number alike,
// their display texts, and the four of them the PC's UART can produce.
//
// Bit 4 of an index picks the base rate (312 500 or 460 800 baud); bits 0..3
// read backwards give r, and the rate is the base divided by 16 - r.  The
// texts are that rate in thousands, cut to two decimals.
#include "link/link.h"

const char* const LinkSpeedNames[LINK_SPEED_COUNT] = {
    "19.53k", "39.06k", "26.04k", "78.12k",   // 312 500 / 16, 8, 12, 4
    "22.32k", "52.08k", "31.25k", "156.25k",  // 312 500 / 14, 6, 10, 2
    "20.83k", "44.64k", "28.4k",  "104.16k",  // 312 500 / 15, 7, 11, 3
    "24.03k", "62.5k",  "34.72k", "312.5k",   // 312 500 / 13, 5, 9, 1
    "28.8k",  "57.6k",  "38.4k",  "115.2k",   // 460 800 / 16, 8, 12, 4
    "32.91k", "76.8k",  "46.08k", "230.4k",   // 460 800 / 14, 6, 10, 2
    "30.72k", "65.82k", "41.89k", "153.6k",   // 460 800 / 15, 7, 11, 3
    "35.44k", "92.16k", "51.20k", "460.8k",   // 460 800 / 13, 5, 9, 1
};

// Slowest first: negotiation and the speed-limit control step through this
// by position, and index order is not rate order here.
const BYTE HostSpeedTable[HOST_SPEED_COUNT] = {
    LINK_SPEED_28K8,
    LINK_SPEED_38K4,
    LINK_SPEED_57K6,
    LINK_SPEED_115K2,
};

// Divisor latch values for the UART's 115 200 baud clock; 0 = not settable.
const WORD HostDivisor[LINK_SPEED_COUNT] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 2, 3, 1,  // 28.8k, 57.6k, 38.4k, 115.2k
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

static const char kUnknownSpeed[] = "Unknown";

LPCSTR LinkSpeedName(WORD index) {
    // Unsigned test: "no limit" (0xFFFF) and anything negative as a signed
    // value fall out here too.
    if (index >= LINK_SPEED_COUNT) return kUnknownSpeed;
    return LinkSpeedNames[index];
}

WORD HostSpeedPosition(WORD index) {
    WORD position;
    for (position = 0; position < HOST_SPEED_COUNT; position++) {
        if (index == HostSpeedTable[position]) return position;
    }
    return HOST_SPEED_NOT_FOUND;
}
