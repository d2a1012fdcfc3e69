// Faults at the synthesizer's end: switched off in the middle of a long
// message and on again, answering after the driver has stopped waiting,
// acknowledging only the repeat of a command, acknowledging without
// switching.  Every call returns, every header comes back, and the test
// records what the driver ends with and what the user is shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "link/link.h"
#include "tests/reliability/fault_stack.h"
#include "ui/DIALOG.H"

namespace {

using reliability::Bytes;

class SynthFaults : public reliability::FaultStack {
protected:
    static std::string connectedText(WORD linkSpeed) {
        return std::string("\nConnected to external synth.\nLink speed is ") +
               LinkSpeedNames[linkSpeed] + " baud.";
    }
    static bool boxSays(const win31::Appearance& a, const std::string& text) {
        for (const auto& c : a.controls)
            if (c.id == IDC_STATUS_TEXT && c.text == text) return true;
        return false;
    }
};

// Switched off a third of the way into a 4000-byte dump at 115.2k and on
// again before it ends (it comes back at 38.4k): the PC sends the whole
// dump, the application gets MOM_DONE with MHDR_DONE, the synthesizer
// takes nothing while off and garbage afterwards, and the next open after
// every device has closed identifies it and negotiates again.
TEST_F(SynthFaults, SwitchedOffDuringALongMessageRecoversAtTheNextOpen) {
    start();
    win31::RecordingCallback cb;
    HMIDIOUT out = 0;
    ASSERT_EQ(midiOutOpen(&out, 0, cb.address(), 0, CALLBACK_FUNCTION), 0u);
    if (testutil::hostBuild()) {
        ASSERT_EQ(gState.linkSpeed, LINK_SPEED_115K2);
    }
    ASSERT_EQ(synth->rate(), LINK_SPEED_115K2);

    const Bytes dump = reliability::sysexOf(4000);
    win31::MidiBuffer buf = win31::allocMidiBuffer(dump);
    ASSERT_EQ(midiOutPrepareHeader(out, buf.header, MIDIHDR_SIZE), 0u);
    const sim::Time charTime = sim::charTime(115200);
    const sim::Time t0 = now();
    synth->powerOffAt(t0 + 1300 * charTime);
    synth->powerOnAt(t0 + 2600 * charTime);
    synth->clearReceived();
    const std::size_t m0 = mark();
    ASSERT_EQ(midiOutLongMsg(out, buf.header, MIDIHDR_SIZE), 0u);
    // Synchronous: the call returns when the last byte is in THR, behind
    // the one in the shift register.
    EXPECT_GE(now() - t0, (dump.size() - 2) * charTime);
    EXPECT_LT(now() - t0, (dump.size() + 2) * charTime);
    EXPECT_TRUE(win31::headerFlags(buf.header) & MHDR_DONE);
    ASSERT_EQ(cb.of(MOM_DONE).size(), 1u);
    EXPECT_EQ(cb.of(MOM_DONE)[0].dwParam1, buf.header);
    drain();
    EXPECT_EQ(fromPcSince(m0), dump);
    EXPECT_TRUE(synth->poweredOn());
    EXPECT_EQ(synth->rate(), LINK_SPEED_38K4);
    EXPECT_GT(synth->counters().whileOff, 1000u);
    EXPECT_GT(synth->counters().garbled, 1000u);
    EXPECT_TRUE(synth->sysexMessages().empty());
    expectMachineRestored();

    // Still open: notes now go out at 115.2k to a synthesizer at 38.4k.
    synth->clearReceived();
    ASSERT_EQ(midiOutShortMsg(out, shortMessage(0x90, 0x3C, 0x40)), 0u);
    drain();
    EXPECT_TRUE(synth->shortMessages().empty());

    // Close everything, open again: the link comes back.
    ASSERT_EQ(midiOutUnprepareHeader(out, buf.header, MIDIHDR_SIZE), 0u);
    win31::freeMidiBuffer(&buf);
    ASSERT_EQ(midiOutClose(out), 0u);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.portHeld, 0);
    }
    const std::uint64_t requestsBefore = synth->counters().identityRequests;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, 0), 0u);
    EXPECT_GT(synth->counters().identityRequests, requestsBefore);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.model, 2);
        EXPECT_EQ(gState.linkSpeed, LINK_SPEED_115K2);
    }
    EXPECT_EQ(synth->rate(), LINK_SPEED_115K2);
    expectNoteGetsThrough(out, 0x3E);
    win31::MidiBuffer again = win31::allocMidiBuffer(reliability::sysexOf(500, 3));
    ASSERT_EQ(midiOutPrepareHeader(out, again.header, MIDIHDR_SIZE), 0u);
    ASSERT_EQ(midiOutLongMsg(out, again.header, MIDIHDR_SIZE), 0u);
    drain();
    ASSERT_EQ(synth->sysexMessages().size(), 1u);
    EXPECT_EQ(synth->sysexMessages()[0], reliability::sysexOf(500, 3));
    win31::freeMidiBuffer(&again);
    ASSERT_EQ(midiOutClose(out), 0u);
}

// Synthesizers that break the exchange's timing or its rules, each with
// the boxes off and on.  The driver trusts the acknowledgement: when one
// comes late, for an earlier command, or from a synthesizer that then stays
// where it was, the driver can end up believing in a rate the synthesizer
// is not at; the table records where each end is left and whether a note
// gets through, so that any change in that shows.
TEST_F(SynthFaults, SynthesizersThatBreakTheExchange) {
    struct Case {
        const char* name;
        std::function<void(sim::SynthConfig&)> setUp;
        bool negotiated;  // OptimizeLinkSpeed's result: connected box or retry box
        WORD linkSpeed;   // where the driver believes the link is
        std::uint8_t synthRate;
        bool noteGetsThrough;
    };
    const Case cases[] = {
        // Every answer 10 ms too late: nothing counts, the link stays at
        // the opening rate, and that is right.
        {"answers after 60 ms", [](sim::SynthConfig& s) { s.replyDelay = 60 * sim::kMillisecond; },
         false, LINK_SPEED_38K4, LINK_SPEED_38K4, true},
        // Twice the driver's wait: the acknowledgement of 57.6k arrives
        // during the next attempt and is taken for it, but the synthesizer
        // has switched.
        {"answers after 100 ms",
         [](sim::SynthConfig& s) { s.replyDelay = 100 * sim::kMillisecond; }, true, LINK_SPEED_38K4,
         LINK_SPEED_57K6, false},
        // The first send of each command is lost but obeyed: the repeat at
        // the new rate is acknowledged, all the way up.
        {"acknowledges only the repeat, switching at the first",
         [](sim::SynthConfig& s) { s.acksOnlySecondSend = true; }, true, LINK_SPEED_115K2,
         LINK_SPEED_115K2, true},
        // The repeat at the new rate never reaches it: only the command for
        // the rate it is already at goes through.
        {"acknowledges only the repeat, switching only then",
         [](sim::SynthConfig& s) {
             s.acksOnlySecondSend = true;
             s.silentFirstSwitches = false;
         },
         true, LINK_SPEED_38K4, LINK_SPEED_38K4, true},
        // Acknowledges 57.6k and stays at 38.4k: the driver moves, the
        // climb to 115.2k then fails and the link is reported up at 57.6k.
        {"acknowledges but never switches", [](sim::SynthConfig& s) { s.neverSwitches = true; },
         true, LINK_SPEED_57K6, LINK_SPEED_38K4, false},
    };
    unsigned scenarios = 0;
    for (const Case& c : cases)
        for (bool warnings : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (warnings ? ", boxes on" : ", boxes off"));
            config = stack::StackConfig();
            config.systemIni = reliability::systemIniFor("13h", "300", warnings);
            c.setUp(config.synth);
            start();
            if (warnings) {
                if (c.negotiated)
                    win31::script(win31::op::waitForClose("STATUS"));
                else
                    win31::script(win31::op::click("STATUS", IDC_STATUS_RIGHT));  // "No"
            }
            HMIDIOUT out = 0;
            const sim::Time t0 = now();
            ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, 0), 0u);
            const sim::Time took = now() - t0;
            // One negotiation, never more than the fixed waits of a failed
            // one plus the characters; the connected box adds its 4 s.
            EXPECT_LT(took, (warnings && c.negotiated ? 4001 : 0) * sim::kMillisecond +
                                1500 * sim::kMillisecond);
            EXPECT_EQ(win31::pendingSteps(), 0u);

            if (testutil::hostBuild()) {
                EXPECT_EQ(gState.portHeld, 1);
                EXPECT_EQ(gState.model, 2);
                EXPECT_EQ(gState.linkSpeed, c.linkSpeed);
            }
            EXPECT_EQ(pc->uart(1)->divisor(), HostDivisor[c.linkSpeed]);
            EXPECT_EQ(synth->rate(), c.synthRate);
            const auto& shown = win31::appearances();
            if (!warnings) {
                EXPECT_TRUE(shown.empty());
            } else {
                ASSERT_EQ(shown.size(), 1u);
                EXPECT_EQ(shown[0].templateName, "STATUS");
                if (c.negotiated) {
                    EXPECT_TRUE(boxSays(shown[0], connectedText(c.linkSpeed)))
                        << win31::describe(shown[0]);
                    EXPECT_EQ(shown[0].result, 1);
                } else {
                    EXPECT_TRUE(boxSays(shown[0],
                                        "The external synth was not successfully\nlocated.  Please "
                                        "check your connections.\n\nWould you like to retry "
                                        "connection?"))
                        << win31::describe(shown[0]);
                    EXPECT_EQ(shown[0].result, IDNO);
                }
            }

            synth->clearReceived();
            ASSERT_EQ(midiOutShortMsg(out, shortMessage(0x90, 0x3C, 0x40)), 0u);
            drain();
            EXPECT_EQ(synth->shortMessages().size() == 1, c.noteGetsThrough);
            expectMachineRestored();
            ASSERT_EQ(midiOutClose(out), 0u);
            if (testutil::hostBuild()) {
                EXPECT_EQ(gState.portHeld, 0);
            }
            scenarios++;
            TearDown();
        }
    std::printf("[ figures  ] synthesizer faults: %u negotiations with a faulty synthesizer\n",
                scenarios);
}

// The remedy the user has for a synthesizer that acknowledges rates it
// cannot take: the speed limit at 38.4k, where no switch is needed.
TEST_F(SynthFaults, ALimitOf38kWorksAroundASynthesizerThatNeverSwitches) {
    config.systemIni = reliability::systemIniFor("12h", "300", false);
    config.synth.neverSwitches = true;
    start();
    HMIDIOUT out = 0;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, 0), 0u);
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.linkSpeed, LINK_SPEED_38K4);
    }
    EXPECT_EQ(synth->rate(), LINK_SPEED_38K4);
    expectNoteGetsThrough(out, 0x40);
    ASSERT_EQ(midiOutClose(out), 0u);
}

}  // namespace
