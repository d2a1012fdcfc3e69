// Port access: the open's register sequence and failure paths, the IRQ
// tables at the 8259s, closing, the divisor, the FIFO probe and the VCD.
#include <gtest/gtest.h>

#include "link/link.h"
#include "tests/serial/serial_fixture.h"

namespace serial_test {
namespace {

using Ops = std::vector<std::string>;

class PortTest : public SerialFixture {};

TEST_F(PortTest, OpenProgramsTheUartInOrderAndHooksTheLineLast) {
    for (WORD fifo : {0, 1}) {
        SCOPED_TRACE(fifo ? "with FIFO" : "without FIFO");
        rebuildPc(defaultConfig());
        gState.fifoPresent = fifo;
        ASSERT_EQ(OpenSerialPort(), 1);

        Ops expected = {"in A1",      "in 21",      "out 3FB 80", "out 3F8 03",
                        "out 3F9 00", "out 3FB 03", "out 3FC 03", "out 3F9 00"};
        if (fifo) expected.push_back("out 3FA 07");
        // The receiver is empty: one LSR read; then the drain; then the
        // line is connected: IER, OUT2, and the master's bit 4 cleared.
        Ops tail = {"in 3FD",     "in 3FD", "in 3F8",    "out 3F9 01", "in 3FC",
                    "out 3FC 0B", "in 21",  "out 21 A8", "in A1",      "out A1 BD"};
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(accesses(), expected);

        EXPECT_EQ(gState.uartOpen, 1);
        EXPECT_EQ(com1().divisor(), 3);
        EXPECT_EQ(com1().lcr(), 0x03);
        EXPECT_EQ(com1().mcr(), 0x0B);
        EXPECT_EQ(com1().ier(), 0x01);
        EXPECT_EQ(com1().fifoEnabled(), fifo != 0);
        EXPECT_EQ(machine().vector(0x0C), IsrAddress(SerialIsr));
        EXPECT_EQ(gState.savedVector, pc().biosHandler(4));
        EXPECT_EQ(gState.savedPicMasks, 0xBDB8);
        EXPECT_EQ(gState.portLsr, 0x3FD);
        EXPECT_EQ(gState.portMsr, 0x3FE);
    }
}

TEST_F(PortTest, EveryUartAndPicAccessIsFollowedByTheRecoveryDelay) {
    gState.fifoPresent = 1;
    ASSERT_EQ(OpenSerialPort(), 1);
    SetHostSpeed(LINK_SPEED_115K2);
    CloseSerialPort();
    const sim::MachineProfile& p = machine().profile();
    const auto& t = trace();
    ASSERT_GT(t.size(), 30u);
    for (std::size_t i = 1; i < t.size(); ++i)
        EXPECT_GE(t[i].at - t[i - 1].at, p.portAccess + p.ioDelay) << describe(t[i]);
}

TEST_F(PortTest, OpenWhileOpenTouchesNoPort) {
    openUart();
    EXPECT_EQ(OpenSerialPort(), 1);
    EXPECT_TRUE(trace().empty());
}

// Settings the tables or the I/O space cannot take: the open fails after the
// two mask reads, with nothing programmed and no vector kept.
TEST_F(PortTest, OpenRefusesSettingsItCannotUse) {
    struct Case {
        const char* what;
        WORD com, base, irq;
    } cases[] = {
        {"no port", 0, 0x3F8, 4},
        {"COM5", 5, 0x3F8, 4},
        {"uninstalled (-1)", 0xFFFF, 0x3F8, 4},
        {"irq 16", 1, 0x3F8, 16},
        {"irq FFFFh", 1, 0x3F8, 0xFFFF},
        {"base 0", 1, 0, 4},
        {"base wrapping past FFFFh", 1, 0xFFFC, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rebuildPc(defaultConfig());
        configure(c.com, c.base, c.irq);
        gState.savedVector = 0x12345678;
        EXPECT_EQ(OpenSerialPort(), 0);
        EXPECT_EQ(accesses(), (Ops{"in A1", "in 21"}));
        EXPECT_EQ(gState.savedVector, 0u);
        EXPECT_EQ(gState.uartOpen, 0);
        EXPECT_TRUE(machine().unclaimedWrites().empty());
        // Nothing to undo either.
        CloseSerialPort();
        SetHostSpeed(LINK_SPEED_115K2);
        DrainReceiver();
        EXPECT_EQ(trace().size(), 2u);
    }
}

TEST_F(PortTest, OpenWithoutAUartFailsAndPutsTheMasksBack) {
    // COM3's address has no UART: every read gives FFh, so the receiver
    // never looks empty.
    configure(3, 0x3E8, 4);
    const std::uint32_t before = machine().vector(0x0C);
    EXPECT_EQ(OpenSerialPort(), 0);
    EXPECT_EQ(gState.uartOpen, 0);
    EXPECT_EQ(count(0x3ED, false), 64u);
    EXPECT_EQ(count(0x3E8, false), 64u);
    EXPECT_EQ(machine().vector(0x0C), before);

    // The failure's own writes, in order: masks as read, then the line
    // masked (DisableUartIrq) and the modem outputs off.
    // (MCR reads FFh there, so OUT2 off writes F7h.)
    const auto w = writes();
    ASSERT_GE(w.size(), 7u);
    std::vector<std::pair<std::uint16_t, std::uint8_t>> tail(w.end() - 7, w.end());
    EXPECT_EQ(tail, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{0x21, 0xB8},
                                                                         {0xA1, 0xBD},
                                                                         {0x21, 0xB8},
                                                                         {0xA1, 0xBD},
                                                                         {0x3E9, 0x00},
                                                                         {0x3EC, 0xF7},
                                                                         {0x3EC, 0x00}}));
    EXPECT_EQ(pc().masterPic().imr(), 0xB8);
}

// The three tables for a master line and a slave line each, seen at the
// 8259s: vector, unmasking, acknowledgement of a real interrupt, and the
// close that masks the line and gives the vector back.
TEST_F(PortTest, IrqTablesReachTheRightControllerBits) {
    struct Case {
        std::uint8_t irq, vector;
        std::uint16_t imrPort;
        std::uint8_t bit;
        WORD eoi;
        Ops eoiWrites;
    } cases[] = {
        {3, 0x0B, 0x21, 0x08, 0x6300, {"out 20 63"}},
        {4, 0x0C, 0x21, 0x10, 0x6400, {"out 20 64"}},
        {9, 0x71, 0xA1, 0x02, 0x6261, {"out A0 61", "out 20 62"}},
        {11, 0x73, 0xA1, 0x08, 0x6263, {"out A0 63", "out 20 62"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("IRQ " + std::to_string(c.irq));
        sim::PcConfig config = defaultConfig();
        config.com[0].irq = c.irq;
        // IRQ 9 is unmasked by the BIOS defaults; make every line start
        // masked except the cascade so the unmasking is ours.
        config.slaveMask = 0xFF;
        rebuildPc(config);
        configure(1, 0x3F8, c.irq);
        addRecordingClient();
        gState.persistence = 0;
        sim::Pic& pic = c.imrPort == 0x21 ? pc().masterPic() : pc().slavePic();
        const std::uint8_t otherPicMask =
            c.imrPort == 0x21 ? pc().slavePic().imr() : pc().masterPic().imr();
        const std::uint8_t maskBefore = pic.imr();
        ASSERT_TRUE(maskBefore & c.bit);
        const std::uint32_t biosVector = machine().vector(c.vector);

        ASSERT_EQ(OpenSerialPort(), 1);
        EXPECT_EQ(gState.eoiCommands, c.eoi);
        EXPECT_EQ(gState.irqMask, IrqMaskTable[c.irq]);
        EXPECT_EQ(machine().vector(c.vector), IsrAddress(SerialIsr));
        EXPECT_EQ(pic.imr(), maskBefore & ~c.bit);
        // The master's cascade bit and the other controller are untouched.
        EXPECT_EQ(c.imrPort == 0x21 ? pc().slavePic().imr() : pc().masterPic().imr(), otherPicMask);

        clearTrace();
        peer().send({0xFA}, 38400);
        settle();
        EXPECT_EQ(delivered(), std::vector<DWORD>{0xFA});
        std::vector<std::string> eoi;
        for (const sim::PortAccess& a : trace())
            if (a.write && (a.port == 0x20 || a.port == 0xA0)) eoi.push_back(describe(a));
        EXPECT_EQ(eoi, c.eoiWrites);
        EXPECT_EQ(pc().masterPic().isr(), 0);
        EXPECT_EQ(pc().slavePic().isr(), 0);
        EXPECT_EQ(pc().biosHandlerRuns(c.irq), 0u);

        CloseSerialPort();
        EXPECT_EQ(pic.imr(), maskBefore);
        EXPECT_EQ(machine().vector(c.vector), biosVector);
        EXPECT_EQ(gState.savedVector, 0u);
        EXPECT_EQ(com1().mcr(), 0x00);
        EXPECT_EQ(com1().ier(), 0x00);
    }
}

TEST_F(PortTest, CloseMasksTheLineEvenIfItWasOpenBeforeAndOnlyRemasksWhatWasMasked) {
    // BIOS defaults leave IRQ 9 unmasked on the slave.
    sim::PcConfig config = defaultConfig();
    config.com[0].irq = 9;
    rebuildPc(config);
    configure(1, 0x3F8, 9);
    ASSERT_FALSE(pc().slavePic().imr() & 0x02);
    openUart();
    // Meanwhile someone unmasks IRQ 5 (masked at open) and IRQ 12 (masked
    // at open) and masks IRQ 14 (unmasked at open).
    outb(0x21, pc().masterPic().imr() & ~0x20);
    outb(0xA1, (pc().slavePic().imr() & ~0x10) | 0x40);
    clearTrace();

    CloseSerialPort();
    EXPECT_TRUE(pc().slavePic().imr() & 0x02) << "our own line stays masked";
    EXPECT_TRUE(pc().masterPic().imr() & 0x20) << "masked at open: masked again";
    EXPECT_TRUE(pc().slavePic().imr() & 0x10) << "masked at open: masked again";
    EXPECT_TRUE(pc().slavePic().imr() & 0x40) << "masked now: left so";
    EXPECT_FALSE(pc().masterPic().imr() & 0x04) << "the cascade is never masked";
    EXPECT_EQ(com1().mcr(), 0x00);
    EXPECT_EQ(writes().back(), (std::pair<std::uint16_t, std::uint8_t>{0x3FC, 0x00}));

    // A second close does nothing.
    clearTrace();
    CloseSerialPort();
    EXPECT_TRUE(trace().empty());
}

TEST_F(PortTest, SetHostSpeedWritesTheDivisorOfEachSettableRate) {
    struct Case {
        WORD index;
        int divisor;  // -1: left as it was
    } cases[] = {
        {0xFFFF, 3},
        {LINK_SPEED_28K8, 4},
        {LINK_SPEED_57K6, 2},
        {LINK_SPEED_38K4, 3},
        {LINK_SPEED_115K2, 1},
        {0, -1},
        {31, -1},
        {32, -1},
        {0x8000, -1},
    };
    openUart();
    for (const Case& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        SetHostSpeed(LINK_SPEED_57K6);  // something other than the open's 3
        clearTrace();
        SetHostSpeed(c.index);
        EXPECT_EQ(gState.hostSpeed, c.index);
        Ops expected = {"out 3FB 80"};
        if (c.divisor >= 0) {
            char dll[32];
            std::snprintf(dll, sizeof dll, "out 3F8 %02X", (unsigned)(c.divisor & 0xFF));
            expected.push_back(dll);
            expected.push_back("out 3F9 00");
        }
        // LCR back to 8N1, then the drain.
        for (const char* s : {"out 3FB 03", "in 3FD", "in 3F8"}) expected.push_back(s);
        EXPECT_EQ(accesses(), expected);
        EXPECT_EQ(com1().divisor(), c.divisor >= 0 ? c.divisor : 2);
        EXPECT_EQ(com1().lcr(), 0x03);
    }
}

TEST_F(PortTest, SetHostSpeedRunsWithInterruptsOffAndLeavesThemAsFound) {
    openUart();
    // An interrupt asked for at the first port access of the call comes only
    // once the call has finished.
    std::size_t seenAt = 0;
    machine().interruptAtCheckPoint(1, [&] { seenAt = trace().size(); });
    SetHostSpeed(LINK_SPEED_115K2);
    EXPECT_EQ(seenAt, trace().size());
    EXPECT_TRUE(CpuInterruptsEnabled());

    CpuDisableInterrupts();
    SetHostSpeed(LINK_SPEED_38K4);
    EXPECT_FALSE(CpuInterruptsEnabled());
    CpuEnableInterrupts();
}

TEST_F(PortTest, SetHostSpeedAndDrainWhileClosedProgramNothing) {
    openUart();
    CloseSerialPort();
    clearTrace();
    SetHostSpeed(LINK_SPEED_115K2);
    DrainReceiver();
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(gState.hostSpeed, LINK_SPEED_115K2);
    EXPECT_EQ(com1().divisor(), 3);
}

TEST_F(PortTest, DrainReceiverEmptiesTheUartThenReadsRbrOnceMore) {
    gState.fifoPresent = 1;
    openUart();
    CpuDisableInterrupts();  // keep the handler off the bytes
    peer().send({1, 2, 3}, 38400);
    advance(5 * sim::kMillisecond);
    ASSERT_EQ(com1().rxCount(), 3u);
    clearTrace();
    DrainReceiver();
    EXPECT_EQ(accesses(), (Ops{"in 3FD", "in 3F8", "in 3FD", "in 3F8", "in 3FD", "in 3F8", "in 3FD",
                               "in 3F8"}));
    EXPECT_EQ(com1().rxCount(), 0u);
    CpuEnableInterrupts();
}

// The probe on every kind of chip, and where there is none.
TEST_F(PortTest, DetectFifoOnEachUartType) {
    struct Case {
        sim::UartType type;
        WORD result;
        bool fifoAfter;
        const char* lastWrite;  // nullptr: nothing written
        bool fifoOnBefore;
    } cases[] = {
        {sim::UartType::U16550A, 1, true, "out 3FA 01", false},
        {sim::UartType::U16550A, 1, true, nullptr, true},
        {sim::UartType::U16550, 0, false, "out 3FA 00", false},
        {sim::UartType::U16550, 0, false, "out 3FA 00", true},
        {sim::UartType::U16450, 0, false, "out 3FA 00", false},
        {sim::UartType::U8250, 0, false, "out 3FA 00", false},
        {sim::UartType::None, 1, false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sim::uartTypeName(c.type)) + (c.fifoOnBefore ? ", FIFO on" : ""));
        sim::PcConfig config = defaultConfig();
        config.com[0].type = c.type;
        rebuildPc(config);
        if (c.fifoOnBefore) outb(0x3FA, 0x01);
        clearTrace();
        EXPECT_EQ(DetectFifo(0x3F8), c.result);
        auto w = writes();
        if (c.lastWrite) {
            ASSERT_FALSE(w.empty());
            sim::PortAccess last{0, w.back().first, w.back().second, true};
            EXPECT_EQ(describe(last), c.lastWrite);
        } else {
            EXPECT_TRUE(w.empty());
        }
        if (pc().uart(1)) {
            EXPECT_EQ(com1().fifoEnabled(), c.fifoAfter);
        }
    }
}

TEST_F(PortTest, DetectFifoAtBaseZeroTouchesNothing) {
    EXPECT_EQ(DetectFifo(0), 0);
    EXPECT_EQ(DetectFifo(0xFFFA), 0);
    EXPECT_TRUE(trace().empty());
}

TEST_F(PortTest, ClaimAndReleaseBorrowThePortFromTheVcd) {
    EXPECT_EQ(ClaimPort(), 1);
    EXPECT_EQ(gState.portHeld, 1);
    EXPECT_EQ(gState.vcdEntry, pc().vcdEntry());
    ASSERT_EQ(pc().vcdCalls().size(), 1u);
    EXPECT_EQ(pc().vcdCalls()[0].dx, 4);
    EXPECT_EQ(pc().vcdCalls()[0].ax, 7);
    EXPECT_EQ(pc().vcdCalls()[0].cx, 0);
    EXPECT_TRUE(pc().vcdPortAcquired(0));

    ReleasePort();
    EXPECT_EQ(gState.portHeld, 0);
    EXPECT_EQ(gState.uartOpen, 0);
    ASSERT_EQ(pc().vcdCalls().size(), 2u);
    EXPECT_EQ(pc().vcdCalls()[1].dx, 5);
    EXPECT_EQ(pc().vcdCalls()[1].cx, 0);
    EXPECT_FALSE(pc().vcdPortAcquired(0));

    // Nothing held: no close, no VCD call.
    clearTrace();
    ReleasePort();
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(pc().vcdCalls().size(), 2u);
}

TEST_F(PortTest, ClaimWithoutVcdStillOpensTheUart) {
    sim::PcConfig config = defaultConfig();
    config.vcdPresent = false;
    rebuildPc(config);
    gState.vcdEntry = 0x11112222;  // a stale entry from an earlier run
    EXPECT_EQ(ClaimPort(), 1);
    EXPECT_EQ(gState.vcdEntry, 0u);
    EXPECT_EQ(pc().deviceEntryQueries(), 1u);
    ReleasePort();
    EXPECT_TRUE(pc().vcdCalls().empty());
}

TEST_F(PortTest, FailedClaimKeepsThePortFromTheVcdButReleasesNothing) {
    configure(3, 0x3E8, 4);  // no UART there
    EXPECT_EQ(ClaimPort(), 0);
    EXPECT_EQ(gState.portHeld, 0);
    ASSERT_EQ(pc().vcdCalls().size(), 1u);
    ReleasePort();
    EXPECT_EQ(pc().vcdCalls().size(), 1u);
}

TEST_F(PortTest, VcdCallsOnlyForComOneToFour) {
    for (WORD com : {0, 5, 0xFFFF}) {
        SCOPED_TRACE(com);
        rebuildPc(defaultConfig());
        configure(com, 0x3F8, 4);
        AcquireComPort();
        EXPECT_EQ(pc().deviceEntryQueries(), 1u) << "the entry is looked up all the same";
        ReleaseComPort();
        EXPECT_TRUE(pc().vcdCalls().empty());
    }
    rebuildPc(defaultConfig());
    configure(4, 0x2E8, 3);
    AcquireComPort();
    ReleaseComPort();
    ASSERT_EQ(pc().vcdCalls().size(), 2u);
    EXPECT_EQ(pc().vcdCalls()[0].cx, 3);
    EXPECT_EQ(pc().vcdCalls()[1].cx, 3);
}

// Unmasking and masking the line touch IER, MCR and both mask registers;
// the handler must never see them half done.
TEST_F(PortTest, IrqRoutinesRunWithInterruptsOffAndLeaveThemAsFound) {
    struct Case {
        const char* what;
        void (*run)(void);
    } cases[] = {
        {"EnableUartIrq", EnableUartIrq},
        {"DisableUartIrq", DisableUartIrq},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rebuildPc(defaultConfig());
        openUart();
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
TEST_F(PortTest, EveryPathSeparatesItsPortAccessesByTheRecoveryDelay) {
    for (sim::UartType type : {sim::UartType::U16550A, sim::UartType::U16450}) {
        SCOPED_TRACE(sim::uartTypeName(type));
        sim::PcConfig config = defaultConfig();
        config.com[0].type = type;
        rebuildPc(config);
        addRecordingClient();
        gState.persistence = 5;
        clearTrace();
        gState.fifoPresent = DetectFifo(0x3F8);
        ASSERT_EQ(OpenSerialPort(), 1);
        for (BYTE b : {0x90, 0x3C, 0x40, 0x3E}) SendByte(b);
        peer().send({0xF8, 0xFA}, 38400);
        settle();
        ASSERT_EQ(delivered(), (std::vector<DWORD>{0xF8, 0xFA}));
        CloseSerialPort();

        const sim::MachineProfile& p = machine().profile();
        const auto& t = trace();
        ASSERT_GT(t.size(), 40u);
        for (std::size_t i = 1; i < t.size(); ++i)
            EXPECT_GE(t[i].at - t[i - 1].at, p.portAccess + p.ioDelay)
                << i << ": " << describe(t[i]);
    }
}

// Wherever an interrupt could come in during the open, the line is never
// live at the 8259 while the vector still points at the old handler.
TEST_F(PortTest, OpenHooksTheVectorBeforeTheLineIsUnmasked) {
    const std::uint32_t ours = IsrAddress(SerialIsr);
    const std::uint64_t first = machine().checkPointCount();
    ASSERT_EQ(OpenSerialPort(), 1);
    const std::uint64_t points = machine().checkPointCount() - first;
    ASSERT_GT(points, 10u);
    std::size_t live = 0;
    for (std::uint64_t k = 1; k <= points; ++k) {
        SCOPED_TRACE("check point " + std::to_string(k));
        rebuildPc(defaultConfig());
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
