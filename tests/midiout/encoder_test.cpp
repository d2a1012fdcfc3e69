// The running-status encoder, judged by the bytes that reach the far end
// of the serial line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/state.h"
#include "link/link.h"
#include "midiout/midiout.h"
#include "serial/serial.h"
#include "tests/support/driver_under_test.h"
#include "tests/support/sim_pc.h"
#include "win31/session.h"
#include "x86/modules.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class EncoderTest : public SimPcFixture {
protected:
    void SetUp() override {
        KELMID_HOST_BUILD_ONLY("calls the encoder directly");
        win31::resetWindows();
        x86::restoreDriverStatics();
        gState.comPort = 1;
        gState.portBase = 0x3F8;
        gState.irq = 4;
        ASSERT_EQ(OpenSerialPort(), 1);
    }
    Bytes Wire() {
        advance(50 * sim::kMillisecond);
        return peer().bytes();
    }
};

DWORD Msg(BYTE b0, BYTE b1 = 0, BYTE b2 = 0, BYTE top = 0) {
    return (DWORD)b0 | ((DWORD)b1 << 8) | ((DWORD)b2 << 16) | ((DWORD)top << 24);
}

TEST_F(EncoderTest, MessageSequencesGiveTheseBytesOnTheLine) {
    struct Case {
        const char* what;
        std::vector<DWORD> messages;
        Bytes wire;
    } cases[] = {
        {"two note-ons share the status",
         {Msg(0x90, 0x3C, 0x64), Msg(0x90, 0x3E, 0x64)},
         {0x90, 0x3C, 0x64, 0x3E, 0x64}},
        {"channel pressure, two bytes each",
         {Msg(0xD0, 0x40), Msg(0xD0, 0x45)},
         {0xD0, 0x40, 0x45}},
        {"program change then running data", {Msg(0xC3, 0x05), Msg(0x07)}, {0xC3, 0x05, 0x07}},
        {"another channel is another status",
         {Msg(0x90, 0x3C, 0x64), Msg(0x91, 0x3C, 0x64)},
         {0x90, 0x3C, 0x64, 0x91, 0x3C, 0x64}},
        {"data first after a note-on",
         {Msg(0x90, 0x3C, 0x64), Msg(0x3E, 0x64)},
         {0x90, 0x3C, 0x64, 0x3E, 0x64}},
        {"data first with nothing in force", {Msg(0x3E, 0x64), Msg(0x00)}, {}},
        {"a clock does not end the run",
         {Msg(0x90, 0x3C, 0x64), Msg(0xF8), Msg(0x90, 0x3E, 0x64)},
         {0x90, 0x3C, 0x64, 0xF8, 0x3E, 0x64}},
        {"real-time alone, its data bytes ignored",
         {Msg(0xFE, 0x12, 0x34), Msg(0xFF)},
         {0xFE, 0xFF}},
        {"song position ends the run",
         {Msg(0x90, 0x3C, 0x64), Msg(0xF2, 0x10, 0x20), Msg(0x90, 0x3C, 0x64)},
         {0x90, 0x3C, 0x64, 0xF2, 0x10, 0x20, 0x90, 0x3C, 0x64}},
        {"F0 alone ends the run",
         {Msg(0x90, 0x3C, 0x64), Msg(0xF0, 0x7E, 0x7F), Msg(0x90, 0x3E, 0x64)},
         {0x90, 0x3C, 0x64, 0xF0, 0x90, 0x3E, 0x64}},
        {"after system common data first is dropped",
         {Msg(0x90, 0x3C, 0x64), Msg(0xF6), Msg(0x3E, 0x64)},
         {0x90, 0x3C, 0x64, 0xF6}},
        {"system common lengths",
         {Msg(0xF1, 0x21, 0x99), Msg(0xF3, 0x05, 0x99), Msg(0xF7, 0x99)},
         {0xF1, 0x21, 0xF3, 0x05, 0xF7}},
        {"the top byte is never sent",
         {Msg(0x90, 0x3C, 0x64, 0x7F), Msg(0xB0, 0x07, 0x7F, 0xFF)},
         {0x90, 0x3C, 0x64, 0xB0, 0x07, 0x7F}},
        {"data bytes are not checked", {Msg(0x90, 0x80, 0xFF)}, {0x90, 0x80, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rebuild(defaultConfig());
        SetUp();
        for (DWORD m : c.messages) SendShortMessage(m);
        EXPECT_EQ(Wire(), c.wire);
    }
}

// Of the messages 1, 2, 3, ... of one run, numbers 1, 65, 129 carry the
// status byte, whether the application sent it or relied on it.
TEST_F(EncoderTest, TheStatusIsSentAgainOnEvery64thMessage) {
    for (bool dataFirst : {false, true}) {
        SCOPED_TRACE(dataFirst ? "application relies on running status"
                               : "status in every message");
        rebuild(defaultConfig());
        SetUp();
        Bytes expected;
        for (int i = 1; i <= 130; ++i) {
            const BYTE note = (BYTE)(i & 0x7F);
            if (i == 1 || !dataFirst)
                SendShortMessage(Msg(0x90, note, 0x40));
            else
                SendShortMessage(Msg(note, 0x40));
            if (i % 64 == 1) expected.push_back(0x90);
            expected.push_back(note);
            expected.push_back(0x40);
        }
        EXPECT_EQ(Wire(), expected);
        EXPECT_EQ(gState.runningStatus, 0x90);
        EXPECT_EQ(gState.statusRefresh, 63);
    }
}

TEST_F(EncoderTest, RealTimeInsideARunDoesNotCountTowardTheRefresh) {
    SendShortMessage(Msg(0x90, 0x3C, 0x40));
    for (int i = 0; i < 100; ++i) SendShortMessage(Msg(0xF8));
    SendShortMessage(Msg(0x90, 0x3E, 0x40));
    EXPECT_EQ(gState.statusRefresh, 63);
    Bytes wire = Wire();
    ASSERT_EQ(wire.size(), 3u + 100u + 2u);
    EXPECT_EQ(Bytes(wire.end() - 2, wire.end()), (Bytes{0x3E, 0x40}));
}

TEST_F(EncoderTest, ARunAfterTheOutputWasResetStartsWithItsStatus) {
    SendShortMessage(Msg(0x90, 0x3C, 0x40));
    // What the output device does on open, reset and after a long message.
    gState.runningStatus = 0;
    SendShortMessage(Msg(0x3E, 0x40));
    SendShortMessage(Msg(0x90, 0x3E, 0x40));
    EXPECT_EQ(Wire(), (Bytes{0x90, 0x3C, 0x40, 0x90, 0x3E, 0x40}));
}

// 64 note-ons with running status at 115.2k: 3 + 63 x 2 bytes, sent back
// to back, so the run takes exactly the line's own time for them.
TEST_F(EncoderTest, ARunAt115kKeepsTheLineBusyEndToEnd) {
    SetHostSpeed(LINK_SPEED_115K2);
    for (int i = 0; i < 64; ++i) SendShortMessage(Msg(0x90, (BYTE)(0x20 + i), 0x40));
    advance(50 * sim::kMillisecond);
    const auto& h = pc().line(1).history();
    ASSERT_EQ(h.size(), 129u);
    for (const auto& c : h) EXPECT_EQ(c.baud, 115200u);
    const sim::Time wire = h.back().arrival - h.front().start;
    EXPECT_EQ(wire, 129 * sim::charTime(115200));
    std::printf("64 note-ons at 115.2k: %zu bytes, %.3f ms on the wire, line limit %.3f ms\n",
                h.size(), wire / 1e6, 129 * 10 / 115200.0 * 1e3);
}

}  // namespace
