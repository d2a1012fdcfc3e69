// Fast-forward of polled waits changes nothing a run can see: the same
// scenario with the machine skipping steady polls and with it making every
// poll gives the same cable traffic, the same port trace, the same virtual
// times, check points and interrupts, and the same result for the
// application.  The scenarios are the ones where the driver waits most: the
// link coming up (identity request, the rate hunt and the negotiation, with
// their timeGetTime waits), a long message (a THRE wait per byte), and the
// persistence measured on a UART without FIFO (the clock polled tick by
// tick).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "link/link.h"
#include "tests/reliability/fault_stack.h"
#include "tests/support/driver_fixture.h"

namespace {

struct Seen {
    std::vector<sim::SerialLine::Crossing> cable;
    std::vector<sim::PortAccess> ports;
    std::vector<sim::Time> marks;  // virtual time after each step
    std::uint64_t checkPoints = 0;
    std::uint64_t interrupts = 0;
    std::uint64_t skipped = 0;
    std::vector<std::vector<std::uint8_t>> sysexReceived;
    std::map<std::string, std::string> ini;
};

struct Scenario {
    const char* name;
    sim::UartType uart;
    const char* pers;  // "" leaves the key out: the first enable measures it
    int startRate;     // where the synthesizer was left
};

class FastForward : public stack::DriverStack {
protected:
    Seen runWith(const Scenario& s, bool fastForward) {
        config = stack::StackConfig();
        config.pc = stack::tracedPc();
        config.pc.com[0].type = s.uart;
        config.synth.startRate = s.startRate;
        config.systemIni = reliability::systemIniFor("13h", s.pers, false);
        if (!*s.pers) {
            std::string ini = config.systemIni;
            ini.erase(ini.find("pers="), std::string("pers=\r\n").size());
            config.systemIni = ini;
        }
        config.boot = false;
        start();
        Seen r;
        pc->machine().setFastForward(fastForward);
        EXPECT_TRUE(dm->boot(driver()));
        r.marks.push_back(now());

        HMIDIOUT out = 0;
        EXPECT_EQ(midiOutOpen(&out, 0, 0, 0, 0), MMSYSERR_NOERROR);
        r.marks.push_back(now());

        std::vector<std::uint8_t> sysex = reliability::sysexOf(3000, 5);
        win31::MidiBuffer buf = win31::allocMidiBuffer(sysex);
        EXPECT_EQ(midiOutPrepareHeader(out, buf.header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
        EXPECT_EQ(midiOutLongMsg(out, buf.header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
        r.marks.push_back(now());
        EXPECT_EQ(midiOutShortMsg(out, 0x00403C90), MMSYSERR_NOERROR);
        r.marks.push_back(now());
        advance(5 * sim::kMillisecond);
        EXPECT_EQ(midiOutUnprepareHeader(out, buf.header, MIDIHDR_SIZE), MMSYSERR_NOERROR);
        EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
        win31::freeMidiBuffer(&buf);
        r.marks.push_back(now());
        dm->shutdown();
        r.marks.push_back(now());

        r.cable = pc->line(1).history();
        r.ports = pc->trace();
        r.checkPoints = pc->machine().checkPointCount();
        r.interrupts = pc->machine().interruptsTaken();
        r.skipped = pc->machine().pollsSkipped();
        r.sysexReceived = synth->sysexMessages();
        r.ini = section();
        return r;
    }
};

TEST_F(FastForward, SkippedPollsLeaveTheRunAsItWas) {
    const Scenario scenarios[] = {
        {"16550A, synthesizer at 38.4k", sim::UartType::U16550A, "300", LINK_SPEED_38K4},
        {"16550A, synthesizer left at 115.2k (the rate hunt)", sim::UartType::U16550A, "300",
         LINK_SPEED_115K2},
        {"16450, persistence measured", sim::UartType::U16450, "", LINK_SPEED_38K4},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        Seen slow = runWith(s, false);
        TearDown();
        Seen fast = runWith(s, true);
        TearDown();

        EXPECT_EQ(slow.skipped, 0u);
        EXPECT_GT(fast.skipped, 0u) << "nothing was skipped: the scenario shows nothing";
        EXPECT_EQ(fast.marks, slow.marks);
        EXPECT_EQ(fast.checkPoints, slow.checkPoints);
        EXPECT_EQ(fast.interrupts, slow.interrupts);
        EXPECT_EQ(fast.sysexReceived, slow.sysexReceived);
        EXPECT_FALSE(slow.sysexReceived.empty());
        EXPECT_EQ(fast.ini, slow.ini);

        ASSERT_EQ(fast.cable.size(), slow.cable.size());
        for (std::size_t i = 0; i < slow.cable.size(); ++i) {
            const auto &a = slow.cable[i], &b = fast.cable[i];
            ASSERT_TRUE(a.start == b.start && a.arrival == b.arrival && a.fromSide == b.fromSide &&
                        a.value == b.value && a.baud == b.baud && a.hitByNoise == b.hitByNoise)
                << "cable character " << i << " differs";
        }
        ASSERT_EQ(fast.ports.size(), slow.ports.size());
        for (std::size_t i = 0; i < slow.ports.size(); ++i) {
            const auto &a = slow.ports[i], &b = fast.ports[i];
            ASSERT_TRUE(a.at == b.at && a.port == b.port && a.value == b.value &&
                        a.write == b.write)
                << "port access " << i << " differs (at " << a.at << " / " << b.at << ")";
        }
    }
}

}  // namespace
