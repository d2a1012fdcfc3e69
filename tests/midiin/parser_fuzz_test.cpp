// Seeded random byte streams with random buffer queues, checked against the
// invariants the applications rely on rather than against exact output:
// every buffer comes back at most once and only to the client that queued
// it, marked done and out of the queue, with nothing written past what it
// recorded; and every complete channel message and every real-time byte in
// the stream reaches every client exactly once, in order.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "parser_fixture.h"

namespace parser_test {
namespace {

// A stream together with what it must produce.  The generator keeps track
// of what the bytes already sent mean, so that junk (truncated messages,
// stray data bytes and F7s, system exclusive cut short) never turns a
// complete channel message into something else.
struct Stream {
    Bytes bytes;
    std::vector<DWORD> channelMessages;
    size_t realTimeBytes = 0;
};

class StreamMaker {
public:
    explicit StreamMaker(std::mt19937& rng) : rng_(rng) {}

    Stream Make() {
        Stream s;
        out_ = &s;
        runningStatus_ = 0;
        needStatus_ = false;
        int items = Pick(1, 40);
        for (int i = 0; i < items; ++i) Item();
        return s;
    }

private:
    std::mt19937& rng_;
    Stream* out_ = nullptr;
    BYTE runningStatus_ = 0;   // channel status a data byte would continue
    bool needStatus_ = false;  // a message was cut short: a status must follow

    int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    BYTE Data() { return (BYTE)Pick(0, 0x7F); }

    void Put(BYTE b) {
        // Real-time bytes may stand between any two bytes.
        if (Pick(0, 99) < 6) {
            static const BYTE kRealTime[] = {0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
            out_->bytes.push_back(kRealTime[Pick(0, 7)]);
            out_->realTimeBytes++;
        }
        out_->bytes.push_back(b);
    }

    void Item() {
        int kind = Pick(0, 99);
        if (kind < 45) {  // complete channel message
            BYTE status = (BYTE)Pick(0x80, 0xEF);
            if (!needStatus_ && runningStatus_ != 0 && Pick(0, 2) != 0) status = runningStatus_;
            int length = ChannelMessageLength[(status >> 4) & 7];
            if (status != runningStatus_ || needStatus_ || Pick(0, 3) == 0) Put(status);
            BYTE d1 = Data(), d2 = length == 3 ? Data() : 0;
            Put(d1);
            if (length == 3) Put(d2);
            out_->channelMessages.push_back(msg(status, d1, d2));
            runningStatus_ = status;
            needStatus_ = false;
        } else if (kind < 52) {  // channel message cut short
            BYTE status = (BYTE)Pick(0x80, 0xEF);
            int length = ChannelMessageLength[(status >> 4) & 7];
            Put(status);
            for (int i = Pick(0, length - 2); i > 0; --i) Put(Data());
            runningStatus_ = 0;
            needStatus_ = true;
        } else if (kind < 66) {  // system exclusive, closed, cut short, or restarted
            Put(0xF0);
            for (int i = Pick(0, 24); i > 0; --i) Put(Data());
            int end = Pick(0, 5);
            if (end == 0) {
                needStatus_ = true;
            } else if (end == 1) {
                Put(0xF0);
                for (int i = Pick(0, 5); i > 0; --i) Put(Data());
                Put(0xF7);
                needStatus_ = false;
            } else {
                Put(0xF7);
                needStatus_ = false;
            }
            runningStatus_ = 0;
        } else if (kind < 76) {  // system common, complete or not
            static const BYTE kCommon[] = {0xF1, 0xF2, 0xF3};
            BYTE status = kCommon[Pick(0, 2)];
            int length = SystemMessageLength[status - 0xF0];
            bool cut = Pick(0, 3) == 0;
            Put(status);
            for (int i = cut ? Pick(0, length - 2) : length - 1; i > 0; --i) Put(Data());
            runningStatus_ = 0;
            needStatus_ = cut;
        } else if (kind < 82) {  // tune request and the undefined ones
            static const BYTE kSingle[] = {0xF4, 0xF5, 0xF6};
            Put(kSingle[Pick(0, 2)]);
            runningStatus_ = 0;
            needStatus_ = false;
        } else if (kind < 86) {  // a stray F7
            Put(0xF7);
            runningStatus_ = 0;
            needStatus_ = false;
        } else if (kind < 92) {  // stray data bytes, where nothing continues them
            if (runningStatus_ == 0 && !needStatus_)
                for (int i = Pick(1, 3); i > 0; --i) Put(Data());
        } else {  // a byte that is later a status byte anyway: any junk status
            Put((BYTE)Pick(0x80, 0xEF));
            runningStatus_ = 0;
            needStatus_ = true;
        }
    }
};

using ParserFuzz = ParserBench;

TEST_F(ParserFuzz, RandomStreamsKeepTheInvariants) {
    std::mt19937 rng(20240611u);
    StreamMaker maker(rng);
    static const DWORD kLengths[] = {0, 1, 2, 3, 4, 5, 8, 13, 32, 200};
    constexpr int kStreams = 3000;

    for (int run = 0; run < kStreams; ++run) {
        SCOPED_TRACE("stream " + std::to_string(run));
        TearDown();
        SetUp();

        Stream s = maker.Make();
        int clientCount = std::uniform_int_distribution<int>(1, 3)(rng);

        // Per client: the headers queued to it and not yet handed back, and
        // every header it ever got back.
        std::vector<std::set<FARPTR>> queued(clientCount);
        std::vector<std::set<FARPTR>> returned(clientCount);
        std::map<FARPTR, DWORD> lengthOf;
        bool failed = false;

        auto queueOne = [&](int ci) {
            DWORD length = kLengths[std::uniform_int_distribution<int>(0, 9)(rng)];
            FARPTR h = queueNew(*clients[ci], length);
            lengthOf[h] = length;
            queued[ci].insert(h);
        };

        for (int ci = 0; ci < clientCount; ++ci) {
            Client& c = addClient(0);
            c.onEvent = [&, ci](const Event& e) {
                if (e.message != MIM_LONGDATA) return;
                FARPTR h = e.param1;
                if (queued[ci].erase(h) != 1) {
                    ADD_FAILURE() << "header " << std::hex << h << " handed back to client " << ci
                                  << " that did not have it queued";
                    failed = true;
                }
                returned[ci].insert(h);
                if (!(e.flags & MHDR_DONE) || (e.flags & MHDR_INQUEUE)) {
                    ADD_FAILURE() << "returned header flags " << std::hex << e.flags;
                    failed = true;
                }
                if (e.recorded > lengthOf[h]) {
                    ADD_FAILURE() << "recorded " << e.recorded << " of " << lengthOf[h];
                    failed = true;
                }
            };
            for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) queueOne(ci);
        }

        for (BYTE b : s.bytes) {
            // Now and then an application queues another buffer, at task time.
            if (std::uniform_int_distribution<int>(0, 99)(rng) < 4)
                queueOne(std::uniform_int_distribution<int>(0, clientCount - 1)(rng));
            feed({b});
            if (failed) break;
        }
        ASSERT_FALSE(failed);

        for (int ci = 0; ci < clientCount; ++ci) {
            const Client& c = *clients[ci];
            std::vector<DWORD> channel;
            size_t realTime = 0;
            for (const Event& e : c.events) {
                if (e.message != MIM_DATA) continue;
                BYTE status = (BYTE)e.param1;
                if (status >= 0x80 && status < 0xF0)
                    channel.push_back(e.param1);
                else if (status >= 0xF8)
                    realTime++;
            }
            ASSERT_EQ(channel, s.channelMessages) << "client " << ci;
            ASSERT_EQ(realTime, s.realTimeBytes) << "client " << ci;

            // Nothing was written beyond what a returned buffer recorded, nor
            // beyond the count of one still queued, nor past any length.
            for (FARPTR h : returned[ci]) {
                DWORD recorded = FarGetDword(h + MIDIHDR_dwBytesRecorded);
                FARPTR data = FarGetDword(h + MIDIHDR_lpData);
                for (DWORD i = recorded; i < lengthOf[h] + kGuard; ++i)
                    ASSERT_EQ(FarGetByte(HugeAdd(data, i)), kGuardByte) << "offset " << i;
            }
            for (FARPTR h : queued[ci]) {
                ASSERT_TRUE(guardIntact(h));
                ASSERT_TRUE(FarGetDword(h + MIDIHDR_dwFlags) & MHDR_INQUEUE);
                ASSERT_FALSE(FarGetDword(h + MIDIHDR_dwFlags) & MHDR_DONE);
            }
            // What is still queued is exactly the client's queue.
            std::set<FARPTR> inQueue;
            for (FARPTR h = FarGetDword(c.record + IC_headBuffer); h != 0;
                 h = FarGetDword(h + MIDIHDR_lpNext))
                ASSERT_TRUE(inQueue.insert(h).second) << "queue loops";
            ASSERT_EQ(inQueue, queued[ci]);
        }
    }
}

}  // namespace
}  // namespace parser_test
