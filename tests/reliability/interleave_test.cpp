// Interleaving sweeps through the whole stack: an application's output
// call, and an interrupt at each check point of it in turn whose handler
// calls back into the output device, as an input callback does.  The three
// places where a nested call meets the one it interrupted are all swept:
// the request queue (outBusy), the clock count (pendingClocks) and the
// transmitter's ring (txBusy, reached when an interrupt starts a complete
// send while the interrupted call is sending its last clocks).  Every
// byte, request and clock must reach the synthesizer exactly once, in
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/state.h"
#include "link/link.h"
#include "platform/farmem.h"
#include "tests/reliability/fault_stack.h"

namespace {

using reliability::Bytes;
using Messages = std::vector<Bytes>;

const Bytes kNoteA = {0x90, 0x3C, 0x40};
const Bytes kNoteB = {0x91, 0x40, 0x50};
const Bytes kClock = {0xF8};

DWORD packed(const Bytes& b) {
    DWORD v = 0;
    for (std::size_t i = 0; i < b.size() && i < 3; i++) v |= (DWORD)b[i] << (8 * i);
    return v;
}

std::string describe(const Messages& ms) {
    std::string s;
    char b[4];
    for (const Bytes& m : ms) {
        s += "[";
        for (std::size_t i = 0; i < m.size() && i < 4; i++) {
            std::snprintf(b, sizeof b, "%02X", m[i]);
            s += (i ? " " : "") + std::string(b);
        }
        if (m.size() > 4) s += " ... " + std::to_string(m.size()) + " bytes";
        s += "] ";
    }
    return s;
}

std::string devhex(const Bytes& b) {
    std::string s;
    char t[4];
    for (std::uint8_t v : b) {
        std::snprintf(t, sizeof t, "%02X ", v);
        s += t;
    }
    return s;
}

class Interleave : public reliability::FaultStack {
protected:
    HMIDIOUT out = 0;
    // Made on the machine that start() builds: a callback's address is code
    // of that machine.
    std::unique_ptr<win31::RecordingCallback> callback;
    std::uint64_t interleavings = 0;

    void SetUp() override {
        start();
        callback = std::make_unique<win31::RecordingCallback>();
        ASSERT_EQ(midiOutOpen(&out, 0, callback->address(), 0, CALLBACK_FUNCTION), 0u);
        if (testutil::hostBuild()) {
            ASSERT_EQ(gState.linkSpeed, LINK_SPEED_115K2);
        }
    }
    void TearDown() override {
        RecordProperty("interleavings", std::to_string(interleavings));
        std::printf("[ figures  ] %s: %llu interleavings\n",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                    (unsigned long long)interleavings);
        callback.reset();
        reliability::FaultStack::TearDown();
    }

    // What the synthesizer made of everything since the last clear.
    Messages received() const {
        Messages ms;
        for (const sim::MidiEvent& e : synth->events()) ms.push_back(e.bytes);
        return ms;
    }
    DWORD send(const Bytes& m) { return midiOutShortMsg(out, packed(m)); }

    // One run: `scenario` with interrupt handlers injected at check points
    // `at` (counted from the start of the run, those with interrupts on);
    // a handler not reached within the scenario is let in right after it.
    // Returns, for each handler, whether it ran inside the scenario.
    std::vector<bool> run(const std::function<void()>& scenario,
                          const std::vector<std::uint64_t>& at,
                          const std::vector<std::function<void()>>& handlers) {
        synth->clearReceived();
        std::vector<bool> fired(at.size(), false), inside(at.size(), false);
        bool running = true;
        for (std::size_t i = 0; i < at.size(); i++)
            pc->machine().interruptAtCheckPoint(at[i], [&, i] {
                fired[i] = true;
                inside[i] = running;
                handlers[i]();
            });
        scenario();
        running = false;
        for (int k = 0; k < 1000000; k++) {
            bool all = true;
            for (bool f : fired) all = all && f;
            if (all) break;
            pc->machine().checkPoint();
        }
        drain();
        interleavings++;
        expectMachineRestored();
        return inside;
    }
};

// A note from the interrupt while the application sends a note, and a
// clock the same way: the interrupt's request always follows the
// application's, whatever point it preempts.
TEST_F(Interleave, OneRequestDuringAShortMessage) {
    struct Case {
        const char* name;
        Bytes nested;
    };
    for (const Case& c : {Case{"note", kNoteB}, Case{"clock", kClock}}) {
        SCOPED_TRACE(c.name);
        for (std::uint64_t n = 1;; n++) {
            SCOPED_TRACE("interrupt at check point " + std::to_string(n));
            auto inside = run([&] { ASSERT_EQ(send(kNoteA), 0u); }, {n},
                              {[&] { EXPECT_EQ(send(c.nested), 0u); }});
            ASSERT_EQ(received(), (Messages{kNoteA, c.nested})) << describe(received());
            if (!inside[0]) break;
        }
    }
}

// A clock at one check point and a note at a later one (or the same): the
// clock is counted and flushed after the application's note; a note that
// comes in while that flush is sending starts a send of its own, whose
// bytes the interrupted SendByte takes through the transmitter's ring.
// Every pair of points is swept.
TEST_F(Interleave, AClockAndANoteDuringAShortMessage) {
    KELMID_HOST_BUILD_ONLY(
        "what each interleaving must give depends on the output's busy flags in the state record");
    std::uint64_t ringUsed = 0, clockBehind = 0;
    for (std::uint64_t a = 1;; a++) {
        bool aInside = false;
        for (std::uint64_t b = a;; b++) {
            SCOPED_TRACE("clock at " + std::to_string(a) + ", note at " + std::to_string(b));
            bool ring = false, clockCounted = false;
            auto inside = run([&] { ASSERT_EQ(send(kNoteA), 0u); }, {a, b},
                              {[&] {
                                   clockCounted = gState.outBusy != 0;
                                   EXPECT_EQ(send(kClock), 0u);
                               },
                               [&] {
                                   ring = gState.txBusy != 0 && gState.outBusy == 0;
                                   EXPECT_EQ(send(kNoteB), 0u);
                               }});
            ringUsed += ring;
            // A counted clock goes out at the next flush of whichever call
            // sends next: right after the note in progress, or, when it was
            // counted just after that flush, after the note from the second
            // interrupt (queued, or sent by a call of its own that starts
            // before the last flush of the interrupted one).  Late by one
            // message at most, never lost or doubled.
            const Messages inOrder{kNoteA, kClock, kNoteB}, clockLast{kNoteA, kNoteB, kClock};
            if (clockCounted) {
                ASSERT_TRUE(received() == inOrder || received() == clockLast)
                    << describe(received());
                clockBehind += received() == clockLast;
            } else {
                ASSERT_EQ(received(), inOrder) << describe(received());
            }
            aInside = inside[0];
            if (!inside[1]) break;
        }
        if (!aInside) break;
    }
    EXPECT_GT(ringUsed, 0u) << "no interleaving reached the transmitter's ring";
    std::printf(
        "[ figures  ] %llu of them through the transmitter's ring, %llu with the clock behind the "
        "note\n",
        (unsigned long long)ringUsed, (unsigned long long)clockBehind);
}

// A long message whose MOM_DONE callback sends a second long message,
// with an interrupt at every check point sending a clock and a note: the
// first message goes out unbroken but for the clock at one of its flush
// points, the note and the second message follow in the order they were
// queued, both headers come back done, and the clock goes out once.
TEST_F(Interleave, AClockAndANoteAroundALongMessageAndItsMomDone) {
    KELMID_HOST_BUILD_ONLY(
        "what each interleaving must give depends on the output's busy flags in the state record");
    const Bytes first = reliability::sysexOf(100);
    const Bytes second = reliability::sysexOf(6, 9);
    const Bytes noteC = {0x93, 0x30, 0x31};
    win31::MidiBuffer one = win31::allocMidiBuffer(first);
    win31::MidiBuffer two = win31::allocMidiBuffer(second);
    ASSERT_EQ(midiOutPrepareHeader(out, one.header, MIDIHDR_SIZE), 0u);
    ASSERT_EQ(midiOutPrepareHeader(out, two.header, MIDIHDR_SIZE), 0u);
    win31::RecordingCallback& done = *callback;
    bool secondFromDone = false;
    done.onEvent = [&](const win31::CallbackEvent& e) {
        if (e.message == MOM_DONE && e.dwParam1 == one.header) {
            secondFromDone = true;
            EXPECT_EQ(midiOutLongMsg(out, two.header, MIDIHDR_SIZE), 0u);
        }
    };
    for (std::uint64_t n = 1;; n++) {
        SCOPED_TRACE("interrupt at check point " + std::to_string(n));
        done.events.clear();
        secondFromDone = false;
        // Back to prepared and not done, as an application reusing them.
        for (FARPTR h : {one.header, two.header}) FarSetDword(h + MIDIHDR_dwFlags, MHDR_PREPARED);
        std::size_t m0 = 0, clockCountedAt = 0;
        bool counted = false;
        auto inside = run(
            [&] {
                m0 = mark();
                ASSERT_EQ(midiOutLongMsg(out, one.header, MIDIHDR_SIZE), 0u);
            },
            {n}, {[&] {
                EXPECT_EQ(send(kClock), 0u);
                counted = gState.outBusy != 0;
                clockCountedAt = withoutClocks(fromPcSince(m0)).size();
                EXPECT_EQ(send(noteC), 0u);
            }});
        ASSERT_TRUE(secondFromDone);
        EXPECT_EQ(done.of(MOM_DONE).size(), 2u);
        EXPECT_TRUE(win31::headerFlags(one.header) & MHDR_DONE);
        EXPECT_TRUE(win31::headerFlags(two.header) & MHDR_DONE);

        const Bytes wire = fromPcSince(m0);
        ASSERT_EQ(clocksIn(wire), 1u) << devhex(wire);
        Bytes expectA = first, expectB = first;
        expectA.insert(expectA.end(), noteC.begin(), noteC.end());
        expectA.insert(expectA.end(), second.begin(), second.end());
        expectB.insert(expectB.end(), second.begin(), second.end());
        expectB.insert(expectB.end(), noteC.begin(), noteC.end());
        const Bytes rest = withoutClocks(wire);
        ASSERT_TRUE(rest == expectA || rest == expectB);
        // The note overtakes the second message only when it was queued
        // before MOM_DONE queued that one.
        if (rest == expectA) {
            EXPECT_LE(clockCountedAt, first.size());
        }
        // A clock counted while the first message was going out (the wire
        // lags the driver by the byte in THR and the one being shifted)
        // waits for its next flush point, no longer.
        const std::size_t clockAt = std::find(wire.begin(), wire.end(), 0xF8) - wire.begin();
        if (counted && clockCountedAt + 2 < first.size()) {
            ASSERT_LE(clockAt, first.size());
            EXPECT_EQ((first.size() - clockAt) % 64, 0u) << "clock after byte " << clockAt;
            EXPECT_LE(clockAt, clockCountedAt + 66);
        }
        if (!inside[0]) break;
    }
    win31::freeMidiBuffer(&one);
    win31::freeMidiBuffer(&two);
}

}  // namespace
