// The link-speed catalogue: every display text follows the numbering rule,
// out-of-range indices are "Unknown", and the PC's four rates sit at their
// positions with their divisors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "link/link.h"

namespace {

// The rule the numbering follows: bit 4 picks the base rate, bits 0..3 read
// backwards give r, the rate is base / (16 - r), in thousands cut to two
// decimals.
unsigned RateDivisor(unsigned index) {
    unsigned r = 0;
    for (unsigned bit = 0; bit < 4; ++bit)
        if (index & (1u << bit)) r |= 8u >> bit;
    return 16 - r;
}

// The rate in hundredths of a kilobaud, cut, not rounded.
unsigned long RateHundredthsOfK(unsigned index) {
    unsigned long base = (index & 0x10) ? 460800ul : 312500ul;
    return base / RateDivisor(index) / 10;  // baud / 10 = hundredths of a k
}

std::string TwoDecimals(unsigned long hundredths) {
    char text[32];
    std::snprintf(text, sizeof text, "%lu.%02luk", hundredths / 100, hundredths % 100);
    return text;
}

TEST(LinkSpeedNames, EveryTextIsTheRateCutToTwoDecimals) {
    for (unsigned i = 0; i < LINK_SPEED_COUNT; ++i) {
        SCOPED_TRACE(i);
        std::string name = LinkSpeedName((WORD)i);
        ASSERT_FALSE(name.empty());
        ASSERT_EQ(name.back(), 'k');
        // Trailing zeros are as listed ("28.4k", "51.20k"), so compare the
        // value: the text, padded to two decimals, is the cut rate.
        std::string digits = name.substr(0, name.size() - 1);
        size_t dot = digits.find('.');
        std::string whole = dot == std::string::npos ? digits : digits.substr(0, dot);
        std::string frac = dot == std::string::npos ? "" : digits.substr(dot + 1);
        ASSERT_LE(frac.size(), 2u);
        while (frac.size() < 2) frac += '0';
        EXPECT_EQ(TwoDecimals(RateHundredthsOfK(i)), whole + "." + frac + "k");
        EXPECT_STREQ(LinkSpeedNames[i], LinkSpeedName((WORD)i));
    }
}

TEST(LinkSpeedNames, KnownTextsAndUnknownIndices) {
    struct Case {
        WORD index;
        const char* text;
    } cases[] = {
        {18, "38.4k"},   {0, "19.53k"},       {31, "460.8k"},      {10, "28.4k"},
        {30, "51.20k"},  {7, "156.25k"},      {16, "28.8k"},       {19, "115.2k"},
        {32, "Unknown"}, {0xFFFF, "Unknown"}, {0x8000, "Unknown"}, {0x7FFF, "Unknown"},
    };
    for (const Case& c : cases) EXPECT_STREQ(LinkSpeedName(c.index), c.text) << c.index;
}

TEST(HostSpeedTable, SlowestFirstWithPositions) {
    EXPECT_EQ(HostSpeedTable[0], 16);
    EXPECT_EQ(HostSpeedTable[1], 18);
    EXPECT_EQ(HostSpeedTable[2], 17);
    EXPECT_EQ(HostSpeedTable[3], 19);

    struct Case {
        WORD index;
        WORD position;
    } cases[] = {
        {16, 0}, {18, 1}, {17, 2}, {19, 3}, {0, 4}, {20, 4}, {0xFFFF, 4}, {0x0110, 4}, {0x1012, 4},
    };
    for (const Case& c : cases) EXPECT_EQ(HostSpeedPosition(c.index), c.position) << c.index;
}

TEST(HostDivisor, OnlyTheFourHostRatesAreSettable) {
    for (unsigned i = 0; i < LINK_SPEED_COUNT; ++i) {
        SCOPED_TRACE(i);
        if (HostSpeedPosition((WORD)i) == 4) {
            // 76.8k (21) is below the UART's maximum but not a whole divisor.
            EXPECT_EQ(HostDivisor[i], 0);
        } else {
            ASSERT_NE(HostDivisor[i], 0);
            // 115 200 / divisor is the rate the name gives.
            EXPECT_EQ(115200ul / HostDivisor[i] / 10, RateHundredthsOfK(i));
            EXPECT_EQ(115200ul % HostDivisor[i], 0u);
        }
    }
    EXPECT_EQ(HostDivisor[21], 0);
    // Rates get faster along the table.
    for (int p = 1; p < 4; ++p)
        EXPECT_LT(HostDivisor[HostSpeedTable[p]], HostDivisor[HostSpeedTable[p - 1]]);
}

}  // namespace
