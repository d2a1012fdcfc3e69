// The whole stack with the helpers the fault, storm and interleaving tests
// share: SYSTEM.INI variants, the cable's traffic since a mark, and the
// machine checks that every scenario ends with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/state.h"
#include "tests/support/driver_fixture.h"

namespace reliability {

using Bytes = std::vector<std::uint8_t>;

// The driver set up on COM1 with the given limit, persistence and boxes.
inline std::string systemIniFor(const char* limit, const char* pers, bool warnings) {
    return std::string(
               "[boot]\r\nshell=progman.exe\r\n\r\n[drivers]\r\nmidi=kelmid.drv\r\n\r\n"
               "[kelmid.drv]\r\nlimit=") +
           limit + "\r\ncom=1\r\nint=\r\nport=\r\npers=" + pers +
           "\r\nwarn=" + (warnings ? "1" : "0") + "\r\n";
}

inline Bytes sysexOf(std::size_t dataBytes, std::uint8_t seed = 0) {
    Bytes d{0xF0, 0x7D};
    for (std::size_t i = 0; i < dataBytes; i++) d.push_back((std::uint8_t)((i * 7 + seed) & 0x7F));
    d.push_back(0xF7);
    return d;
}

class FaultStack : public stack::DriverStack {
protected:
    // A mark in the cable's history; bytes each way since then.
    std::size_t mark() const { return pc->line(1).history().size(); }
    Bytes fromPcSince(std::size_t m) const { return since(m, 0); }
    Bytes fromSynthSince(std::size_t m) const { return since(m, 1); }
    Bytes since(std::size_t m, int side) const {
        Bytes out;
        const auto& h = pc->line(1).history();
        for (std::size_t i = m; i < h.size(); i++)
            if (h[i].fromSide == side) out.push_back(h[i].value);
        return out;
    }
    static Bytes withoutClocks(const Bytes& b) {
        Bytes out;
        for (std::uint8_t v : b)
            if (v != 0xF8) out.push_back(v);
        return out;
    }
    static std::size_t clocksIn(const Bytes& b) {
        std::size_t n = 0;
        for (std::uint8_t v : b) n += v == 0xF8;
        return n;
    }
    // Idles until the PC's UART has sent everything and the synthesizer's
    // queue is empty.
    void drain() {
        advance(2 * sim::kMillisecond);
        pc->machine().idleUntil(synth ? synth->sendIdleAt() + 2 * sim::kMillisecond : now());
    }
    // What every call must leave behind: interrupts on, no handler running,
    // nothing in service at the PIC, the driver's busy marks down and its
    // queues empty.
    void expectMachineRestored() {
        EXPECT_TRUE(pc->machine().interruptsEnabled());
        EXPECT_EQ(pc->machine().interruptDepth(), 0);
        EXPECT_EQ(pc->masterPic().isr(), 0);
        if (testutil::hostBuild()) {
            EXPECT_EQ(gState.outBusy, 0);
            EXPECT_EQ(gState.txBusy, 0);
            EXPECT_EQ(gState.txHead, gState.txTail);
            EXPECT_EQ(gState.reqHead, gState.reqTail);
            EXPECT_EQ(gState.pendingClocks, 0);
            EXPECT_EQ(gState.linkBusy, 0);
        }
    }
    // The link as the user would want it: both ends at the rate the driver
    // believes in, and a note that gets through.
    void expectNoteGetsThrough(HMIDIOUT out, std::uint8_t key) {
        synth->clearReceived();
        ASSERT_EQ(midiOutShortMsg(out, shortMessage(0x90, key, 0x40)), 0u);
        drain();
        EXPECT_EQ(synth->shortMessages(),
                  (std::vector<std::uint32_t>{shortMessage(0x90, key, 0x40)}));
    }
};

}  // namespace reliability
