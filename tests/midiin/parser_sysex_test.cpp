// System-exclusive input: bytes into the clients' queued buffers, buffers
// handed back full, at F7 or at another status byte, over 64 KB too.
#include <gtest/gtest.h>

#include "parser_fixture.h"

namespace parser_test {
namespace {

using ParserSysEx = ParserBench;

// What a returned buffer looked like when it came back.
void ExpectReturned(const Event& e, FARPTR header, const Bytes& data, DWORD sysexTime) {
    EXPECT_EQ(e.message, (UINT)MIM_LONGDATA);
    EXPECT_EQ(e.param1, header);
    EXPECT_EQ(e.param2, sysexTime);
    EXPECT_EQ(e.recorded, data.size());
    EXPECT_EQ(e.data, data);
    EXPECT_TRUE(e.flags & MHDR_DONE);
    EXPECT_FALSE(e.flags & MHDR_INQUEUE);
    EXPECT_TRUE(e.flags & MHDR_PREPARED) << "other flag bits are left alone";
}

TEST_F(ParserSysEx, CompleteMessageInOneBuffer) {
    at(50);
    Client& a = addClient(20);
    FARPTR h = queueNew(a, 16);
    at(70);
    feed({0xF0});
    at(90);
    feed({0x01, 0x02, 0xF7});
    auto got = a.of(MIM_LONGDATA);
    ASSERT_EQ(got.size(), 1u);
    ExpectReturned(got[0], h, {0xF0, 0x01, 0x02, 0xF7}, 50);
    EXPECT_EQ(FarGetDword(a.record + IC_headBuffer), 0u);
    EXPECT_EQ(FarGetDword(a.record + IC_sysexCount), 0u);
    EXPECT_TRUE(guardIntact(h));
    EXPECT_EQ(gState.parse.inSysex, 0);
}

TEST_F(ParserSysEx, MessageLongerThanABufferContinuesInTheNext) {
    at(10);
    Client& a = addClient(0);
    FARPTR h1 = queueNew(a, 3);
    FARPTR h2 = queueNew(a, 3);
    feed({0xF0, 0x01, 0x02});
    at(40);
    feed({0xF7});
    auto got = a.of(MIM_LONGDATA);
    ASSERT_EQ(got.size(), 2u);
    // Every buffer of the message carries the time of its F0.
    ExpectReturned(got[0], h1, {0xF0, 0x01, 0x02}, 10);
    ExpectReturned(got[1], h2, {0xF7}, 10);
    EXPECT_TRUE(guardIntact(h1));
    EXPECT_TRUE(guardIntact(h2));
}

TEST_F(ParserSysEx, WithOneFullBufferTheRestIsLost) {
    Client& a = addClient(0);
    FARPTR h = queueNew(a, 3);
    feed({0xF0, 0x01, 0x02, 0xF7, 0x90, 0x3C, 0x40});
    auto got = a.of(MIM_LONGDATA);
    ASSERT_EQ(got.size(), 1u);
    ExpectReturned(got[0], h, {0xF0, 0x01, 0x02}, 0);
    EXPECT_EQ(a.of(MIM_DATA).size(), 1u);
    EXPECT_TRUE(a.of(MIM_ERROR).empty()) << "the F7 ended the message, it is no stray";
}

TEST_F(ParserSysEx, AnotherStatusByteEndsTheMessageWithoutBeingStored) {
    Client& a = addClient(0);
    FARPTR h = queueNew(a, 16);
    feed({0xF0, 0x01, 0x02, 0x90, 0x3C, 0x40});
    ASSERT_EQ(a.events.size(), 2u);
    ExpectReturned(a.events[0], h, {0xF0, 0x01, 0x02}, 0);
    EXPECT_EQ(a.events[1].message, (UINT)MIM_DATA);
    EXPECT_EQ(a.events[1].param1, msg(0x90, 0x3C, 0x40));

    // A system-common status does the same; a real-time byte does not.
    FARPTR h2 = queueNew(a, 16);
    feed({0xF0, 0x05, 0xF8, 0x06, 0xF3, 0x01});
    auto got = a.of(MIM_LONGDATA);
    ASSERT_EQ(got.size(), 2u);
    ExpectReturned(got[1], h2, {0xF0, 0x05, 0x06}, 0);
    EXPECT_EQ(a.events.back().param1, msg(0xF3, 0x01));
}

TEST_F(ParserSysEx, BufferFilledExactlyThenAStatusByteReturnsTheNextEmpty) {
    Client& a = addClient(0);
    FARPTR h1 = queueNew(a, 3);
    FARPTR h2 = queueNew(a, 8);
    feed({0xF0, 0x01, 0x02, 0x90});
    auto got = a.of(MIM_LONGDATA);
    ASSERT_EQ(got.size(), 2u);
    ExpectReturned(got[0], h1, {0xF0, 0x01, 0x02}, 0);
    ExpectReturned(got[1], h2, {}, 0);
}

TEST_F(ParserSysEx, ClientsWithoutABufferLoseOnlyTheirOwnData) {
    Client& a = addClient(0);
    Client& b = addClient(0);
    FARPTR h = queueNew(a, 16);
    feed({0xF0, 0x7D, 0x01, 0xF7, 0xC0, 0x01});
    ASSERT_EQ(a.of(MIM_LONGDATA).size(), 1u);
    ExpectReturned(a.of(MIM_LONGDATA)[0], h, {0xF0, 0x7D, 0x01, 0xF7}, 0);
    EXPECT_TRUE(b.of(MIM_LONGDATA).empty());
    EXPECT_EQ(a.of(MIM_DATA).size(), 1u);
    EXPECT_EQ(b.of(MIM_DATA).size(), 1u);
    EXPECT_TRUE(b.of(MIM_ERROR).empty());
}

TEST_F(ParserSysEx, ABufferQueuedMidMessageTakesTheRestFromOffsetZero) {
    at(5);
    Client& a = addClient(0);
    feed({0xF0, 0x01, 0x02});
    FARPTR h = queueNew(a, 16);
    at(30);
    feed({0x03, 0xF7});
    auto got = a.of(MIM_LONGDATA);
    ASSERT_EQ(got.size(), 1u);
    // No F0 was seen with a buffer, so sysexTime is whatever it was (0).
    ExpectReturned(got[0], h, {0x03, 0xF7}, 0);
}

TEST_F(ParserSysEx, CallbackThatQueuesAnotherBufferIsHonoured) {
    // The application queues a fresh buffer from its MIM_LONGDATA callback;
    // the queue is read again afterwards, so the message carries on there.
    Client& a = addClient(0);
    FARPTR h1 = queueNew(a, 3);
    FARPTR h2 = makeBuffer(8);
    bool queued = false;
    a.onEvent = [&](const Event& e) {
        if (e.message == MIM_LONGDATA && !queued) {
            queued = true;
            queue(a, h2);
        }
    };
    feed({0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7});
    auto got = a.of(MIM_LONGDATA);
    ASSERT_EQ(got.size(), 2u);
    ExpectReturned(got[0], h1, {0xF0, 0x01, 0x02}, 0);
    ExpectReturned(got[1], h2, {0x03, 0x04, 0xF7}, 0);
}

// An F0 while a message is still coming in ends it and starts the next.
// The interrupted message's buffer comes back first; the new message starts,
// F0 first, in the buffer after it, with no one-byte buffer holding a lone
// F0 in between.
TEST_F(ParserSysEx, AnF0InsideAMessageStartsTheNextInTheFollowingBuffer) {
    at(10);
    Client& a = addClient(0);
    FARPTR h1 = queueNew(a, 16);
    FARPTR h2 = queueNew(a, 16);
    FARPTR h3 = queueNew(a, 16);
    feed({0xF0, 0x01});
    at(20);
    feed({0xF0, 0x02, 0xF7});
    auto got = a.of(MIM_LONGDATA);
    ASSERT_EQ(got.size(), 2u);
    ExpectReturned(got[0], h1, {0xF0, 0x01}, 10);
    ExpectReturned(got[1], h2, {0xF0, 0x02, 0xF7}, 20);
    EXPECT_EQ(FarGetDword(a.record + IC_headBuffer), h3);
    EXPECT_TRUE(a.of(MIM_ERROR).empty());

    // Also when the interrupted message had just filled its buffer: the next
    // one is not handed back empty but takes the new message.
    FARPTR h4 = queueNew(a, 16);
    FarSetDword(h3 + MIDIHDR_dwBufferLength, 2);
    feed({0xF0, 0x05, 0xF0, 0x06, 0xF7});
    got = a.of(MIM_LONGDATA);
    ASSERT_EQ(got.size(), 4u);
    ExpectReturned(got[2], h3, {0xF0, 0x05}, 20);
    ExpectReturned(got[3], h4, {0xF0, 0x06, 0xF7}, 20);
}

// A buffer with dwBufferLength 0 cannot take a single byte.  It goes back
// at once, empty, when a byte would be written into it, and the byte goes
// to the next buffer: nothing is ever written into it.
TEST_F(ParserSysEx, ZeroLengthBuffersGoBackEmptyAndTakeNothing) {
    Client& a = addClient(0);
    FARPTR z1 = queueNew(a, 0);
    FARPTR h = queueNew(a, 4);
    FARPTR z2 = queueNew(a, 0);
    FARPTR z3 = queueNew(a, 0);
    FARPTR h2 = queueNew(a, 4);
    feed({0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7});
    auto got = a.of(MIM_LONGDATA);
    ASSERT_EQ(got.size(), 5u);
    ExpectReturned(got[0], z1, {}, 0);
    ExpectReturned(got[1], h, {0xF0, 0x01, 0x02, 0x03}, 0);
    ExpectReturned(got[2], z2, {}, 0);
    ExpectReturned(got[3], z3, {}, 0);
    ExpectReturned(got[4], h2, {0x04, 0xF7}, 0);
    for (FARPTR p : {z1, h, z2, z3, h2}) EXPECT_TRUE(guardIntact(p));

    // At an F7 or a lone F0 the same holds.
    FARPTR z4 = queueNew(a, 0);
    feed({0xF0});
    got = a.of(MIM_LONGDATA);
    ASSERT_EQ(got.size(), 6u);
    ExpectReturned(got[5], z4, {}, 0);
    EXPECT_TRUE(guardIntact(z4));
}

TEST_F(ParserSysEx, AnEmptyBufferQueuedAgainFromTheCallbackCannotHoldUpTheInterrupt) {
    // An application that puts every returned buffer straight back, with a
    // zero-length one among them, must not keep the parser cycling inside
    // the interrupt; the byte is dropped for that client instead.
    Client& a = addClient(0);
    Client& b = addClient(0);
    FARPTR z = queueNew(a, 0);
    FARPTR hb = queueNew(b, 8);
    a.onEvent = [&](const Event& e) {
        if (e.message == MIM_LONGDATA) queue(a, e.param1);
    };
    feed({0xF0, 0x01, 0xF7});
    EXPECT_GT(a.of(MIM_LONGDATA).size(), 0u);
    EXPECT_LT(a.of(MIM_LONGDATA).size(), 200u);
    EXPECT_TRUE(guardIntact(z));
    ASSERT_EQ(b.of(MIM_LONGDATA).size(), 1u);
    ExpectReturned(b.of(MIM_LONGDATA)[0], hb, {0xF0, 0x01, 0xF7}, 0);
}

TEST_F(ParserSysEx, BufferOver64KBIsFilledAcrossTheSegmentLine) {
    constexpr DWORD kLength = 70000;
    Client& a = addClient(0);
    FARPTR h = queueNew(a, kLength);
    FARPTR data = FarGetDword(h + MIDIHDR_lpData);

    Bytes message;
    message.push_back(0xF0);
    for (DWORD i = 1; i < kLength - 1; ++i) message.push_back((BYTE)((i * 7 + (i >> 9)) & 0x7F));
    message.push_back(0xF7);
    feed(message);

    auto got = a.of(MIM_LONGDATA);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].recorded, kLength);
    EXPECT_TRUE(got[0].data == message);
    EXPECT_TRUE(guardIntact(h));

    // The bytes past 64 KB are in the block's next selector, where the
    // segmented target puts them; offset 0x10000 - off is the line.
    WORD off = OFFSETOF(data);
    DWORD line = 0x10000u - off;
    ASSERT_LT(line, kLength);
    FARPTR second = MAKEFARPTR(SELECTOROF(data) + 8, 0);
    EXPECT_EQ(FarGetByte(second), message[line]);
    EXPECT_EQ(FarGetByte(second + 1), message[line + 1]);
    EXPECT_EQ(FarGetByte(MAKEFARPTR(SELECTOROF(data), 0xFFFF)), message[line - 1]);
}

TEST_F(ParserSysEx, LongMessageIntoBuffersOver64KB) {
    // The count runs past 0xFFFF within one buffer: two buffers of 70,000
    // take a 100,000-byte message, split at exactly 70,000.
    Client& a = addClient(0);
    FARPTR h1 = queueNew(a, 70000);
    FARPTR h2 = queueNew(a, 70000);
    Bytes message(100000);
    message[0] = 0xF0;
    for (size_t i = 1; i < message.size(); ++i) message[i] = (BYTE)(i % 0x7F);
    feed(message);
    feed({0xF7});
    auto got = a.of(MIM_LONGDATA);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].param1, h1);
    EXPECT_EQ(got[0].recorded, 70000u);
    EXPECT_TRUE(std::equal(got[0].data.begin(), got[0].data.end(), message.begin()));
    EXPECT_EQ(got[1].param1, h2);
    EXPECT_EQ(got[1].recorded, 30001u);
    EXPECT_EQ(got[1].data.back(), 0xF7);
    EXPECT_TRUE(std::equal(got[1].data.begin(), got[1].data.end() - 1, message.begin() + 70000));
}

}  // namespace
}  // namespace parser_test
