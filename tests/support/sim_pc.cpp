/*
 * Puts a scripted device on side 1 of a simulated serial line and drives the PC at its other end
 * through port accesses. Incoming characters reach the peer through lineReceive and collect in
 * rx_; outgoing ones become machine events, so they move only as simulated time advances. The
 * fixture owns both objects and replaces them together, which leaves earlier references to either
 * one dangling.
 */
#include "tests/support/sim_pc.h"

#include <algorithm>

TestPeer::TestPeer(sim::Pc& pc, int com) : pc_(pc), com_(com) { pc_.line(com_).attach(1, this); }

TestPeer::~TestPeer() {
    // pc_ is a bare reference, so the line is touched only while a PC exists.
    if (sim::Pc::hasCurrent()) pc_.line(com_).attach(1, nullptr);
}

std::vector<std::uint8_t> TestPeer::bytes() const {
    std::vector<std::uint8_t> v;
    for (const Rx& r : rx_) v.push_back(r.sent);
    return v;
}

void TestPeer::lineReceive(const sim::LineChar& c) {
    // With no receiver rate set, value stays equal to sent and garbled stays false.
    Rx r{pc_.now(), c.value, c.baud, false, c.value};
    if (rxBaud_ != 0) {
        sim::Received got = sim::receiveAt(c, rxBaud_);
        r.value = got.value;
        r.garbled = got.garbled;
    }
    rx_.push_back(r);
}

void TestPeer::sendAt(sim::Time at, const std::vector<std::uint8_t>& data, std::uint32_t baud) {
    sim::Machine& m = pc_.machine();
    // The latest of the three wins: nothing is scheduled in the past or on top of characters still
    // queued.
    sim::Time t = std::max({at, m.now(), sendEnd_});
    sim::Time ct = sim::charTime(baud);
    sim::SerialLine* line = &pc_.line(com_);
    for (std::uint8_t b : data) {
        m.schedule(t, [line, b, baud] { line->transmit(1, b, baud); });
        t += ct;
    }
    sendEnd_ = t;
}

void TestPeer::send(const std::vector<std::uint8_t>& data, std::uint32_t baud) {
    sendAt(pc_.now(), data, baud);
}

void TestPeer::sendBreakAt(sim::Time at, std::uint32_t baud) {
    sim::Machine& m = pc_.machine();
    sim::Time t = std::max({at, m.now(), sendEnd_});
    sim::SerialLine* line = &pc_.line(com_);
    m.schedule(t, [line, baud] { line->transmitBreak(1, baud); });
    sendEnd_ = t + sim::charTime(baud);
}

sim::PcConfig SimPcFixture::defaultConfig() {
    sim::PcConfig c;
    c.tracePorts = true;
    return c;
}

SimPcFixture::SimPcFixture() { rebuild(defaultConfig()); }

SimPcFixture::~SimPcFixture() {
    peer_.reset();
    pc_.reset();
}

void SimPcFixture::rebuild(const sim::PcConfig& config, int peerCom) {
    peer_.reset();
    // The peer detaches from a live line first; the old PC then goes before the new one is
    // constructed, so the two never coexist.
    pc_.reset();
    pc_.reset(new sim::Pc(config));
    peer_.reset(new TestPeer(*pc_, peerCom));
}

void SimPcFixture::rebuildWithCom1(sim::UartType type) {
    sim::PcConfig c = defaultConfig();
    c.com[0].type = type;
    rebuild(c);
}

sim::Uart& SimPcFixture::com1() {
    sim::Uart* u = pc_->uart(1);
    if (!u) throw sim::Fault{"the test asked for COM1's UART, but none is fitted", now()};
    return *u;
}

void SimPcFixture::outb(std::uint16_t port, std::uint8_t value) {
    pc_->machine().portOut(port, value);
}

std::uint8_t SimPcFixture::inb(std::uint16_t port) { return pc_->machine().portIn(port); }

void SimPcFixture::programUart(std::uint16_t base, std::uint16_t divisor) {
    using namespace sim::uart;
    // DLAB maps the divisor latch over the first two registers; divisor 0180h goes out as 80h,
    // then 01h.
    outb(base + LCR, LCR_DLAB);
    outb(base + DLL, divisor & 0xFF);
    outb(base + DLM, divisor >> 8);
    outb(base + LCR, LCR_8N1);
}

std::vector<std::pair<std::uint16_t, std::uint8_t>> SimPcFixture::writes(std::uint16_t first,
                                                                         unsigned count) const {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> v;
    for (const sim::PortAccess& a : trace()) {
        // Testing the lower bound first keeps the subtraction from going negative; first 3F8h with
        // count 8 accepts 3F8h to 3FFh.
        if (a.write && a.port >= first && unsigned(a.port - first) < count)
            v.emplace_back(a.port, a.value);
    }
    return v;
}

void SimPcFixture::hookVector(std::uint8_t vector, std::function<void()> handler) {
    sim::Machine& m = pc_->machine();
    m.setVector(vector, m.registerCode(std::move(handler), "test handler"));
}
