// The receive interrupt taken for real (UART -> 8259 -> vector -> handler)
// with its persistence polling, error dropping and acknowledgement, and the
// persistence measurement.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "link/link.h"
#include "platform/windows.h"
#include "tests/serial/serial_fixture.h"

namespace serial_test {
namespace {

using Ops = std::vector<std::string>;

class IsrTest : public SerialFixture {
protected:
    // Polls of LSR between trace positions (from, to).
    std::size_t lsrReadsBetween(std::size_t from, std::size_t to) const {
        std::size_t n = 0;
        for (std::size_t i = from + 1; i < to; ++i)
            if (!trace()[i].write && trace()[i].port == 0x3FD) ++n;
        return n;
    }
    std::vector<std::size_t> positions(const std::string& op) const {
        std::vector<std::size_t> v;
        for (std::size_t i = 0; i < trace().size(); ++i)
            if (describe(trace()[i]) == op) v.push_back(i);
        return v;
    }
    // A byte sent at 57,600 baud to the UART at 38,400 arrives with a
    // framing error.  Interrupts stay off, so the handler has not seen it.
    void receiveBadByteWithInterruptsOff() {
        CpuDisableInterrupts();
        peer().send({0xF8}, 57600);
        advance(1 * sim::kMillisecond);
        ASSERT_TRUE(com1().lsr() & UART_LSR_DR);
        ASSERT_TRUE(com1().lsr() & UART_LSR_FE);
    }
    // Sends a byte and checks that one of its THRE polls read the error.
    void sendAndSeeTheErrorInAPoll() {
        clearTrace();
        SendByte(0x90);
        bool seen = false;
        for (const sim::PortAccess& a : trace())
            if (!a.write && a.port == 0x3FD && (a.value & UART_LSR_FE)) seen = true;
        ASSERT_TRUE(seen) << "no THRE poll read the framing error";
        ASSERT_FALSE(com1().lsr() & UART_LSR_FE) << "reading LSR should have cleared it";
    }
};

TEST_F(IsrTest, OneByteIsFollowedByExactlyPersistencePollsThenTheEoi) {
    for (WORD persistence : {0, 1, 300}) {
        SCOPED_TRACE(persistence);
        rebuildPc(defaultConfig());
        addRecordingClient();
        gState.persistence = persistence;
        openUart();
        const std::uint64_t taken = machine().interruptsTaken();
        peer().send({0xF8}, 38400);
        settle();

        EXPECT_EQ(machine().interruptsTaken() - taken, 1u);
        EXPECT_EQ(delivered(), std::vector<DWORD>{0xF8});
        Ops expected = {"in 3FA", "in 3FD", "in 3F8", "in 3FA"};
        expected.insert(expected.end(), persistence, "in 3FD");
        expected.push_back("out 20 64");
        EXPECT_EQ(accesses(), expected);
        EXPECT_EQ(gState.pollCountdown, 0);
    }
}

TEST_F(IsrTest, TheHandlerRunsAsAnInterruptWithTheFlagOff) {
    addRecordingClient();
    openUart();
    peer().send({0xF8, 0xFA}, 38400);
    settle();
    ASSERT_EQ(callbackInterruptFlags().size(), 2u);
    EXPECT_EQ(callbackInterruptFlags(), (std::vector<bool>{false, false}));
    EXPECT_TRUE(CpuInterruptsEnabled()) << "the flag comes back with the return";
    EXPECT_EQ(pc().biosHandlerRuns(4), 0u);
}

TEST_F(IsrTest, WithPersistenceZeroAFifoBurstIsTakenAndAcknowledgedAtOnce) {
    gState.fifoPresent = 1;
    gState.persistence = 0;
    addRecordingClient();
    openUart();
    // The burst lands in the FIFO while interrupts are off; the handler
    // then finds three bytes pending, one after another.
    CpuDisableInterrupts();
    peer().send({0xF8, 0xFA, 0xFC}, 38400);
    advance(2 * sim::kMillisecond);
    clearTrace();
    CpuEnableInterrupts();
    EXPECT_EQ(delivered(), (std::vector<DWORD>{0xF8, 0xFA, 0xFC}));
    EXPECT_EQ(accesses(), (Ops{"in 3FA", "in 3FD", "in 3F8", "in 3FA", "in 3FD", "in 3F8", "in 3FA",
                               "in 3FD", "in 3F8", "in 3FA", "out 20 64"}));
}

TEST_F(IsrTest, APersistentHandlerTakesAWholeBurstInOneInterrupt) {
    addRecordingClient();
    openUart();
    const std::uint64_t taken = machine().interruptsTaken();
    Bytes burst;
    for (int i = 0; i < 40; ++i) burst.push_back(i % 2 ? 0xF8 : 0xFE);
    peer().send(burst, 38400);
    settle();
    EXPECT_EQ(machine().interruptsTaken() - taken, 1u);
    EXPECT_EQ(delivered().size(), burst.size());
    EXPECT_EQ(com1().overruns(), 0u);
}

// A byte with a framing error restarts the count but is not handed on; a
// good one arriving 200 polls later is still taken in the same interrupt.
TEST_F(IsrTest, AFramingErrorIsDroppedAndALateByteStillTaken) {
    gState.persistence = 300;
    const sim::Time sendAt = 1 * sim::kMillisecond;

    // First run: the bad byte alone, to learn when the handler makes its
    // 200th poll after reading it.
    addRecordingClient();
    openUart();
    peer().sendAt(sendAt, {0xF8}, 57600);  // the UART runs at 38,400
    settle();
    EXPECT_TRUE(delivered().empty());
    std::vector<std::size_t> rbr = positions("in 3F8");
    ASSERT_EQ(rbr.size(), 1u);
    ASSERT_EQ(lsrReadsBetween(rbr[0], trace().size()), 300u);
    // rbr+1 is the IIR read; the polls follow.
    const sim::Time poll200 = trace()[rbr[0] + 1 + 200].at;
    const sim::Time firstEnd = sendAt + sim::charTime(57600);

    rebuildPc(defaultConfig());
    gState.persistence = 300;
    addRecordingClient();
    openUart();
    const std::uint64_t taken = machine().interruptsTaken();
    peer().sendAt(sendAt, {0xF8}, 57600);
    const sim::Time goodStart = poll200 - sim::charTime(38400);
    ASSERT_GE(goodStart, firstEnd);
    peer().sendAt(goodStart, {0xFA}, 38400);
    settle();

    EXPECT_EQ(delivered(), std::vector<DWORD>{0xFA});
    EXPECT_EQ(machine().interruptsTaken() - taken, 1u);
    rbr = positions("in 3F8");
    ASSERT_EQ(rbr.size(), 2u);
    EXPECT_EQ(lsrReadsBetween(rbr[0], rbr[1]), 200u);
    // The second byte restarts the count: 300 more polls before the EOI.
    EXPECT_EQ(lsrReadsBetween(rbr[1], trace().size()), 300u);
    EXPECT_EQ(describe(trace().back()), "out 20 64");
}

TEST_F(IsrTest, ErrorBitsDecideAndABreakAloneIsNotTested) {
    // A break comes with a framing error in the UART's status, so it is
    // dropped as such; the good bytes around it get through.
    addRecordingClient();
    gState.persistence = 0;
    openUart();
    peer().send({0xF8}, 38400);
    peer().sendBreakAt(0, 38400);
    peer().send({0xFA}, 38400);
    settle();
    EXPECT_EQ(delivered(), (std::vector<DWORD>{0xF8, 0xFA}));
    EXPECT_EQ(count(0x3F8, false), 3u) << "the break's byte is read all the same";
}

TEST_F(IsrTest, AnInterruptWithNothingPendingIsAcknowledgedAtOnce) {
    gState.persistence = 300;
    openUart();
    // Through the vector, as a stray interrupt on the line would come.
    const std::uint32_t isr = machine().vector(0x0C);
    machine().interruptAtCheckPoint(1, [&] { machine().callCode(isr, "test"); });
    advance(10 * sim::kMicrosecond);
    EXPECT_EQ(accesses(), (Ops{"in 3FA", "out 20 64"}));
}

// ---------------------------------------------------------------- measuring

class CalibrateTest : public SerialFixture {};

TEST_F(CalibrateTest, WithAFifoTheAnswerIsZeroAtOnce) {
    // COM1 of the default machine is a 16550A.
    gState.fifoPresent = DetectFifo(0x3F8);
    ASSERT_EQ(gState.fifoPresent, 1);
    const sim::Time before = now();
    EXPECT_EQ(CalibratePersistence(), 0);
    EXPECT_EQ(now(), before) << "not even the clock is read";
}

TEST_F(CalibrateTest, DefaultMachineGivesHalfTheLoopsThatFillAMillisecond) {
    const sim::MachineProfile& p = machine().profile();
    const DWORD start = timeGetTime();
    const WORD value = CalibratePersistence();
    const DWORD took = timeGetTime() - start;
    // One millisecond of delay-loop passes, halved, give or take the few
    // microseconds of clock reads in each pass and the step of 3.
    const double perMs = double(sim::kMillisecond) / double(p.delayLoopIteration);
    EXPECT_NEAR(value, perMs / 2, perMs * 0.01) << "measured " << value;
    EXPECT_LT(took, 5000u);
    RecordProperty("persistence", value);
    std::printf("CalibratePersistence on %s: %u (%u ms)\n", p.name.c_str(), value, (unsigned)took);
}

TEST_F(CalibrateTest, SlowerMachineGivesASmallerValue) {
    sim::PcConfig config = defaultConfig();
    config.profile = sim::MachineProfile::isa386();
    rebuildPc(config);
    const WORD slow = CalibratePersistence();
    rebuildPc(defaultConfig());
    const WORD fast = CalibratePersistence();
    EXPECT_LT(slow, fast);
    EXPECT_GT(slow, 0);
}

// A loop so fast that no run of it ever crosses a tick (the 16-bit count
// wraps first): the time limit ends the measurement, and there is nothing to
// recommend.
TEST_F(CalibrateTest, NoCrossingWithinFiveSecondsGivesZero) {
    sim::PcConfig config = defaultConfig();
    config.profile.delayLoopIteration = 1;
    rebuildPc(config);
    const sim::Time before = now();
    EXPECT_EQ(CalibratePersistence(), 0);
    const sim::Time took = now() - before;
    EXPECT_GE(took, 5000 * sim::kMillisecond);
    // The pass in progress at the limit: an edge wait and one loop run.
    EXPECT_LT(took, 5003 * sim::kMillisecond);
}

// A loop so slow that four runs of it already cross a tick: from then on
// every pass crosses, and the 50th crossing ends the measurement long before
// the time limit.
TEST_F(CalibrateTest, FiftyCrossingsEndTheMeasurement) {
    sim::PcConfig config = defaultConfig();
    config.profile.delayLoopIteration = 100 * sim::kMicrosecond;
    rebuildPc(config);
    const sim::Time before = now();
    // 9 runs (900 us) still fit after an edge, 12 do not: best 12, halved.
    EXPECT_EQ(CalibratePersistence(), 6);
    const sim::Time took = now() - before;
    // A few passes of one millisecond to climb, then 50 crossing passes of
    // an edge wait and 1.2 ms of loop each.
    EXPECT_LT(took, 150 * sim::kMillisecond);
    EXPECT_GT(took, 100 * sim::kMillisecond);
}

// Receive errors that a task-time LSR read takes from a byte.
// The THRE poll clears the UART's error bits; the byte must still be
// dropped when the handler reads it, and the next good byte must not be.
TEST_F(IsrTest, AnErrorReadByATransmitterPollStillDropsItsByte) {
    addRecordingClient();
    gState.persistence = 0;
    openUart();
    receiveBadByteWithInterruptsOff();
    sendAndSeeTheErrorInAPoll();
    CpuEnableInterrupts();
    settle();
    EXPECT_TRUE(delivered().empty()) << "the noisy byte was delivered as good";
    EXPECT_EQ(gState.rxErrorsSeen, 0);

    peer().send({0xFA}, 38400);
    settle();
    EXPECT_EQ(delivered(), std::vector<DWORD>{0xFA});
    EXPECT_EQ(peer().bytes(), Bytes{0x90});
}

// A drain throws the errored byte away; the errors kept for it must go with
// it, or the next good byte would be dropped in its place.
TEST_F(IsrTest, ADrainForgetsTheErrorsOfTheBytesItDiscards) {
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
        rebuildPc(defaultConfig());
        addRecordingClient();
        gState.persistence = 0;
        openUart();
        receiveBadByteWithInterruptsOff();
        sendAndSeeTheErrorInAPoll();
        c.drain();
        CpuEnableInterrupts();
        settle();
        EXPECT_TRUE(delivered().empty());

        peer().send({0xFA}, 38400);
        settle();
        EXPECT_EQ(delivered(), std::vector<DWORD>{0xFA});
    }
}

}  // namespace
}  // namespace serial_test
