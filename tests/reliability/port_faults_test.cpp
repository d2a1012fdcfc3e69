// Faults at the PC's end of the cable: no UART where the settings say, a
// port that another virtual machine holds, and a UART that never drains,
// each way.  Applications' calls must still return, long messages must
// still be answered, and where the driver waits without a limit by design
// the simulation must stop with a clear fault instead of hanging.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/state.h"
#include "link/link.h"
#include "tests/reliability/fault_stack.h"

namespace {

using reliability::Bytes;

class PortFaults : public reliability::FaultStack {
protected:
    // UART register reads and writes at COM1's base during fn.
    struct Accesses {
        unsigned lsrReads = 0, rbrReads = 0, writes = 0;
    };
    template <typename Fn>
    Accesses uartAccessesDuring(Fn fn) {
        sim::Machine& m = pc->machine();
        m.setTracing(true);
        m.clearTrace();
        fn();
        Accesses a;
        for (const sim::PortAccess& p : m.trace()) {
            if (p.port < 0x3F8 || p.port > 0x3FF) continue;
            if (p.write) {
                a.writes++;
            } else if (p.port == 0x3F8 + sim::uart::LSR) {
                a.lsrReads++;
            } else if (p.port == 0x3F8 + sim::uart::RBR) {
                a.rbrReads++;
            }
        }
        m.setTracing(false);
        return a;
    }
    // A long message and a short one through an output whose open could
    // not bring the port up: both calls succeed, the header comes back done
    // with MOM_DONE, and nothing reaches the line.
    void expectOutputDiscards(HMIDIOUT out, win31::RecordingCallback& cb) {
        const std::size_t m0 = mark();
        EXPECT_EQ(midiOutShortMsg(out, shortMessage(0x90, 0x3C, 0x40)), 0u);
        win31::MidiBuffer buf = win31::allocMidiBuffer(reliability::sysexOf(300));
        ASSERT_EQ(midiOutPrepareHeader(out, buf.header, MIDIHDR_SIZE), 0u);
        ASSERT_EQ(midiOutLongMsg(out, buf.header, MIDIHDR_SIZE), 0u);
        EXPECT_TRUE(win31::headerFlags(buf.header) & MHDR_DONE);
        const auto done = cb.of(MOM_DONE);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].dwParam1, buf.header);
        EXPECT_EQ(midiOutUnprepareHeader(out, buf.header, MIDIHDR_SIZE), 0u);
        win31::freeMidiBuffer(&buf);
        advance(5 * sim::kMillisecond);
        EXPECT_TRUE(fromPcSince(m0).empty());
        expectMachineRestored();
    }
};

// No UART at the configured base (the BIOS lists 3F8h, nothing answers
// there, every read gives FFh), and a fitted UART whose receiver is jammed
// with data ready: the open's 64 receiver reads all find a byte, the open
// fails and undoes what it did (PIC masks as found, IRQ 4 masked, the
// vector untouched), the application's open succeeds all the same, with
// no box even when boxes are on, and output is discarded but answered.
TEST_F(PortFaults, AReceiverThatNeverEmptiesFailsTheOpenCleanly) {
    struct Case {
        const char* name;
        bool absent;
        bool warnings;
    };
    const Case cases[] = {
        {"no UART, boxes off", true, false},
        {"no UART, boxes on", true, true},
        {"receiver stuck, boxes off", false, false},
        {"receiver stuck, boxes on", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config = stack::StackConfig();
        config.systemIni = reliability::systemIniFor("13h", "300", c.warnings);
        if (c.absent) {
            config.pc.com[0].type = sim::UartType::None;
            config.pc.biosListsFittedPorts = false;
            config.pc.biosComBase[0] = 0x3F8;
            config.pc.biosComBase[1] = 0x2F8;
            config.synthCom = 0;
        }
        start();
        if (!c.absent) pc->uart(1)->setReceiverStuck(true);
        const std::uint8_t imrBefore = pc->masterPic().imr();
        const std::uint32_t vectorBefore = pc->machine().vector(sim::irqVector(4));

        win31::RecordingCallback cb;
        HMIDIOUT out = 0;
        const sim::Time t0 = now();
        Accesses a = uartAccessesDuring(
            [&] { ASSERT_EQ(midiOutOpen(&out, 0, cb.address(), 0, CALLBACK_FUNCTION), 0u); });
        // The open gave up at once: no negotiation was attempted.
        EXPECT_LT(now() - t0, 5 * sim::kMillisecond);
        EXPECT_EQ(a.lsrReads, 64u);
        EXPECT_EQ(a.rbrReads, 64u);
        if (testutil::hostBuild()) {
            EXPECT_EQ(gState.portHeld, 0);
            EXPECT_EQ(gState.uartOpen, 0);
        }
        EXPECT_EQ(pc->masterPic().imr(), imrBefore);
        EXPECT_TRUE(pc->masterPic().imr() & (1u << 4));
        EXPECT_EQ(pc->machine().vector(sim::irqVector(4)), vectorBefore);
        if (!c.absent) {
            EXPECT_EQ(pc->uart(1)->mcr(), 0);
            EXPECT_EQ(pc->uart(1)->ier(), 0);
        }
        EXPECT_TRUE(win31::appearances().empty());
        ASSERT_EQ(cb.of(MOM_OPEN).size(), 1u);

        expectOutputDiscards(out, cb);
        // The input device opens and starts too; nothing comes in.
        win31::RecordingCallback in;
        HMIDIIN hin = 0;
        ASSERT_EQ(midiInOpen(&hin, 0, in.address(), 0, CALLBACK_FUNCTION), 0u);
        ASSERT_EQ(midiInStart(hin), 0u);
        advance(20 * sim::kMillisecond);
        EXPECT_TRUE(in.of(MIM_DATA).empty());
        EXPECT_EQ(midiInClose(hin), 0u);
        EXPECT_EQ(midiOutClose(out), 0u);
        ASSERT_EQ(cb.of(MOM_CLOSE).size(), 1u);
        EXPECT_EQ(pc->machine().vector(sim::irqVector(4)), vectorBefore);

        // A jammed chip that comes free: the next open finds the
        // synthesizer and the link works.
        if (!c.absent) {
            pc->uart(1)->setReceiverStuck(false);
            if (c.warnings) win31::script(win31::op::waitForClose("STATUS"));
            ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, 0), 0u);
            if (testutil::hostBuild()) {
                EXPECT_EQ(gState.portHeld, 1);
                EXPECT_EQ(gState.model, 2);
                EXPECT_EQ(gState.linkSpeed, LINK_SPEED_115K2);
            }
            expectNoteGetsThrough(out, 0x41);
            EXPECT_EQ(midiOutClose(out), 0u);
        }
        TearDown();
    }
}

// Another virtual machine holds COM1: the VCD refuses the acquire.  The
// driver does not look at the outcome, so it programs the UART anyway and
// the link comes up; it still gives the port back at the close.
TEST_F(PortFaults, APortTheVcdRefusesIsUsedAnyway) {
    config.pc.vcdRefusesAcquire = true;
    start();
    const std::size_t callsAtBoot = pc->vcdCalls().size();
    HMIDIOUT out = 0;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, 0), 0u);
    EXPECT_GE(pc->vcdRefusals(), 1u);
    EXPECT_FALSE(pc->vcdPortAcquired(0));
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.portHeld, 1);
        EXPECT_EQ(gState.linkSpeed, LINK_SPEED_115K2);
    }
    expectNoteGetsThrough(out, 0x3C);
    ASSERT_EQ(midiOutClose(out), 0u);
    const auto& calls = pc->vcdCalls();
    ASSERT_EQ(calls.size(), callsAtBoot + 2);
    EXPECT_EQ(calls[callsAtBoot].dx, 4);  // acquire COM1 (refused)
    EXPECT_EQ(calls[callsAtBoot].cx, 0);
    EXPECT_EQ(calls[callsAtBoot + 1].dx, 5);  // free COM1
    if (testutil::hostBuild()) {
        EXPECT_EQ(gState.portHeld, 0);
    }
    EXPECT_EQ(pc->uart(1)->mcr(), 0);
}

// A transmitter whose THRE never rises again: the driver's THRE wait has
// no limit by design, so the machine's watchdog must stop the run, naming
// the port polled and the virtual time, one spin limit after the wait
// began, also when receive interrupts keep coming in between the polls.
TEST_F(PortFaults, ATransmitterThatNeverDrainsIsStoppedByTheWatchdog) {
    for (bool inputMeanwhile : {false, true}) {
        SCOPED_TRACE(inputMeanwhile ? "with input arriving" : "quiet line");
        config = stack::StackConfig();
        start();
        win31::RecordingCallback in;
        HMIDIIN hin = 0;
        HMIDIOUT out = 0;
        ASSERT_EQ(midiInOpen(&hin, 0, in.address(), 0, CALLBACK_FUNCTION), 0u);
        ASSERT_EQ(midiInStart(hin), 0u);
        ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, 0), 0u);
        if (inputMeanwhile) {
            std::vector<sim::Synth::Timed> script;
            for (int i = 0; i < 400; i++)
                script.push_back(
                    {(sim::Time)i * 5 * sim::kMillisecond, {0x90, (std::uint8_t)(i & 0x7F), 0x40}});
            synth->sendScript(now(), script);
        }
        pc->uart(1)->setTransmitterStuck(true);
        // The first byte goes into THR; the second waits for THRE for ever.
        const sim::Time t0 = now();
        std::string message;
        sim::Time at = 0;
        try {
            midiOutShortMsg(out, shortMessage(0x90, 0x3C, 0x40));
            ADD_FAILURE() << "the send returned with the transmitter jammed";
        } catch (const sim::Fault& f) {
            message = f.message;
            at = f.at;
        }
        EXPECT_NE(message.find("watchdog"), std::string::npos) << message;
        std::printf("[ fault    ] %s\n", message.c_str());
        EXPECT_NE(message.find("port 03FDh"), std::string::npos) << message;
        EXPECT_NE(message.find("busy wait"), std::string::npos) << message;
        EXPECT_GE(at - t0, sim::Machine::kDefaultSpinLimit);
        EXPECT_LT(at - t0, sim::Machine::kDefaultSpinLimit + 100 * sim::kMillisecond);
        if (inputMeanwhile) {
            EXPECT_GT(in.of(MIM_DATA).size(), 100u);  // the interrupts did come in
        }
        TearDown();
    }
}

// A receiver that jams after the open: the receive handler reads IIR, LSR
// and RBR in turn for ever (it polls while the UART reports data, by
// design), which no single-port watchdog sees.  The run's virtual-time
// limit stops it with a clear fault.
TEST_F(PortFaults, AReceiverJammedAfterTheOpenIsStoppedByTheTimeLimit) {
    start();
    HMIDIIN hin = 0;
    win31::RecordingCallback in;
    ASSERT_EQ(midiInOpen(&hin, 0, in.address(), 0, CALLBACK_FUNCTION), 0u);
    const sim::Time limit = now() + 2 * sim::kSecond;
    pc->machine().setTimeLimit(limit);
    pc->uart(1)->setReceiverStuck(true);
    std::string message;
    sim::Time at = 0;
    try {
        advance(10 * sim::kSecond);
        ADD_FAILURE() << "the machine idled through a jammed receiver";
    } catch (const sim::Fault& f) {
        message = f.message;
        at = f.at;
    }
    EXPECT_NE(message.find("virtual-time limit"), std::string::npos) << message;
    std::printf("[ fault    ] %s\n", message.c_str());
    EXPECT_EQ(at, limit);
    EXPECT_GE(pc->machine().interruptDepth(), 1);  // stopped inside the handler
}

}  // namespace
