// An interrupt storm: the synthesizer sends timing clocks and active
// sensing back to back at line speed while an application plays a long
// message, and the input callback answers every clock with a clock of its
// own through midiOutShortMsg, from inside the receive interrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/reliability/fault_stack.h"

namespace {

using reliability::Bytes;

class Storm : public reliability::FaultStack {};

// Every received real-time byte reaches the input client in order; the
// long message goes out whole and unbroken except by clocks; each answered
// clock goes out exactly once, and those counted during the long message
// only at its flush points (when a multiple of 64 bytes is left to send).
// With persistence 300 the handler never returns while the storm lasts
// (each byte comes before 300 polls are up), so the long message stands
// still and the clocks pile up; with persistence 0 the two interleave.
TEST_F(Storm, RealTimeStormDuringALongMessageLosesNothing) {
    struct Case {
        const char* limit;
        const char* pers;
    };
    const Case cases[] = {{"13h", "300"}, {"13h", "0"}, {"12h", "300"}, {"12h", "0"}};
    std::uint64_t bytesChecked = 0, eventsChecked = 0, countedMost = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("limit ") + c.limit + ", persistence " + c.pers);
        config = stack::StackConfig();
        config.systemIni = reliability::systemIniFor(c.limit, c.pers, false);
        start();

        HMIDIOUT out = 0;
        win31::RecordingCallback in, done;
        std::vector<DWORD> received;
        std::uint64_t counted = 0;
        in.onEvent = [&](const win31::CallbackEvent& e) {
            if (e.message != MIM_DATA && e.message != MIM_ERROR) return;
            received.push_back(e.message == MIM_DATA ? e.dwParam1 : 0xFFFFFFFFu);
            if (e.dwParam1 == 0xF8) {
                EXPECT_EQ(midiOutShortMsg(out, 0xF8), 0u);
                if (testutil::hostBuild())
                    counted = std::max<std::uint64_t>(counted, gState.pendingClocks);
            }
        };
        HMIDIIN hin = 0;
        ASSERT_EQ(midiInOpen(&hin, 0, in.address(), 0, CALLBACK_FUNCTION), 0u);
        ASSERT_EQ(midiOutOpen(&out, 0, done.address(), 0, CALLBACK_FUNCTION), 0u);
        ASSERT_EQ(midiInStart(hin), 0u);
        advance(2 * sim::kMillisecond);

        Bytes storm;
        for (int i = 0; i < 3000; i++) storm.push_back(i % 4 == 3 ? 0xFE : 0xF8);
        const std::size_t stormClocks = reliability::FaultStack::clocksIn(storm);
        const Bytes dump = reliability::sysexOf(2000);
        win31::MidiBuffer buf = win31::allocMidiBuffer(dump);
        ASSERT_EQ(midiOutPrepareHeader(out, buf.header, MIDIHDR_SIZE), 0u);

        const std::size_t m0 = mark();
        synth->clearReceived();
        // The storm starts just after the dump does, and outlasts it at 38.4k.
        synth->sendAt(now() + 50 * sim::kMicrosecond, storm);
        ASSERT_EQ(midiOutLongMsg(out, buf.header, MIDIHDR_SIZE), 0u);
        EXPECT_TRUE(win31::headerFlags(buf.header) & MHDR_DONE);
        EXPECT_EQ(done.of(MOM_DONE).size(), 1u);
        drain();
        expectMachineRestored();

        // Input: exactly the storm, in order.
        ASSERT_EQ(received.size(), storm.size());
        for (std::size_t i = 0; i < storm.size(); i++) ASSERT_EQ(received[i], storm[i]) << i;

        // Output: the dump whole, one clock per clock received.
        const Bytes wire = fromPcSince(m0);
        EXPECT_EQ(withoutClocks(wire), dump);
        EXPECT_EQ(clocksIn(wire), stormClocks);
        // Within the dump, clocks only at its flush points.
        std::size_t dumpSent = 0;
        for (std::uint8_t b : wire) {
            if (b != 0xF8) {
                dumpSent++;
                continue;
            }
            if (dumpSent == 0 || dumpSent >= dump.size()) continue;  // sent directly, outside it
            ASSERT_EQ((dump.size() - dumpSent) % 64, 0u) << "a clock after dump byte " << dumpSent;
        }
        if (testutil::hostBuild()) {
            EXPECT_GT(counted, 0u) << "no clock was ever counted: the storm missed the dump";
        }
        countedMost = std::max(countedMost, counted);

        // The synthesizer got the dump and every clock.
        ASSERT_EQ(synth->sysexMessages().size(), 1u);
        EXPECT_EQ(synth->sysexMessages()[0], dump);
        std::size_t synthClocks = 0;
        for (std::uint32_t m : synth->shortMessages(true)) synthClocks += m == 0xF8;
        EXPECT_EQ(synthClocks, stormClocks);

        bytesChecked += storm.size() + wire.size();
        eventsChecked += received.size() + 1;
        ASSERT_EQ(midiInClose(hin), 0u);
        ASSERT_EQ(midiOutClose(out), 0u);
        win31::freeMidiBuffer(&buf);
        TearDown();
    }
    std::printf(
        "[ figures  ] storm: %llu bytes and %llu events checked, up to %llu clocks counted at "
        "once\n",
        (unsigned long long)bytesChecked, (unsigned long long)eventsChecked,
        (unsigned long long)countedMost);
}

}  // namespace
