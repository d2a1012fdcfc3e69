// The input parser, driven as the receive interrupt drives it: bytes in,
// notifications out, with the clock under the test's control.
#include <gtest/gtest.h>

#include <string>

#include "link/link.h"
#include "parser_fixture.h"
#include "short_streams.h"
#include "win31/mmsystem/mmsystem.h"
#include "x86/modules.h"

namespace parser_test {
namespace {

std::vector<Short> Shorts(const Client& c) {
    std::vector<Short> out;
    for (const Event& e : c.events)
        if (e.message == MIM_DATA || e.message == MIM_ERROR) out.push_back({e.message, e.param1});
    return out;
}

using ParserShort = ParserBench;

TEST_F(ParserShort, ShortMessagesRunningStatusAndErrors) {
    for (const ShortStream& c : kShortStreams) {
        SCOPED_TRACE(c.what);
        x86::restoreDriverStatics();
        gState.inputClients = 0;
        clients.clear();
        Client& a = addClient(0);
        feed(c.in);
        EXPECT_EQ(Shorts(a), c.out);
    }
}

// What stringing the streams together (tests/reliability/input_oracle.h)
// rests on: a stream that begins afresh gives its own events after whatever
// came before, that having given no more than the error for what it left
// unfinished; and no stream leaves anything pending, so a tune request after
// it gives MIM_DATA F6 alone.
TEST_F(ParserShort, StreamsGiveTheirEventsWhateverCameBefore) {
    struct Before {
        const char* what;
        Bytes in;
        std::vector<Short> out;  // with the first byte of the stream after it
    };
    const Before befores[] = {
        {"nothing", {}, {}},
        {"a note begun", {0x90, 0x3C}, {{E, msg(0x90, 0x3C)}}},
        {"a bare channel status", {0xC0}, {{E, msg(0xC0)}}},
        {"running status in force", {0xB0, 0x07, 0x64}, {{D, msg(0xB0, 0x07, 0x64)}}},
        {"song position begun", {0xF2, 0x01}, {{E, msg(0xF2, 0x01)}}},
        {"system exclusive under way", {0xF0, 0x01, 0x02}, {}},
    };
    for (const ShortStream& c : kShortStreams) {
        SCOPED_TRACE(c.what);
        for (const Before& b : befores) {
            if (!b.in.empty() && !BeginsAfresh(c)) continue;
            SCOPED_TRACE(std::string("after ") + b.what);
            x86::restoreDriverStatics();
            gState.inputClients = 0;
            clients.clear();
            Client& a = addClient(0);
            feed(b.in);
            feed(c.in);
            feed({0xF6});
            std::vector<Short> want = b.out;
            want.insert(want.end(), c.out.begin(), c.out.end());
            want.push_back({D, 0xF6});
            EXPECT_EQ(Shorts(a), want);
        }
    }
}

TEST_F(ParserShort, EveryClientGetsEveryEventWithItsOwnHandleAndInstance) {
    Client& a = addClient(0);
    Client& b = addClient(0);
    Client& silent = addClient(0, /*withCallback=*/false);
    feed({0x90, 0x3C, 0x40, 0xF8, 0x12});
    ASSERT_EQ(Shorts(a), Shorts(b));
    ASSERT_EQ(Shorts(a).size(), 2u);
    for (const Client* c : {&a, &b}) {
        for (const Event& e : c->events) {
            EXPECT_EQ(e.hMidi, c->hMidi);
            EXPECT_EQ(e.instance, c->instance);
        }
    }
    EXPECT_TRUE(silent.events.empty());
    // Asked not to switch stacks, with the client's callback type.
    for (const win31::DriverCallbackCall& call : win31::driverCallbackCalls()) {
        EXPECT_EQ(call.flags, DCB_FUNCTION | DCB_NOSWITCH);
        EXPECT_FALSE(call.interruptsWereEnabled);
    }
}

TEST_F(ParserShort, TimestampsFollowTheirRules) {
    // One client opened at 100 and never started, one started at 250: each
    // counts from its own start time.
    at(300);
    Client& a = addClient(100);
    Client& b = addClient(250);

    at(1000);
    feed({0x90});
    at(1010);
    feed({0x3C});  // a channel message is stamped with its first data byte
    at(1020);
    feed({0x40});
    at(1030);
    feed({0x3E});  // running status: stamped again at the first data byte
    at(1035);
    feed({0xF8});  // real-time: its own arrival
    at(1040);
    feed({0x41});
    at(1100);
    feed({0xF2});  // system common keeps its status byte's time
    at(1110);
    feed({0x01, 0x02});
    at(1200);
    feed({0x22});  // stray data: time of the last message start
    at(1300);
    feed({0xC0, 0x01});
    at(1310);
    feed({0xF6});  // a status byte is stamped on arrival
    at(1400);
    feed({0x90, 0x10});
    at(1450);
    feed({0x80});  // the error for the unfinished one carries its start

    const DWORD want[] = {1010, 1035, 1030, 1100, 1100, 1300, 1310, 1400};
    ASSERT_EQ(a.events.size(), std::size(want));
    ASSERT_EQ(b.events.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.events[i].param2, want[i] - 100);
        EXPECT_EQ(b.events[i].param2, want[i] - 250);
    }
    EXPECT_EQ(a.events[7].message, MIM_ERROR);
    EXPECT_EQ(a.events[7].param1, msg(0x90, 0x10));
}

TEST_F(ParserShort, TimestampsAcrossTheClockWrap) {
    win31::setTimeStart(0xFFFFFFF0u);
    at(0xFFFFFFF5u);
    Client& a = addClient(0xFFFFFFF5u);
    at(0x00000010u);
    feed({0x90, 0x3C, 0x40, 0xFC});
    ASSERT_EQ(a.events.size(), 2u);
    EXPECT_EQ(a.events[0].param2, 0x1Bu);
    EXPECT_EQ(a.events[1].param2, 0x1Bu);
}

// Each client counts from its own start.  What began before a client's
// start (by the usual stamp) is dated, for that client alone, at the arrival
// of the byte that completes or reports it; a client started earlier keeps
// the usual stamp.  Also across the clock's wrap.
TEST_F(ParserShort, NothingIsStampedBeforeTheClientsStart) {
    struct Case {
        const char* what;
        Bytes early;  // fed at 1000
        Bytes late;   // fed at 1100 (client b started at 1050)
        UINT message;
        DWORD param1;
    };
    const Case cases[] = {
        {"stray data byte after a system common message", {0xF1, 0x05}, {0x06}, MIM_ERROR, 0x06},
        {"incomplete message", {0x90, 0x3C}, {0x80}, MIM_ERROR, msg(0x90, 0x3C)},
        {"song position begun before the start",
         {0xF2, 0x01},
         {0x02},
         MIM_DATA,
         msg(0xF2, 0x01, 0x02)},
    };
    for (DWORD base : {0u, 0xFFFFFF00u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(base);
            TearDown();
            SetUp();
            win31::setTimeStart(base + 900);
            Client& a = addClient(base + 900);
            at(base + 1000);
            feed(c.early);
            at(base + 1050);
            Client& b = addClient(base + 1050);
            at(base + 1100);
            feed(c.late);
            ASSERT_FALSE(a.events.empty());
            ASSERT_EQ(b.events.size(), 1u);
            EXPECT_EQ(b.events[0].message, c.message);
            EXPECT_EQ(b.events[0].param1, c.param1);
            EXPECT_EQ(b.events[0].param2, 50u) << "the arrival, counted from b's start";
            EXPECT_EQ(a.events.back().message, c.message);
            EXPECT_EQ(a.events.back().param2, 100u) << "a keeps the usual stamp";
        }
    }
}

// A client open for longer than 2^31 ms (about 25 days) still gets its true
// times: a long time since the start is not taken for a time before it.
TEST_F(ParserShort, AClientOpenForWeeksKeepsItsTimes) {
    const DWORD open = 1000;
    const DWORD weeks = 0x90000000u;  // about 28 days
    win31::setTimeStart(open);
    Client& a = addClient(open);
    at(open + weeks);
    feed({0xF6});
    at(open + weeks + 10);
    feed({0x11, 0xF1});  // a stray data byte, then an F1 left unfinished
    at(open + weeks + 20);
    feed({0x90});
    ASSERT_EQ(a.events.size(), 3u);
    EXPECT_EQ(a.events[0].message, MIM_DATA);
    EXPECT_EQ(a.events[0].param2, weeks);
    EXPECT_EQ(a.events[1].message, MIM_ERROR);
    EXPECT_EQ(a.events[1].param2, weeks) << "dated by the last message start, as usual";
    EXPECT_EQ(a.events[2].message, MIM_ERROR);
    EXPECT_EQ(a.events[2].param1, 0xF1u);
    EXPECT_EQ(a.events[2].param2, weeks + 10);
}

TEST_F(ParserShort, LinkBusyFreezesTheParseButNotTheMatcher) {
    Client& a = addClient(0);
    queueNew(a, 64);
    feed({0x90, 0x3C});
    gState.linkBusy = 1;
    feed({0xF0, MAKER_ID1, MAKER_ID2, MAKER_ID3, SYNTH_FAMILY, 0x17, 0xF7, 0xF8, 0x40});
    EXPECT_TRUE(a.events.empty());
    EXPECT_EQ(gState.replyAck, 1);
    EXPECT_EQ(gState.parse.held, 2);
    EXPECT_EQ(gState.parse.inSysex, 0);
    gState.linkBusy = 0;
    // The half-received note is completed by the next data byte.
    feed({0x41});
    EXPECT_EQ(Shorts(a), (std::vector<Short>{{D, msg(0x90, 0x3C, 0x41)}}));
}

TEST_F(ParserShort, NoClientsStillParses) {
    feed({0x90, 0x3C});
    EXPECT_EQ(gState.parse.held, 2);
    Client& a = addClient(0);
    feed({0x40, 0x3E, 0x40});
    EXPECT_EQ(Shorts(a),
              (std::vector<Short>{{D, msg(0x90, 0x3C, 0x40)}, {D, msg(0x90, 0x3E, 0x40)}}));
}

TEST_F(ParserShort, TheMatcherSeesEachByteBeforeTheClients) {
    // The reply's closing F7 both completes the reply and returns the
    // client's buffer; by the time the client hears of it, the model is in.
    Client& a = addClient(0);
    queueNew(a, 64);
    BYTE modelAtCallback = 0xFF;
    a.onEvent = [&](const Event& e) {
        if (e.message == MIM_LONGDATA) modelAtCallback = gState.model;
    };
    feed({0xF0, 0x7E, 0x7F, 0x06, 0x02, MAKER_ID1, MAKER_ID2, MAKER_ID3, SYNTH_FAMILY, 0x00, 0x05,
          0x00, 0x01, 0x00, 0x00, 0x00, 0xF7});
    EXPECT_EQ(gState.model, 2);
    EXPECT_EQ(modelAtCallback, 2);
    ASSERT_EQ(a.of(MIM_LONGDATA).size(), 1u);
    EXPECT_EQ(a.of(MIM_LONGDATA)[0].recorded, 17u);
}

}  // namespace
}  // namespace parser_test
