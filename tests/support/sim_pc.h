// The hardware fixture: a fresh simulated PC per test, with a test peer on
// COM1's serial line that records what it receives and sends on request.
//
//   class MyTest : public SimPcFixture {};
//   TEST_F(MyTest, Something) {
//       outb(0x3FB, 0x03);
//       peer().sendAt(now() + 10 * sim::kMicrosecond, {0x90, 0x3C, 0x40}, 38400);
//       advance(2 * sim::kMillisecond);
//       EXPECT_EQ(peer().bytes(), (std::vector<std::uint8_t>{...}));
//   }
//
// A test that wants another machine calls rebuild(config) first; the peer
// is then on the new PC's COM1 (or the port given).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/farmem.h"
#include "sim/line.h"
#include "sim/machine.h"
#include "sim/pc.h"
#include "sim/uart.h"

// The device at the far end of a line: records every character with its
// arrival time and rate, and sends characters at a given rate, back to back
// when they are asked for at the same time.
class TestPeer : public sim::LineEnd {
public:
    TestPeer(sim::Pc& pc, int com);
    ~TestPeer() override;

    struct Rx {
        sim::Time at;        // arrival (end of the stop bit)
        std::uint8_t value;  // as the peer's receiver took it (see rxBaud)
        std::uint32_t baud;  // the sender's rate
        bool garbled;        // sent at a rate other than rxBaud
        std::uint8_t sent;   // the value the PC sent
    };
    const std::vector<Rx>& received() const { return rx_; }
    // The values as sent by the PC (whatever the peer's rate).
    std::vector<std::uint8_t> bytes() const;
    void clear() { rx_.clear(); }
    // The rate the peer's own receiver runs at; 0 (the default) takes every
    // character at the sender's rate.
    void setRxBaud(std::uint32_t baud) { rxBaud_ = baud; }

    // Sends `data` starting at `at` (not before now), one character after
    // another at `baud`; if the peer is still sending, the first waits.
    void sendAt(sim::Time at, const std::vector<std::uint8_t>& data, std::uint32_t baud);
    void send(const std::vector<std::uint8_t>& data, std::uint32_t baud);  // from now
    void sendBreakAt(sim::Time at, std::uint32_t baud);
    // When everything asked for so far will have arrived at the PC.
    sim::Time sendingUntil() const { return sendEnd_; }

    void lineReceive(const sim::LineChar& c) override;

private:
    sim::Pc& pc_;
    int com_;
    std::vector<Rx> rx_;
    std::uint32_t rxBaud_ = 0;
    sim::Time sendEnd_ = 0;
};

class SimPcFixture : public ::testing::Test {
protected:
    SimPcFixture();
    ~SimPcFixture() override;

    // COM1 a 16550A at 3F8h/IRQ 4, COM2 a 16550A at 2F8h/IRQ 3, tracing on.
    static sim::PcConfig defaultConfig();
    // A new PC (the old one goes), the peer on port `peerCom`.
    void rebuild(const sim::PcConfig& config, int peerCom = 1);
    // COM1's UART type changed, everything else default.
    void rebuildWithCom1(sim::UartType type);

    sim::Pc& pc() { return *pc_; }
    sim::Machine& machine() { return pc_->machine(); }
    sim::FarMemory& farMemory() { return pc_->farMemory(); }
    sim::Uart& com1();  // fails the test when COM1 has no UART
    TestPeer& peer() { return *peer_; }

    // Processor port accesses, as the driver's inp/outp make them (charged,
    // traced, check points).
    void outb(std::uint16_t port, std::uint8_t value);
    std::uint8_t inb(std::uint16_t port);
    // 8N1 at `divisor` on the UART at `base`, as a driver programs it (DLAB
    // on, the two latch bytes, DLAB off).
    void programUart(std::uint16_t base, std::uint16_t divisor);

    sim::Time now() const { return pc_->now(); }
    // Idles for dt (events run, interrupts are taken if the flag is set).
    void advance(sim::Time dt) { pc_->advance(dt); }
    void advanceTo(sim::Time t) { pc_->machine().idleUntil(t); }

    const std::vector<sim::PortAccess>& trace() const { return pc_->trace(); }
    void clearTrace() { pc_->machine().clearTrace(); }
    // The writes in the trace, as (port, value) pairs, optionally only to ports
    // in [first, first + count).
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes(std::uint16_t first = 0,
                                                               unsigned count = 0x10000) const;

    // Registers a host function as an interrupt handler and points `vector` at it.
    void hookVector(std::uint8_t vector, std::function<void()> handler);

private:
    std::unique_ptr<sim::Pc> pc_;
    std::unique_ptr<TestPeer> peer_;
};
