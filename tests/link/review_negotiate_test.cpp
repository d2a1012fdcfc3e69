// Negotiation paths the main scenarios do not take: a synthesizer found only
// by the rate scan (its identity never heard at 38.4k, and 38.4k itself
// refused), and a step down to the speed limit that is not acknowledged.
#include <gtest/gtest.h>

#include "negotiate_fixture.h"

namespace {

using linktest::LinkFixture;
using Wire = std::vector<std::string>;

struct PathCase {
    const char* name;
    std::uint8_t startRate;
    std::uint32_t refused;  // bits of rates the synthesizer will not take
    WORD speedLimit;
    WORD linkSpeed;         // expected, with the result always 1
    std::uint16_t divisor;
    BYTE model;
    Wire afterIdentify;     // what OptimizeLinkSpeed sends once IdentifyDevice is done
};

// Left at 57.6k and refusing 38.4k: IdentifyDevice cannot bring it back,
// and neither can the first attempt of OptimizeLinkSpeed; the scan reaches
// it at position 2, which becomes the working position.
const Wire kScanTo57k6 = {"s18@38400", "s18@38400", "s16@28800", "s16@28800",
                          "s18@38400", "s18@38400", "s17@57600"};

Wire plus(Wire w, std::initializer_list<const char*> more) {
    for (const char* m : more) w.push_back(m);
    return w;
}

const PathCase kCases[] = {
    {"found by the scan, then climbs", 17, 1u << 18, NO_SPEED_LIMIT, 19, 1, 0,
     plus(kScanTo57k6, {"s19@57600"})},
    {"found by the scan above the limit: one step down", 17, 1u << 18, 16, 16, 4, 0,
     plus(kScanTo57k6, {"s16@57600"})},
    // The step down is refused: the link stays at the working rate although
    // that lies above the limit, and the result is still a success.
    {"found by the scan, the step down refused", 17, 1u << 18, 18, 17, 2, 0,
     plus(kScanTo57k6, {"s18@57600", "s18@38400"})},
    {"at 38.4k, the step down to 28.8k refused", 18, 1u << 16, 0, 18, 3, 2,
     {"s18@38400", "s16@38400", "s16@28800"}},
};

class NegotiationPathTest : public LinkFixture {};

TEST_F(NegotiationPathTest, ScanAndStepDownEndWhereTheSynthesizerIs) {
    for (const PathCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        gState.speedLimit = c.speedLimit;
        sim::SynthConfig config = sim::SynthConfig::model(2);
        config.startRate = c.startRate;
        config.acceptedRates = ~c.refused;
        attachSynth(config);
        ASSERT_EQ(ClaimPort(), 1);

        EXPECT_EQ(OptimizeLinkSpeed(), 1);
        EXPECT_EQ(gState.linkSpeed, c.linkSpeed);
        EXPECT_EQ(gState.hostSpeed, c.linkSpeed);
        EXPECT_EQ(divisor(), c.divisor);
        EXPECT_EQ(synth->rate(), c.linkSpeed) << "both ends agree";
        EXPECT_EQ(gState.model, c.model);
        EXPECT_EQ(gState.linkBusy, 0);

        // Skip IdentifyDevice's part: up to and including its second
        // Identity Request.
        Wire all = wire();
        std::size_t ids = 0, from = 0;
        for (std::size_t i = 0; i < all.size() && ids < 2; ++i)
            if (all[i].rfind("id@", 0) == 0 && ++ids == 2) from = i + 1;
        ASSERT_EQ(ids, 2u);
        EXPECT_EQ(Wire(all.begin() + from, all.end()), c.afterIdentify);
    }
}

}  // namespace
