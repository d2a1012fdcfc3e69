// Faults on the line, at the synthesizer and at the port, through the whole
// stack: what applications see must stay sound (every byte either delivered
// or dropped as errored, every call returning, every header answered), and
// the driver must come back at the next open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "core/state.h"
#include "platform/farmem.h"
#include "tests/reliability/input_model.h"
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
    static Bytes notes(int count) {
        Bytes b;
        for (int i = 0; i < count; i++) {
            b.push_back(0x90);
            b.push_back((std::uint8_t)(0x30 + i % 40));
            b.push_back((std::uint8_t)(1 + i % 100));
        }
        return b;
    }
    static Bytes sysex(std::size_t dataBytes) {
        Bytes d{0xF0, 0x7D};
        for (std::size_t i = 0; i < dataBytes; i++) d.push_back((std::uint8_t)((i * 7) & 0x7F));
        d.push_back(0xF7);
        return d;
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
// to the PC and the PC plays to it: on input every character that noise
// hit is dropped and every other one parsed as if the hit ones had never
// been sent; on output the driver's bytes all go out in order and the
// synthesizer loses exactly the ones that were hit.  Nothing hangs.
TEST_F(Faults, NoiseOnTheLineDropsOnlyTheErroredCharacters) {
    struct Rate {
        std::uint32_t framingPpm, breakPpm;
    };
    const Rate rates[] = {{0, 0}, {1000, 0}, {10000, 1000}, {50000, 10000}, {200000, 50000}};
    std::uint64_t bytesChecked = 0, hitTotal = 0;
    for (const Rate& r : rates) {
        SCOPED_TRACE("framing " + std::to_string(r.framingPpm) + " ppm, breaks " +
                     std::to_string(r.breakPpm) + " ppm");
        config = stack::StackConfig();
        start();
        std::vector<std::pair<UINT, DWORD>> got;
        win31::RecordingCallback in;
        in.onEvent = [&](const win31::CallbackEvent& e) {
            if (e.message == MIM_DATA || e.message == MIM_ERROR)
                got.emplace_back(e.message, e.dwParam1);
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

        // Recording: 2000 notes and a dump; playback meanwhile.
        Bytes input = notes(2000);
        Bytes dump = sysex(500);
        input.insert(input.end(), dump.begin(), dump.end());
        synth->sendAt(now(), input);
        Bytes played;
        for (int i = 0; i < 1500; i++) {
            DWORD msg =
                shortMessage((std::uint8_t)(0x80 | (i % 2) << 4), (std::uint8_t)(i & 0x7F), 0x40);
            ASSERT_EQ(midiOutShortMsg(hout, msg), 0u);
        }
        drainSynth();
        expectMachineRestored();

        // Input: exactly what the parser makes of the clean characters.
        Bytes clean;
        const auto& h = pc->line(1).history();
        for (std::size_t i = linkChars; i < h.size(); i++)
            if (h[i].fromSide == 1 && !h[i].hitByNoise) clean.push_back(h[i].value);
        reliability::ModelParser model;
        // The parser starts where the link exchange left it: idle.
        for (std::uint8_t b : clean) model.feed(b);
        for (std::size_t i = 0; i < std::min(got.size(), model.out.size()); i++) {
            ASSERT_EQ(got[i].first, model.out[i].message) << i;
            ASSERT_EQ(got[i].second, model.out[i].param1) << i;
        }
        ASSERT_EQ(got.size(), model.out.size());
        if (r.framingPpm == 0) {
            EXPECT_EQ(clean, input);
        }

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
        bytesChecked += clean.size() + fromPc;
        hitTotal += hitFromSide(0) + hitFromSide(1);

        ASSERT_EQ(midiInClose(hin), 0u);
        ASSERT_EQ(midiOutClose(hout), 0u);
        if (testutil::hostBuild()) {
            EXPECT_EQ(gState.portHeld, 0);
        }
        TearDown();
    }
    std::printf("[ figures  ] noise: %llu characters checked, %llu hit and dropped\n",
                (unsigned long long)bytesChecked, (unsigned long long)hitTotal);
}

}  // namespace
