// A whole simulated PC: the machine (clock, events, processor, bus), the
// 8259A pair, up to four UARTs each on its own serial line, the BIOS data
// area, the interrupt vector table with the BIOS's default handlers, the
// virtual COM device of Windows' enhanced mode, and far memory.
//
// The platform calls of the driver (platform/hw.h, platform/farmem.h) go to
// the most recently constructed Pc that is still alive (Pc::current()), and
// through it to its Machine (Machine::current()).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/farmem.h"
#include "sim/line.h"
#include "sim/machine.h"
#include "sim/pic.h"
#include "sim/uart.h"

namespace sim {

struct UartConfig {
    UartType type = UartType::None;
    std::uint16_t base = 0;
    std::uint8_t irq = 0;
};

struct PcConfig {
    MachineProfile profile = MachineProfile::isa486();
    // COM1..COM4.  COM1 and COM2 are fitted by default; COM3 and COM4 have
    // their usual addresses but no UART.
    UartConfig com[4] = {
        {UartType::U16550A, 0x3F8, 4},
        {UartType::U16550A, 0x2F8, 3},
        {UartType::None, 0x3E8, 4},
        {UartType::None, 0x2E8, 3},
    };
    // What the BIOS data area reports at 0040:0000..0007 (0 = no port).  By
    // default the BIOS lists the UARTs it found, in COM order, as POST does.
    bool biosListsFittedPorts = true;
    std::uint16_t biosComBase[4] = {0, 0, 0, 0};  // used when biosListsFittedPorts is false
    // The masks DOS and the BIOS leave: timer, keyboard, cascade and the
    // floppy on the master; IRQ 9 and the hard disk on the slave.
    std::uint8_t masterMask = 0xB8;
    std::uint8_t slaveMask = 0xBD;
    // Windows in enhanced mode has the virtual COM device; in standard mode
    // (or under plain DOS) there is none.
    bool vcdPresent = true;
    // Another virtual machine (a DOS box's communications program) holds the
    // port: the VCD refuses every acquire.  The driver does not look at the
    // outcome and programs the UART all the same.
    bool vcdRefusesAcquire = false;
    bool tracePorts = false;
};

// The vectors of the hardware interrupts as the BIOS programs the 8259s.
constexpr std::uint8_t kMasterVectorBase = 0x08;
constexpr std::uint8_t kSlaveVectorBase = 0x70;
constexpr int kCascadeLine = 2;
std::uint8_t irqVector(int irq);

class Pc {
public:
    explicit Pc(const PcConfig& config = PcConfig());
    ~Pc();
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    static Pc& current();
    static bool hasCurrent();

    const PcConfig& config() const { return config_; }
    Machine& machine() { return *machine_; }
    FarMemory& farMemory() { return machine_->farMemory(); }
    Pic& masterPic() { return *master_; }
    Pic& slavePic() { return *slave_; }

    // COM1..COM4 (com = 1..4).  uart() is null where no UART is fitted; the
    // line exists for every port.
    Uart* uart(int com);
    SerialLine& line(int com);
    // The UART at a base address, or null.
    Uart* uartAt(std::uint16_t base);

    // ---- BIOS data area, 0040:0000 onwards (COM bases 0..7, LPT bases 8..15)
    std::uint16_t biosDataWord(std::uint16_t offset) const;
    void setBiosComBase(int com, std::uint16_t base);

    // ---- interrupt vectors
    // The address of the BIOS's default handler of a hardware IRQ (it only
    // acknowledges the 8259s with a non-specific end of interrupt), and how
    // often each has run: an interrupt the driver did not take shows up here.
    std::uint32_t biosHandler(int irq) const;
    std::uint64_t biosHandlerRuns(int irq) const;

    // ---- the virtual COM device
    struct VcdCall {
        Time at;
        std::uint16_t dx, ax, cx;
    };
    bool vcdPresent() const { return config_.vcdPresent; }
    std::uint32_t vcdEntry() const { return vcdEntry_; }
    const std::vector<VcdCall>& vcdCalls() const { return vcdCalls_; }
    // Which COM ports (0..3) are held through the VCD right now.
    bool vcdPortAcquired(int comIndex) const;
    // Acquire calls the VCD refused (vcdRefusesAcquire).
    unsigned vcdRefusals() const { return vcdRefusals_; }
    unsigned deviceEntryQueries() const { return deviceQueries_; }
    // What the platform calls do (win31/sdk/hw.cpp).
    std::uint32_t getDeviceEntry(std::uint16_t deviceId);
    void vxdCall(std::uint32_t entry, std::uint16_t dx, std::uint16_t ax, std::uint16_t cx);

    // ---- conveniences
    Time now() const { return machine_->now(); }
    void advance(Time dt) { machine_->idleUntil(machine_->now() + dt); }
    const std::vector<PortAccess>& trace() const { return machine_->trace(); }

private:
    void wireIrq(int irq, bool high, int com);
    // What each UART's interrupt output is wired to.
    struct IrqWire {
        Pc* pc;
        int irq;
        int com;
        static void output(void* context, bool high) {
            IrqWire& w = *static_cast<IrqWire*>(context);
            w.pc->wireIrq(w.irq, high, w.com);
        }
    };
    IrqWire irqWires_[4] = {};

    PcConfig config_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<Pic> master_;
    std::unique_ptr<Pic> slave_;
    std::unique_ptr<SerialLine> lines_[4];
    std::unique_ptr<Uart> uarts_[4];
    std::uint8_t irqDrivers_[16] = {};  // bit per COM index driving each IRQ line high
    std::uint8_t bda_[16] = {};
    std::uint32_t biosHandlers_[16] = {};
    std::uint64_t biosRuns_[16] = {};
    std::uint32_t vcdEntry_ = 0;
    std::vector<VcdCall> vcdCalls_;
    bool vcdAcquired_[4] = {};
    unsigned vcdRefusals_ = 0;
    unsigned deviceQueries_ = 0;
};

}  // namespace sim
