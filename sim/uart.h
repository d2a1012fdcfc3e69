// The PC's serial UART: 8250, 16450, 16550 and 16550A, as their data sheets
// describe them at the register level.
//
// Registers at base + 0..7: RBR/THR (DLL with DLAB), IER (DLM with DLAB),
// IIR/FCR, LCR, MCR, LSR, MSR, SCR, with their read side effects: reading
// IIR clears a transmitter-empty indication it reports, reading LSR clears
// OE/PE/FE/BI, reading MSR clears the delta bits, reading RBR takes the
// byte.  The receiver and transmitter run at 115200 / divisor baud (clock
// 1.8432 MHz).  The transmitter is double-buffered: a byte written to an
// idle UART moves into the shift register at once (THRE stays set, TEMT
// clears); one written while the shift register is busy waits in THR, with
// THRE clear, until the shift register's character ends.  The 16550A's FIFO
// (16 bytes each way, trigger levels 1/4/8/14, character timeout after four
// character times) is modelled; the 16550 has the same FIFO but reports only
// IIR bit 7 when it is on; the 8250 and 16450 have none and ignore FCR, and
// the 8250 has no scratch register.
//
// Only 8 data bits, no parity, 1 stop bit carry data; sending or receiving a
// character in another format, sending a break, loopback mode and writes to
// LSR or MSR (factory test) are model faults.  So is a character at
// divisor 0.
//
// Power-on state, as the BIOS leaves a port it found: LCR 03h, divisor 12
// (9600 baud), IER 00h, MCR 00h, FIFO off.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/line.h"

namespace sim {

class Machine;

enum class UartType { None, U8250, U16450, U16550, U16550A };
const char* uartTypeName(UartType t);

// Register offsets and bits, named as in the data sheet.
namespace uart {
constexpr std::uint16_t RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2, LCR = 3,
                        MCR = 4, LSR = 5, MSR = 6, SCR = 7;
constexpr std::uint8_t IER_ERBFI = 0x01, IER_ETBEI = 0x02, IER_ELSI = 0x04, IER_EDSSI = 0x08;
constexpr std::uint8_t IIR_NO_INT = 0x01, IIR_RLS = 0x06, IIR_RDA = 0x04, IIR_CTI = 0x0C,
                       IIR_THRE = 0x02, IIR_MS = 0x00, IIR_FIFO_ON = 0x80, IIR_FIFO_USABLE = 0x40;
constexpr std::uint8_t FCR_ENABLE = 0x01, FCR_CLEAR_RX = 0x02, FCR_CLEAR_TX = 0x04, FCR_DMA = 0x08,
                       FCR_TRIGGER_MASK = 0xC0;
constexpr std::uint8_t LCR_WORD_MASK = 0x3F, LCR_8N1 = 0x03, LCR_BREAK = 0x40, LCR_DLAB = 0x80;
constexpr std::uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08,
                       MCR_LOOP = 0x10;
constexpr std::uint8_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
                       LSR_THRE = 0x20, LSR_TEMT = 0x40, LSR_FIFO_ERROR = 0x80;
constexpr std::uint8_t LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;
constexpr std::uint8_t MSR_DCTS = 0x01, MSR_DDSR = 0x02, MSR_TERI = 0x04, MSR_DDCD = 0x08,
                       MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_RI = 0x40, MSR_DCD = 0x80;
constexpr std::uint32_t kClockBaud = 115200;  // 1.8432 MHz / 16
constexpr unsigned kFifoSize = 16;
}  // namespace uart

class Uart : public PortDevice, public LineEnd {
public:
    Uart(Machine& m, UartType type, std::uint16_t base, std::string name);
    ~Uart() override;
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    // Side 0 of `line` is this UART.
    void connect(SerialLine* line);
    // Called with the new level of the interrupt output as it reaches the
    // bus (INTRPT gated by OUT2), whenever it changes, and once at once.
    using IrqSink = void (*)(void* context, bool high);
    void onIrqOutput(IrqSink fn, void* context);

    UartType type() const { return type_; }
    std::uint16_t base() const { return base_; }
    const std::string& name() const { return name_; }

    // ---- datasheet state, for tests and tools (no side effects)
    std::uint8_t ier() const { return ier_; }
    std::uint8_t lcr() const { return lcr_; }
    std::uint8_t mcr() const { return mcr_; }
    std::uint8_t scr() const { return scr_; }
    std::uint8_t lsr() const {
        std::uint8_t v = static_cast<std::uint8_t>(lsrErrors_ | txStatus_);
        if (rxCount_ > 0 || rxStuck_) v |= uart::LSR_DR;
        if (fifoOn_ && rxCount_ > 0 && fifoHoldsAnError()) v |= uart::LSR_FIFO_ERROR;
        return v;
    }
    std::uint8_t iir() const;
    std::uint16_t divisor() const { return divisor_; }
    std::uint32_t baud() const;  // 0 at divisor 0
    bool fifoEnabled() const { return fifoOn_; }
    unsigned rxCount() const { return rxCount_; }
    unsigned txCount() const { return txCount_; }
    unsigned triggerLevel() const { return trigger_; }
    bool interruptPending() const { return (iir() & uart::IIR_NO_INT) == 0; }
    bool irqOutput() const { return irqOut_; }
    std::uint64_t overruns() const { return overruns_; }
    // Bytes written to a full THR or transmit FIFO, which the chip loses.
    std::uint64_t txOverwritten() const { return txOverwritten_; }
    std::uint64_t charactersSent() const { return sent_; }
    std::uint64_t charactersReceived() const { return received_; }

    // The modem-status inputs (what the cable's far end drives).
    void setModemInputs(bool cts, bool dsr, bool ri, bool dcd);

    // ---- fault modes for reliability runs (a damaged or jammed chip)
    // A receiver whose data-ready never drops: LSR always shows DR and RBR
    // gives the last byte again when nothing new has come in.  The
    // received-data interrupt stays pending while it is enabled.
    void setReceiverStuck(bool on);
    bool receiverStuck() const { return rxStuck_; }
    // A transmitter that never drains: the character on the line when it
    // jams still ends, but nothing more leaves; THRE and TEMT stay clear, and
    // bytes written meanwhile pile up in THR (or the FIFO) and overwrite its
    // last place as on a full chip.  Clearing the fault lets them go.
    void setTransmitterStuck(bool on);
    bool transmitterStuck() const { return txStuck_; }

    // PortDevice
    std::uint8_t portRead(std::uint16_t port) override;
    void portWrite(std::uint16_t port, std::uint8_t value) override;
    bool readIsSteady(std::uint16_t port) const override;
    // LineEnd
    void lineReceive(const LineChar& c) override;

private:
    struct RxEntry {
        std::uint8_t value;
        std::uint8_t errors;  // LSR_PE / LSR_FE / LSR_BI of this character
    };
    bool hasFifo() const { return type_ == UartType::U16550 || type_ == UartType::U16550A; }
    unsigned rxCapacity() const { return fifoOn_ ? uart::kFifoSize : 1; }
    unsigned txCapacity() const { return fifoOn_ ? uart::kFifoSize : 1; }
    // Only 8N1 at a divisor other than 0 carries data.
    void checkFormat(const char* what) const {
        if (divisor_ == 0 || (lcr_ & uart::LCR_WORD_MASK) != uart::LCR_8N1) formatFault(what);
    }
    [[noreturn]] void formatFault(const char* what) const;
    bool fifoHoldsAnError() const;
    void refreshTxStatus();  // after any change of txCount_, tsrBusy_ or txStuck_
    std::uint8_t readRbr();
    std::uint8_t readIir();
    std::uint8_t readLsr();
    void writeThr(std::uint8_t v);
    void writeFcr(std::uint8_t v);
    void startNextCharacter();
    void shiftRegisterDone();
    void restartTimeout();
    void characterTimeout();
    Time characterTime() const;  // of the current divisor (not 0)
    void refreshRate() const;
    void clearRx();
    void clearTx();
    void updateIrq();  // recomputes the interrupt output

    Machine& machine_;
    UartType type_;
    std::uint16_t base_;
    std::string name_;
    SerialLine* line_ = nullptr;
    IrqSink irqSink_ = nullptr;
    void* irqContext_ = nullptr;
    Timer tsrTimer_;      // the shift register's character ends
    Timer timeoutTimer_;  // the receiver's character timeout
    // baud() and characterTime() of rateDivisor_ (0: none yet).
    mutable std::uint16_t rateDivisor_ = 0;
    mutable std::uint32_t rateBaud_ = 0;
    mutable Time rateCharTime_ = 0;

    std::uint8_t ier_ = 0;
    std::uint8_t lcr_ = uart::LCR_8N1;
    std::uint8_t mcr_ = 0;
    std::uint8_t scr_ = 0;
    std::uint8_t msr_ = 0;
    std::uint16_t divisor_ = 12;
    std::uint8_t lsrErrors_ = 0;  // OE/PE/FE/BI as latched for the next LSR read
    std::uint8_t txStatus_ = uart::LSR_THRE | uart::LSR_TEMT;  // of the transmitter
    std::uint8_t lastRbr_ = 0;

    bool fifoOn_ = false;
    unsigned trigger_ = 1;
    RxEntry rx_[uart::kFifoSize] = {};
    unsigned rxHead_ = 0, rxCount_ = 0;
    std::uint8_t tx_[uart::kFifoSize] = {};
    unsigned txHead_ = 0, txCount_ = 0;
    bool tsrBusy_ = false;
    bool threPending_ = false;  // the transmitter-empty interrupt indication
    bool timeoutPending_ = false;
    bool irqOut_ = false;
    bool rxStuck_ = false;
    bool txStuck_ = false;

    std::uint64_t overruns_ = 0, txOverwritten_ = 0, sent_ = 0, received_ = 0;
};

}  // namespace sim
