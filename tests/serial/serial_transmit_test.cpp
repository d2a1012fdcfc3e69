// The polled transmitter, alone and preempted by interrupts whose handlers
// send too.
#include <gtest/gtest.h>

#include <functional>

#include "tests/serial/serial_fixture.h"
#include "win31/mmsystem/mmsystem.h"

namespace serial_test {
namespace {

class TransmitTest : public SerialFixture {
protected:
    void SetUp() override { openUart(); }
    // Two bytes fill the shift register and THR: the next send must wait.
    void fillTransmitter() {
        SendByte(0xA0);
        SendByte(0xA1);
        ASSERT_FALSE(com1().lsr() & UART_LSR_THRE);
        clearTrace();
    }
    void expectIdleTransmitter() {
        EXPECT_EQ(gState.txBusy, 0);
        EXPECT_EQ(gState.txHead, gState.txTail);
        EXPECT_EQ(com1().txOverwritten(), 0u);
    }
};

TEST_F(TransmitTest, AnIdleSendWritesOnceThreIsSet) {
    SendByte(0x90);
    EXPECT_EQ(accesses(), (std::vector<std::string>{"in 3FD", "out 3F8 90"}));
    expectIdleTransmitter();
    settle();
    EXPECT_EQ(peer().bytes(), Bytes{0x90});
}

TEST_F(TransmitTest, ABusyTransmitterIsWaitedFor) {
    fillTransmitter();
    SendByte(0x90);
    // Polls until the first character has left the shift register.
    EXPECT_GT(count(0x3FD, false), 100u);
    EXPECT_EQ(thrWrites(), Bytes{0x90});
    expectIdleTransmitter();
    settle();
    EXPECT_EQ(peer().bytes(), (Bytes{0xA0, 0xA1, 0x90}));
}

TEST_F(TransmitTest, NothingIsSentWhileTheUartIsClosed) {
    CloseSerialPort();
    clearTrace();
    const WORD head = gState.txHead;
    SendByte(0x90);
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(gState.txHead, head);
    EXPECT_EQ(gState.txBusy, 0);
}

// The interrupt comes in while the task's send polls for THRE; its handler
// sends, and that byte goes out right after the task's, in the same call.
TEST_F(TransmitTest, ANestedSendIsQueuedAndSentByTheInterruptedCall) {
    fillTransmitter();
    std::size_t accessesBefore = 0, accessesAfter = 0;
    WORD queued = 0;
    machine().interruptAtCheckPoint(1, [&] {
        accessesBefore = trace().size();
        SendByte(0xB0);
        SendByte(0xB1);
        accessesAfter = trace().size();
        queued = (WORD)((gState.txHead - gState.txTail) & 0xFF);
    });
    SendByte(0x90);
    EXPECT_EQ(accessesAfter, accessesBefore) << "the nested calls touched a port";
    EXPECT_EQ(queued, 2);
    EXPECT_EQ(thrWrites(), (Bytes{0x90, 0xB0, 0xB1}));
    expectIdleTransmitter();
    settle();
    EXPECT_EQ(peer().bytes(), (Bytes{0xA0, 0xA1, 0x90, 0xB0, 0xB1}));
}

// The same through the whole receive path: a byte from the far end arrives
// while the task waits for THRE, and the application's input callback,
// called from the receive interrupt, sends a reply byte.
TEST_F(TransmitTest, AnInputCallbackSendingDuringATaskSendIsQueuedBehindIt) {
    gState.persistence = 0;
    std::size_t portAccessesInCallback = 0;
    DWORD cb = win31::registerFunctionCallback([&](HANDLE, UINT msg, DWORD, DWORD p1, DWORD) {
        if (msg != MIM_DATA) return;
        const std::size_t before = trace().size();
        SendByte(0xB0);
        portAccessesInCallback += trace().size() - before;
    });
    FARPTR client = GlobalLock(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, IC_SIZE));
    FarSetDword(client + IC_dwCallback, cb);
    FarSetDword(client + IC_dwFlags, CALLBACK_FUNCTION);
    gState.inputClients = client;

    // The byte is on its way for 100 us when the transmitter is filled; it
    // arrives 160 us into the 260 us that the next send waits for THRE.
    peer().send({0xF8}, 38400);
    advance(100 * sim::kMicrosecond);
    fillTransmitter();
    const std::uint64_t taken = machine().interruptsTaken();
    SendByte(0x90);
    EXPECT_EQ(machine().interruptsTaken() - taken, 1u);
    EXPECT_EQ(portAccessesInCallback, 0u);
    EXPECT_EQ(thrWrites(), (Bytes{0x90, 0xB0}));
    expectIdleTransmitter();
    settle();
    EXPECT_EQ(peer().bytes(), (Bytes{0xA0, 0xA1, 0x90, 0xB0}));
    win31::unregisterFunctionCallback(cb);
}

TEST_F(TransmitTest, ThreeHundredNestedSendsQueue255AndDropTheRest) {
    fillTransmitter();
    machine().interruptAtCheckPoint(1, [&] {
        for (int i = 0; i < 300; ++i) SendByte((BYTE)i);
    });
    SendByte(0x90);
    Bytes expected{0x90};
    for (int i = 0; i < 255; ++i) expected.push_back((BYTE)i);
    EXPECT_EQ(thrWrites(), expected);
    expectIdleTransmitter();
}

TEST_F(TransmitTest, BytesQueuedWhileTheQueueDrainsGoOutInTheSameCall) {
    fillTransmitter();
    // A first interrupt queues two bytes; a second one, while the first of
    // them is being waited for, queues another.
    machine().interruptAtCheckPoint(1, [&] {
        SendByte(0xB0);
        SendByte(0xB1);
        machine().interruptAtCheckPoint(150, [&] { SendByte(0xC0); });
    });
    SendByte(0x90);
    EXPECT_EQ(thrWrites(), (Bytes{0x90, 0xB0, 0xB1, 0xC0}));
    expectIdleTransmitter();
}

// Every interleaving: a task sends four bytes and one interrupt, at the
// k-th check point, sends one itself.  Wherever it lands, every byte reaches
// the line exactly once, the task's in order, and the ring is left empty.
TEST_F(TransmitTest, NoQueuedByteIsLeftBehindWhereverTheInterruptLands) {
    const Bytes task{0x90, 0x3C, 0x40, 0x3E};
    bool fired = false;
    auto run = [&](std::uint64_t k) {
        rebuildPc(defaultConfig());
        openUart();
        SendByte(0xA0);  // the shift register is busy from the start
        fired = false;
        if (k)
            machine().interruptAtCheckPoint(k, [&fired] {
                fired = true;
                SendByte(0xEE);
            });
        const std::uint64_t first = machine().checkPointCount();
        for (BYTE b : task) SendByte(b);
        const std::uint64_t points = machine().checkPointCount() - first;
        expectIdleTransmitter();
        settle();
        return points;
    };
    const std::uint64_t points = run(0);
    ASSERT_GT(points, 100u);
    for (std::uint64_t k = 1; k <= points + 1; ++k) {
        SCOPED_TRACE("interrupt at check point " + std::to_string(k));
        run(k);
        // The count above includes the check points of the LSR polls, which
        // run with interrupts off: past the last one with them on, stop.
        if (!fired) break;
        Bytes got = peer().bytes();
        ASSERT_EQ(got.size(), task.size() + 2);
        Bytes withoutNested;
        int nested = 0;
        for (BYTE b : got) {
            if (b == 0xEE)
                ++nested;
            else
                withoutNested.push_back(b);
        }
        EXPECT_EQ(nested, 1);
        Bytes expected{0xA0};
        expected.insert(expected.end(), task.begin(), task.end());
        EXPECT_EQ(withoutNested, expected);
        if (HasFailure()) break;
    }
}

// The same sweep with the ring already in use: an interrupt at the first
// check point queues two bytes, and a second interrupt lands anywhere in the
// rest of the send, including while the ring drains and at its release.
TEST_F(TransmitTest, NoQueuedByteIsLeftBehindWhileTheRingDrains) {
    bool fired = false;
    auto run = [&](std::uint64_t k) {
        rebuildPc(defaultConfig());
        openUart();
        fillTransmitter();
        machine().interruptAtCheckPoint(1, [] {
            SendByte(0xB0);
            SendByte(0xB1);
        });
        fired = false;
        if (k)
            machine().interruptAtCheckPoint(k, [&fired] {
                fired = true;
                SendByte(0xEE);
            });
        const std::uint64_t first = machine().checkPointCount();
        SendByte(0x90);
        const std::uint64_t points = machine().checkPointCount() - first;
        expectIdleTransmitter();
        settle();
        return points;
    };
    const std::uint64_t points = run(0);
    for (std::uint64_t k = 2; k <= points + 1; ++k) {
        SCOPED_TRACE("second interrupt at check point " + std::to_string(k));
        run(k);
        if (!fired) break;  // past the last check point with interrupts on
        Bytes got = peer().bytes();
        // The late interrupt after the call is a send of its own.
        const Bytes inCall{0xA0, 0xA1, 0x90, 0xB0, 0xB1, 0xEE};
        EXPECT_EQ(got, inCall);
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace serial_test
