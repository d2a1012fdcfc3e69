// The driver's machine-level platform calls on the simulated PC.
#include <gtest/gtest.h>

#include "platform/hw.h"
#include "tests/support/sim_pc.h"

namespace {

class PlatformHwTest : public SimPcFixture {};

// File-wide because TestIsr takes no arguments; it keeps its count between tests, so a test zeroes
// it before counting.
int isrRuns = 0;
void TestIsr() { ++isrRuns; }
// Never run here: its address only serves to show that two handlers get different far addresses.
void OtherIsr() {}

TEST_F(PlatformHwTest, PortAccessesAreChargedTracedAndCheckPoints) {
    sim::Time t0 = now();
    std::uint64_t c0 = machine().checkPointCount();
    outp(0x3FB, 0x80);
    IoDelay();
    EXPECT_EQ(inp(0x3FB), 0x80);
    const sim::MachineProfile& p = machine().profile();
    // One outp and one inp give the two port accesses; the IoDelay between them adds its own time,
    // yet the check points total just two.
    EXPECT_EQ(now() - t0, 2 * p.portAccess + p.ioDelay);
    EXPECT_EQ(machine().checkPointCount() - c0, 2u);
    ASSERT_GE(trace().size(), 2u);
    // The inp is the last trace entry, so the outp is the one before it. Its stamp is the time
    // after its own cost was charged.
    const sim::PortAccess& w = trace()[trace().size() - 2];
    EXPECT_TRUE(w.write);
    EXPECT_EQ(w.port, 0x3FB);
    EXPECT_EQ(w.at, t0 + p.portAccess);
    EXPECT_EQ(inp(0x1234), 0xFF);  // nobody there
}

TEST_F(PlatformHwTest, InterruptFlagAndExchange) {
    EXPECT_EQ(CpuInterruptsEnabled(), 1);
    CpuDisableInterrupts();
    EXPECT_EQ(CpuInterruptsEnabled(), 0);
    // Counted from after the disable, so the one check point belongs to enabling interrupts.
    std::uint64_t c0 = machine().checkPointCount();
    CpuEnableInterrupts();
    EXPECT_EQ(machine().checkPointCount() - c0, 1u);
    BYTE busy = 0;
    // The exchange returns the old value: 0 means the flag was free and is now taken, 1 that it
    // was already held.
    EXPECT_EQ(CpuExchangeByte(&busy, 1), 0);
    EXPECT_EQ(CpuExchangeByte(&busy, 1), 1);
    EXPECT_EQ(machine().checkPointCount() - c0, 1u);  // no check point inside
}

TEST_F(PlatformHwTest, DelayLoopCostsAFixedAmountPerIteration) {
    sim::Time t0 = now();
    DelayLoop(0);
    EXPECT_EQ(now(), t0);
    DelayLoop(65535);
    EXPECT_EQ(now() - t0, 65535 * machine().profile().delayLoopIteration);
}

TEST_F(PlatformHwTest, VectorsHoldTheDriversHandlerAndTheBiosOnes) {
    FARPTR bios = DosGetVector(0x0C);
    // IRQ 0 to 7 sit at vectors 08h to 0Fh, so IRQ 4 is 08h + 4 = 0Ch.
    EXPECT_EQ(bios, pc().biosHandler(4));
    FARPTR isr = IsrAddress(TestIsr);
    EXPECT_EQ(IsrAddress(TestIsr), isr);
    EXPECT_NE(IsrAddress(OtherIsr), isr);
    DosSetVector(0x0C, isr);
    EXPECT_EQ(DosGetVector(0x0C), isr);
    isrRuns = 0;
    machine().callCode(DosGetVector(0x0C), "test");
    EXPECT_EQ(isrRuns, 1);
    // Put back before the bad address is tried, so the last check proves that a refused set leaves
    // the vector unchanged.
    DosSetVector(0x0C, bios);
    EXPECT_THROW(DosSetVector(0x0C, 0x12345678), sim::Fault);
    EXPECT_EQ(DosGetVector(0x0C), bios);
}

TEST_F(PlatformHwTest, VirtualComDeviceAndBiosTable) {
    FARPTR vcd = Int2fGetDeviceEntry(VCD_DEVICE_ID);
    ASSERT_NE(vcd, 0u);
    EXPECT_EQ(Int2fGetDeviceEntry(0x0021), 0u);
    VxdApiCall(vcd, 4, 7, 0);
    EXPECT_TRUE(pc().vcdPortAcquired(0));
    VxdApiCall(vcd, 5, 0, 0);
    EXPECT_FALSE(pc().vcdPortAcquired(0));
    ASSERT_EQ(pc().vcdCalls().size(), 2u);
    // The record shows the argument order: the second argument arrives in dx, the third in ax.
    EXPECT_EQ(pc().vcdCalls()[0].dx, 4);
    EXPECT_EQ(pc().vcdCalls()[0].ax, 7);
    EXPECT_EQ(pc().vcdCalls()[1].cx, 0);
    EXPECT_THROW(VxdApiCall(vcd + 0x10, 4, 7, 0), sim::Fault);

    EXPECT_EQ(BiosDataWord(0), 0x3F8);
    EXPECT_EQ(BiosDataWord(2), 0x2F8);
    EXPECT_EQ(BiosDataWord(4), 0);
    EXPECT_EQ(BiosDataWord(6), 0);
    EXPECT_THROW(BiosDataWord(0x40), sim::Fault);

    sim::PcConfig cfg = defaultConfig();
    cfg.vcdPresent = false;
    cfg.com[0].type = sim::UartType::None;  // POST packs: COM2's UART is listed first
    rebuild(cfg);
    EXPECT_EQ(Int2fGetDeviceEntry(VCD_DEVICE_ID), 0u);
    EXPECT_EQ(BiosDataWord(0), 0x2F8);
    EXPECT_EQ(BiosDataWord(2), 0);
    // The port number counts from 1 here: COM3 is the word at offset (3 - 1) * 2 = 4.
    pc().setBiosComBase(3, 0x3E8);
    EXPECT_EQ(BiosDataWord(4), 0x3E8);
}

}  // namespace
