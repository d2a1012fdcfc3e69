// Faults on the line, at the synthesizer and at the port, through the whole
// stack: what applications see must stay sound (every byte either delivered
// or dropped as errored, every call returning, every header answered), and
// the driver must come back at the next open.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <random>

#include "core/state.h"
#include "platform/farmem.h"
#include "tests/reliability/input_oracle.h"
#include "tests/support/driver_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class Faults : public stack::DriverStack {
protected:
    // Bytes the synthesizer sent that crossed untouched by noise.
    Bytes cleanFromSynth() const {
        Bytes out;
        for (const auto& c : pc->line(1).history())
            if (c.fromSide == 1 && !c.hitByNoise) out.push_back(c.value);
        return out;
    }
    std::size_t hitFromSide(int side) const {
        std::size_t n = 0;
        for (const auto& c : pc->line(1).history()) n += c.fromSide == side && c.hitByNoise;
        return n;
    }
    // What the synthesizer plays to the PC: the streams of the table that
    // begin afresh, in an order drawn from `seed`, with now and then a dump
    // (which gives no short events).  The dumps are kept in `dumps`.
    static std::vector<const parser_test::ShortStream*> recording(
        std::uint32_t seed, std::size_t count, std::deque<parser_test::ShortStream>& dumps) {
        const std::vector<const parser_test::ShortStream*> table =
            reliability::StreamsThatBeginAfresh();
        std::mt19937 rng(seed);
        std::vector<const parser_test::ShortStream*> out;
        for (std::size_t i = 0; i < count; i++) {
            if (std::uniform_int_distribution<int>(0, 49)(rng) == 0) {
                std::size_t n = std::uniform_int_distribution<std::size_t>(1, 500)(rng);
                Bytes d{0xF0, 0x7D};
                for (std::size_t k = 0; k < n; k++) d.push_back((std::uint8_t)((k * 7) & 0x7F));
                d.push_back(0xF7);
                dumps.push_back({"a dump", d, {}});
                out.push_back(&dumps.back());
            } else {
                out.push_back(
                    table[std::uniform_int_distribution<std::size_t>(0, table.size() - 1)(rng)]);
            }
        }
        return out;
    }
    // Idles until everything the synthesizer queued has arrived.
    void drainSynth() { pc->machine().idleUntil(synth->sendIdleAt() + 5 * sim::kMillisecond); }
    void expectMachineRestored() {
        EXPECT_TRUE(pc->machine().interruptsEnabled());
        EXPECT_EQ(pc->machine().interruptDepth(), 0);
        EXPECT_EQ(pc->masterPic().isr(), 0);
        if (testutil::hostBuild()) {
            EXPECT_EQ(gState.outBusy, 0);
            EXPECT_EQ(gState.txBusy, 0);
            EXPECT_EQ(gState.txHead, gState.txTail);
            EXPECT_EQ(gState.reqHead, gState.reqTail);
        }
    }
};

// Framing errors and breaks at several rates while the synthesizer plays
// to the PC and the PC plays to it.  On input every character that noise
// hit is dropped and no other: each stream of the table whose characters
// all arrived gives exactly its events in its place, and what arrived of the
// others accounts for itself (tests/reliability/input_oracle.h).  On output
// the driver's bytes all go out in order and the synthesizer loses exactly
// the ones that were hit.  Nothing hangs.
TEST_F(Faults, NoiseOnTheLineDropsOnlyTheErroredCharacters) {
    struct Rate {
        std::uint32_t framingPpm, breakPpm;
    };
    const Rate rates[] = {{0, 0}, {1000, 0}, {10000, 1000}, {50000, 10000}, {200000, 50000}};
    std::uint64_t bytesChecked = 0, hitTotal = 0, intactTotal = 0, streamTotal = 0;
    for (const Rate& r : rates) {
        SCOPED_TRACE("framing " + std::to_string(r.framingPpm) + " ppm, breaks " +
                     std::to_string(r.breakPpm) + " ppm");
        config = stack::StackConfig();
        start();
        std::vector<parser_test::Short> got;
        win31::RecordingCallback in;
        in.onEvent = [&](const win31::CallbackEvent& e) {
            if (e.message == MIM_DATA || e.message == MIM_ERROR)
                got.push_back({e.message, e.dwParam1});
        };
        HMIDIIN hin = 0;
        HMIDIOUT hout = 0;
        ASSERT_EQ(midiInOpen(&hin, 0, in.address(), 0, CALLBACK_FUNCTION), 0u);
        ASSERT_EQ(midiOutOpen(&hout, 0, 0, 0, CALLBACK_NULL), 0u);
        advance(5 * sim::kMillisecond);
        const std::size_t linkChars = pc->line(1).history().size();
        synth->clearReceived();
        const std::uint64_t garbledAtLinkUp = synth->counters().garbled;
        const std::uint64_t erroredAtLinkUp = synth->counters().errored;
        sim::SerialLine::Noise noise;
        noise.framingErrorPpm = r.framingPpm;
        noise.breakPpm = r.breakPpm;
        noise.seed = 7 + r.framingPpm;
        pc->line(1).setNoise(noise);

        // Recording: streams of the table and dumps; playback meanwhile.
        std::deque<parser_test::ShortStream> dumps;
        const std::vector<const parser_test::ShortStream*> streams =
            recording(11 + r.framingPpm, 1500, dumps);
        Bytes input;
        for (const parser_test::ShortStream* s : streams)
            input.insert(input.end(), s->in.begin(), s->in.end());
        synth->sendAt(now(), input);
        Bytes played;
        for (int i = 0; i < 1500; i++) {
            DWORD msg =
                shortMessage((std::uint8_t)(0x80 | (i % 2) << 4), (std::uint8_t)(i & 0x7F), 0x40);
            ASSERT_EQ(midiOutShortMsg(hout, msg), 0u);
        }
        drainSynth();
        expectMachineRestored();
        // One stream more with the line quiet: it brings out whatever the
        // damaged streams before it left unfinished.
        pc->line(1).setNoise(sim::SerialLine::Noise());
        const parser_test::ShortStream& last = *reliability::StreamsThatBeginAfresh().front();
        synth->sendAt(now(), Bytes(last.in.begin(), last.in.end()));
        drainSynth();

        // Input: which characters of each stream arrived.
        const auto& h = pc->line(1).history();
        std::vector<const sim::SerialLine::Crossing*> fromSynth;
        for (std::size_t i = linkChars; i < h.size(); i++)
            if (h[i].fromSide == 1) fromSynth.push_back(&h[i]);
        ASSERT_EQ(fromSynth.size(), input.size() + last.in.size());
        std::vector<reliability::Piece> pieces;
        std::size_t next = 0, intact = 0;
        for (const parser_test::ShortStream* s : streams) {
            Bytes arrived;
            for (std::uint8_t b : s->in) {
                const sim::SerialLine::Crossing& c = *fromSynth[next++];
                if (c.hitByNoise) continue;
                ASSERT_EQ(c.value, b);
                arrived.push_back(b);
            }
            bytesChecked += arrived.size();
            if (arrived.size() == s->in.size()) {
                pieces.push_back(reliability::Piece::Known(*s));
                intact++;
            } else {
                pieces.push_back(reliability::Piece::Unknown(arrived));
            }
        }
        for (std::size_t i = next; i < fromSynth.size(); i++)
            ASSERT_FALSE(fromSynth[i]->hitByNoise);
        pieces.push_back(reliability::Piece::Known(last));
        ASSERT_EQ(reliability::CheckDelivered(pieces, got), "");
        if (r.framingPpm == 0) {
            EXPECT_EQ(intact, streams.size());
        }
        intactTotal += intact;
        streamTotal += streams.size();

        // Output: everything went onto the wire; the synthesizer counted
        // the hit characters as errored and took every other one.
        std::size_t fromPc = 0, hitPc = 0;
        for (std::size_t i = linkChars; i < h.size(); i++)
            if (h[i].fromSide == 0) {
                fromPc++;
                hitPc += h[i].hitByNoise;
            }
        EXPECT_EQ(fromPc, 1500u * 3);  // the status alternates: every message carries it
        EXPECT_EQ(synth->counters().errored - erroredAtLinkUp, hitPc);
        EXPECT_EQ(synth->counters().garbled, garbledAtLinkUp);
        if (r.framingPpm >= 10000) {
            EXPECT_GT(hitFromSide(1), 0u);
        }
        bytesChecked += fromPc;
        hitTotal += hitFromSide(0) + hitFromSide(1);

        ASSERT_EQ(midiInClose(hin), 0u);
        ASSERT_EQ(midiOutClose(hout), 0u);
        if (testutil::hostBuild()) {
            EXPECT_EQ(gState.portHeld, 0);
        }
        TearDown();
    }
    std::printf(
        "[ figures  ] noise: %llu characters checked, %llu hit and dropped; "
        "%llu of %llu streams arrived whole\n",
        (unsigned long long)bytesChecked, (unsigned long long)hitTotal,
        (unsigned long long)intactTotal, (unsigned long long)streamTotal);
}

}  // namespace
