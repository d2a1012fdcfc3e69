// The reply matcher on byte streams: which Identity Replies set the model,
// which acknowledgements set replyAck, and how a broken candidate restarts.
#include <gtest/gtest.h>

#include <vector>

#include "core/state.h"
#include "link/link.h"
#include "tests/support/driver_under_test.h"
#include "x86/modules.h"

namespace {

using Bytes = std::vector<BYTE>;

class Matcher : public ::testing::Test {
protected:
    void SetUp() override {
        KELMID_HOST_BUILD_ONLY("calls the matcher directly");
        x86::restoreDriverStatics();
    }

    static void Feed(const Bytes& bytes) {
        for (BYTE b : bytes) ReplyMatcher(b);
    }

    static Bytes Reply(BYTE member, BYTE device = 0x7F, BYTE family = SYNTH_FAMILY,
                       BYTE end = 0xF7) {
        return {0xF0, 0x7E,   device, 0x06, 0x02, MAKER_ID1, MAKER_ID2, MAKER_ID3, family,
                0x00, member, 0x00,   0x01, 0x02, 0x03,      0x04,      end};
    }

    static Bytes Ack() { return {0xF0, MAKER_ID1, MAKER_ID2, MAKER_ID3, SYNTH_FAMILY, 0x17, 0xF7}; }

    static Bytes Cat(std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

TEST_F(Matcher, StartsIdleAfterLoad) {
    EXPECT_EQ(gState.matchState, &MatchIdle);
    EXPECT_EQ(gState.matchLen, 0);
    EXPECT_EQ(gState.model, 0);
    EXPECT_EQ(gState.replyAck, 0);
}

TEST_F(Matcher, IdentityReplyMembersMapToModels) {
    struct Case {
        BYTE member;
        BYTE model;
    } cases[] = {{0x03, 1}, {0x05, 2}, {0x04, 3}, {0x06, 0}, {0x00, 0}, {0x7F, 0}};
    for (const Case& c : cases) {
        x86::restoreDriverStatics();
        gState.model = 0xAA;  // the sender clears it; an unlisted member must write 0
        Feed(Reply(c.member, 0x05));
        EXPECT_EQ(gState.model, c.model) << int(c.member);
        EXPECT_EQ(gState.matchState, &MatchIdle);
        EXPECT_EQ(gState.replyAck, 0);
    }
}

TEST_F(Matcher, RepliesThatLeaveTheModelUnchanged) {
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"family 0F", Reply(0x03, 0x7F, 0x0F)},
        {"17th byte 00", Reply(0x03, 0x7F, SYNTH_FAMILY, 0x00)},
        {"device id 10", Reply(0x03, 0x10)},
        {"device id 7E", Reply(0x03, 0x7E)},
        {"F8 inside",
         [] {
             Bytes b = Reply(0x03);
             b.insert(b.begin() + 9, 0xF8);
             return b;
         }()},
        {"FE inside",
         [] {
             Bytes b = Reply(0x03);
             b.insert(b.begin() + 3, 0xFE);
             return b;
         }()},
        {"status byte in revision",
         [] {
             Bytes b = Reply(0x03);
             b[13] = 0x90;
             return b;
         }()},
        // Our own Identity Request echoed back is rejected at position 4.
        {"echoed request", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}},
        {"wrong maker",
         [] {
             Bytes b = Reply(0x03);
             b[6] = (BYTE)(MAKER_ID2 ^ 1);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        x86::restoreDriverStatics();
        gState.model = 0x55;
        Feed(c.bytes);
        EXPECT_EQ(gState.model, 0x55) << c.what;
    }
}

TEST_F(Matcher, DeviceIdsAccepted) {
    for (BYTE id : {BYTE(0x7F), BYTE(0x00), BYTE(0x0F)}) {
        x86::restoreDriverStatics();
        Feed(Reply(0x04, id));
        EXPECT_EQ(gState.model, 3) << int(id);
    }
}

TEST_F(Matcher, AnF0BreakingACandidateStartsANewOne) {
    // In the identity branch, at position 2 and deep in the revision bytes.
    Feed(Cat({{0xF0, 0x7E}, Reply(0x05)}));
    EXPECT_EQ(gState.model, 2);

    x86::restoreDriverStatics();
    Bytes partial = Reply(0x03);
    partial.resize(14);
    Feed(Cat({partial, Reply(0x04)}));
    EXPECT_EQ(gState.model, 3);

    // An F0 in the identity reply's closing position is looked at again.
    x86::restoreDriverStatics();
    partial = Reply(0x03);
    partial.resize(16);
    Feed(Cat({partial, Reply(0x05)}));
    EXPECT_EQ(gState.model, 2);

    // In the maker branch, before the closing position.
    x86::restoreDriverStatics();
    Feed(Cat({{0xF0, MAKER_ID1, MAKER_ID2}, Ack()}));
    EXPECT_EQ(gState.replyAck, 1);
    x86::restoreDriverStatics();
    Feed(Cat({{0xF0, MAKER_ID1, MAKER_ID2, MAKER_ID3, SYNTH_FAMILY}, Ack()}));
    EXPECT_EQ(gState.replyAck, 1);
}

TEST_F(Matcher, Acknowledgement) {
    Feed(Ack());
    EXPECT_EQ(gState.replyAck, 1);
    EXPECT_EQ(gState.matchState, &MatchIdle);
    // A second one leaves it at 1; the matcher never clears it.
    Feed(Ack());
    EXPECT_EQ(gState.replyAck, 1);
    Feed({0x90, 0x3C, 0x40});
    EXPECT_EQ(gState.replyAck, 1);

    // The link-speed command itself (16) is no acknowledgement.
    x86::restoreDriverStatics();
    Feed({0xF0, MAKER_ID1, MAKER_ID2, MAKER_ID3, SYNTH_FAMILY, 0x16, 0xF7});
    EXPECT_EQ(gState.replyAck, 0);
    Feed({0xF0, MAKER_ID1, MAKER_ID2, MAKER_ID3, SYNTH_FAMILY, 0x16, 0x12, 0xF7});
    EXPECT_EQ(gState.replyAck, 0);

    // Closing byte wrong: no acknowledgement, and the matcher is idle again.
    x86::restoreDriverStatics();
    Feed({0xF0, MAKER_ID1, MAKER_ID2, MAKER_ID3, SYNTH_FAMILY, 0x17, 0x00});
    EXPECT_EQ(gState.replyAck, 0);
    EXPECT_EQ(gState.matchState, &MatchIdle);
    EXPECT_EQ(gState.model, 0);
}

TEST_F(Matcher, AnF0InTheAcknowledgementsClosingPositionIsNotLookedAtAgain) {
    // The F0 of the second acknowledgement falls on the first one's closing
    // position and ends matching there, so the second is not recognised.
    Feed(Cat({{0xF0, MAKER_ID1, MAKER_ID2, MAKER_ID3, SYNTH_FAMILY, 0x17}, Ack()}));
    EXPECT_EQ(gState.replyAck, 0);
    EXPECT_EQ(gState.matchState, &MatchIdle);

    // Nor an Identity Reply whose F0 lands there.
    x86::restoreDriverStatics();
    Feed(Cat({{0xF0, MAKER_ID1, MAKER_ID2, MAKER_ID3, SYNTH_FAMILY, 0x17}, Reply(0x03)}));
    EXPECT_EQ(gState.model, 0);

    // The next complete message after that is recognised again.
    Feed(Ack());
    EXPECT_EQ(gState.replyAck, 1);
}

TEST_F(Matcher, CandidatesSurviveUnrelatedTrafficOnlyUntilBroken) {
    // Notes before and after a reply do not disturb it.
    Feed(Cat({{0x90, 0x3C, 0x40, 0xF8}, Reply(0x03), {0x80, 0x3C, 0x00}}));
    EXPECT_EQ(gState.model, 1);
    // A broken candidate leaves matchLen back at 0 once idle.
    Feed({0xF0, 0x7E, 0x7F, 0x06, 0x33});
    EXPECT_EQ(gState.matchState, &MatchIdle);
    EXPECT_EQ(gState.matchLen, 0);
    // The closing F7 is never stored.
    x86::restoreDriverStatics();
    Bytes r = Reply(0x03);
    r.pop_back();
    Feed(r);
    EXPECT_EQ(gState.matchLen, 16);
    EXPECT_EQ(gState.matchBuf[10], 0x03);
}

}  // namespace
