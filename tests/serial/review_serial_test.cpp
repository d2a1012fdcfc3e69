// Port access, transmitter and receive handler together: receive errors that
// a task-time LSR read takes from a byte, critical sections of the IRQ
// routines, and the recovery delay on every path that touches a port.
#include <gtest/gtest.h>

#include <functional>

#include "link/link.h"
#include "tests/serial/serial_fixture.h"

namespace serial_test {
namespace {

class SerialReviewTest : public SerialFixture {
protected:
    // A byte sent at 57,600 baud to the UART at 38,400 arrives with a
    // framing error.  Interrupts stay off, so the handler has not seen it.
    void ReceiveBadByteWithInterruptsOff() {
        CpuDisableInterrupts();
        peer().send({0xF8}, 57600);
        advance(1 * sim::kMillisecond);
        ASSERT_TRUE(com1().lsr() & UART_LSR_DR);
        ASSERT_TRUE(com1().lsr() & UART_LSR_FE);
    }
    // Sends a byte and checks that one of its THRE polls read the error.
    void SendAndSeeTheErrorInAPoll() {
        clearTrace();
        SendByte(0x90);
        bool seen = false;
        for (const sim::PortAccess& a : trace())
            if (!a.write && a.port == 0x3FD && (a.value & UART_LSR_FE)) seen = true;
        ASSERT_TRUE(seen) << "no THRE poll read the framing error";
        ASSERT_FALSE(com1().lsr() & UART_LSR_FE) << "reading LSR should have cleared it";
    }
};

// The THRE poll clears the UART's error bits; the byte must still be
// dropped when the handler reads it, and the next good byte must not be.
TEST_F(SerialReviewTest, AnErrorReadByATransmitterPollStillDropsItsByte) {
    AddRecordingClient();
    gState.persistence = 0;
    OpenUart();
    ReceiveBadByteWithInterruptsOff();
    SendAndSeeTheErrorInAPoll();
    CpuEnableInterrupts();
    Settle();
    EXPECT_TRUE(Delivered().empty()) << "the noisy byte was delivered as good";
    EXPECT_EQ(gState.rxErrorsSeen, 0);

    peer().send({0xFA}, 38400);
    Settle();
    EXPECT_EQ(Delivered(), std::vector<DWORD>{0xFA});
    EXPECT_EQ(peer().bytes(), Bytes{0x90});
}

// A drain throws the errored byte away; the errors kept for it must go with
// it, or the next good byte would be dropped in its place.
TEST_F(SerialReviewTest, ADrainForgetsTheErrorsOfTheBytesItDiscards) {
    struct Case {
        const char* what;
        std::function<void()> drain;
    } cases[] = {
        {"SetHostSpeed", [] { SetHostSpeed(LINK_SPEED_38K4); }},
        {"close and reopen",
         [] {
             CloseSerialPort();
             ASSERT_EQ(OpenSerialPort(), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RebuildPc(defaultConfig());
        AddRecordingClient();
        gState.persistence = 0;
        OpenUart();
        ReceiveBadByteWithInterruptsOff();
        SendAndSeeTheErrorInAPoll();
        c.drain();
        CpuEnableInterrupts();
        Settle();
        EXPECT_TRUE(Delivered().empty());

        peer().send({0xFA}, 38400);
        Settle();
        EXPECT_EQ(Delivered(), std::vector<DWORD>{0xFA});
    }
}

// Unmasking and masking the line touch IER, MCR and both mask registers;
// the handler must never see them half done.
TEST_F(SerialReviewTest, TheIrqRoutinesRunWithInterruptsOffAndLeaveThemAsFound) {
    struct Case {
        const char* what;
        void (*run)(void);
    } cases[] = {
        {"EnableUartIrq", EnableUartIrq},
        {"DisableUartIrq", DisableUartIrq},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RebuildPc(defaultConfig());
        OpenUart();
        std::size_t seenAt = 0;
        bool seen = false;
        machine().interruptAtCheckPoint(1, [&] {
            seen = true;
            seenAt = trace().size();
        });
        c.run();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seenAt, trace().size()) << "an interrupt came in during the call";
        EXPECT_GE(trace().size(), 6u);
        EXPECT_TRUE(CpuInterruptsEnabled());

        CpuDisableInterrupts();
        c.run();
        EXPECT_FALSE(CpuInterruptsEnabled());
        CpuEnableInterrupts();
    }
}

// The probe, the transmitter's polls, the receive handler with its
// persistence polls and acknowledgement, and the close: no two port
// accesses of one routine follow each other without the recovery delay.
TEST_F(SerialReviewTest, EveryPathSeparatesItsPortAccessesByTheRecoveryDelay) {
    for (sim::UartType type : {sim::UartType::U16550A, sim::UartType::U16450}) {
        SCOPED_TRACE(sim::uartTypeName(type));
        sim::PcConfig config = defaultConfig();
        config.com[0].type = type;
        RebuildPc(config);
        AddRecordingClient();
        gState.persistence = 5;
        clearTrace();
        gState.fifoPresent = DetectFifo(0x3F8);
        ASSERT_EQ(OpenSerialPort(), 1);
        for (BYTE b : {0x90, 0x3C, 0x40, 0x3E}) SendByte(b);
        peer().send({0xF8, 0xFA}, 38400);
        Settle();
        ASSERT_EQ(Delivered(), (std::vector<DWORD>{0xF8, 0xFA}));
        CloseSerialPort();

        const sim::MachineProfile& p = machine().profile();
        const auto& t = trace();
        ASSERT_GT(t.size(), 40u);
        for (std::size_t i = 1; i < t.size(); ++i)
            EXPECT_GE(t[i].at - t[i - 1].at, p.portAccess + p.ioDelay) << i << ": " << Describe(t[i]);
    }
}

// Wherever an interrupt could come in during the open, the line is never
// live at the 8259 while the vector still points at the old handler.
TEST_F(SerialReviewTest, TheOpenHooksTheVectorBeforeTheLineIsUnmasked) {
    const std::uint32_t ours = IsrAddress(SerialIsr);
    const std::uint64_t first = machine().checkPointCount();
    ASSERT_EQ(OpenSerialPort(), 1);
    const std::uint64_t points = machine().checkPointCount() - first;
    ASSERT_GT(points, 10u);
    std::size_t live = 0;
    for (std::uint64_t k = 1; k <= points; ++k) {
        SCOPED_TRACE("check point " + std::to_string(k));
        RebuildPc(defaultConfig());
        machine().interruptAtCheckPoint(k, [&] {
            const bool unmasked = !(pc().masterPic().imr() & 0x10);
            const bool connected = (com1().mcr() & UART_MCR_OUT2) && (com1().ier() & UART_IER_RDI);
            if (unmasked && connected) {
                ++live;
                EXPECT_EQ(machine().vector(0x0C), ours);
            }
        });
        ASSERT_EQ(OpenSerialPort(), 1);
    }
    EXPECT_GT(live, 0u) << "no check point after the line was connected";
}

}  // namespace
}  // namespace serial_test
