#include "sim/pc.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

std::vector<Pc*>& livePcs() {
    static std::vector<Pc*> pcs;
    return pcs;
}

constexpr std::uint16_t kMasterBase = 0x20;
constexpr std::uint16_t kSlaveBase = 0xA0;
constexpr std::uint8_t kNonSpecificEoi = 0x20;
constexpr std::uint16_t kVcdDeviceId = 0x000E;
constexpr std::uint16_t kVcdAcquirePort = 4;
constexpr std::uint16_t kVcdFreePort = 5;

std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}

}  // namespace

std::uint8_t irqVector(int irq) {
    return static_cast<std::uint8_t>(irq < 8 ? kMasterVectorBase + irq
                                             : kSlaveVectorBase + (irq - 8));
}

Pc::Pc(const PcConfig& config) : config_(config), machine_(new Machine(config.profile)) {
    Machine& m = *machine_;
    m.setTracing(config_.tracePorts);

    master_.reset(new Pic(m, kMasterBase, "master"));
    slave_.reset(new Pic(m, kSlaveBase, "slave"));
    master_->attachSlave(slave_.get(), kCascadeLine);
    m.setInterruptController(master_.get());
    master_->biosInit(kMasterVectorBase, config_.masterMask);
    slave_->biosInit(kSlaveVectorBase, config_.slaveMask);

    // The BIOS's own hardware-interrupt handlers: nothing to service, just
    // the end of interrupt so that the line is not left in service.
    for (int irq = 0; irq < 16; ++irq) {
        biosHandlers_[irq] = m.registerCode(
            [this, irq] {
                ++biosRuns_[irq];
                if (irq >= 8) machine_->portOut(kSlaveBase, kNonSpecificEoi);
                machine_->portOut(kMasterBase, kNonSpecificEoi);
            },
            "BIOS handler of IRQ " + std::to_string(irq));
        m.setVector(irqVector(irq), biosHandlers_[irq]);
    }

    vcdEntry_ = m.registerCode(
        [this] { machine_->fault("the virtual COM device's API entry was called as plain code"); },
        "virtual COM device API entry");

    unsigned biosSlot = 0;
    for (int i = 0; i < 4; ++i) {
        lines_[i].reset(new SerialLine(m));
        const UartConfig& u = config_.com[i];
        if (u.type == UartType::None) continue;
        if (u.irq > 15)
            m.fault("COM" + std::to_string(i + 1) + ": IRQ " + std::to_string(u.irq) +
                    " does not exist");
        if (u.irq == kCascadeLine)
            m.fault("COM" + std::to_string(i + 1) +
                    ": IRQ 2 is the cascade input (an ISA card's IRQ 2 arrives as IRQ 9)");
        uarts_[i].reset(new Uart(m, u.type, u.base, "COM" + std::to_string(i + 1)));
        uarts_[i]->connect(lines_[i].get());
        int irq = u.irq;
        irqWires_[i] = IrqWire{this, irq, i};
        uarts_[i]->onIrqOutput(&IrqWire::output, &irqWires_[i]);
        if (config_.biosListsFittedPorts) {
            // POST packs the ports it finds into the table in COM order.
            bda_[2 * biosSlot] = static_cast<std::uint8_t>(u.base & 0xFF);
            bda_[2 * biosSlot + 1] = static_cast<std::uint8_t>(u.base >> 8);
            ++biosSlot;
        }
    }
    if (!config_.biosListsFittedPorts) {
        for (int i = 0; i < 4; ++i) setBiosComBase(i + 1, config_.biosComBase[i]);
    }
    livePcs().push_back(this);
}

Pc::~Pc() {
    auto& live = livePcs();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    for (auto& u : uarts_) u.reset();
    for (auto& l : lines_) l.reset();
}

Pc& Pc::current() {
    auto& live = livePcs();
    if (live.empty()) throw Fault{"no simulated PC is alive: construct a sim::Pc first", 0};
    return *live.back();
}

bool Pc::hasCurrent() { return !livePcs().empty(); }

Uart* Pc::uart(int com) {
    if (com < 1 || com > 4) machine_->fault("no COM" + std::to_string(com));
    return uarts_[com - 1].get();
}

SerialLine& Pc::line(int com) {
    if (com < 1 || com > 4) machine_->fault("no COM" + std::to_string(com));
    return *lines_[com - 1];
}

Uart* Pc::uartAt(std::uint16_t base) {
    for (auto& u : uarts_) {
        if (u && u->base() == base) return u.get();
    }
    return nullptr;
}

void Pc::wireIrq(int irq, bool high, int com) {
    std::uint8_t bit = static_cast<std::uint8_t>(1u << com);
    if (high) {
        irqDrivers_[irq] |= bit;
    } else {
        irqDrivers_[irq] &= static_cast<std::uint8_t>(~bit);
    }
    std::uint8_t d = irqDrivers_[irq];
    if (d & (d - 1))
        machine_->fault(
            "IRQ " + std::to_string(irq) +
            " driven by two UARTs at once: sharing an edge-triggered ISA line not modelled");
    bool level = d != 0;
    if (irq < 8) {
        master_->setInput(irq, level);
    } else {
        slave_->setInput(irq - 8, level);
    }
}

std::uint16_t Pc::biosDataWord(std::uint16_t offset) const {
    if (offset + 1u >= sizeof bda_)
        machine_->fault("BIOS data area word at 0040:" + hex4(offset) +
                        " not modelled (only the COM and LPT bases)");
    return static_cast<std::uint16_t>(bda_[offset] | (bda_[offset + 1] << 8));
}

void Pc::setBiosComBase(int com, std::uint16_t base) {
    if (com < 1 || com > 4) machine_->fault("BIOS data area: no COM" + std::to_string(com));
    bda_[2 * (com - 1)] = static_cast<std::uint8_t>(base & 0xFF);
    bda_[2 * (com - 1) + 1] = static_cast<std::uint8_t>(base >> 8);
}

std::uint32_t Pc::biosHandler(int irq) const { return biosHandlers_[irq & 15]; }

std::uint64_t Pc::biosHandlerRuns(int irq) const { return biosRuns_[irq & 15]; }

bool Pc::vcdPortAcquired(int comIndex) const {
    return comIndex >= 0 && comIndex < 4 && vcdAcquired_[comIndex];
}

std::uint32_t Pc::getDeviceEntry(std::uint16_t deviceId) {
    ++deviceQueries_;
    if (deviceId == kVcdDeviceId && config_.vcdPresent) return vcdEntry_;
    return 0;  // no such virtual device, or none with a protected-mode API
}

void Pc::vxdCall(std::uint32_t entry, std::uint16_t dx, std::uint16_t ax, std::uint16_t cx) {
    if (entry == 0 || entry != vcdEntry_ || !config_.vcdPresent)
        machine_->fault("far call to " + hex4(entry >> 16) + ":" + hex4(entry) +
                        ": no virtual device API there");
    vcdCalls_.push_back({machine_->now(), dx, ax, cx});
    if (dx != kVcdAcquirePort && dx != kVcdFreePort)
        machine_->fault("virtual COM device: API function DX=" + std::to_string(dx) +
                        " not modelled");
    if (cx > 3)
        machine_->fault("virtual COM device: port index CX=" + std::to_string(cx) +
                        " not modelled");
    if (dx == kVcdAcquirePort && config_.vcdRefusesAcquire) {
        ++vcdRefusals_;  // the port stays with its owner
        return;
    }
    vcdAcquired_[cx] = dx == kVcdAcquirePort;
}

}  // namespace sim
