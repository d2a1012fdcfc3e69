// The 8259A programmable interrupt controller, as the PC/AT wires two of
// them: the master at 20h/21h on the processor's INTR pin, the slave at
// A0h/A1h on the master's IR2.
//
// Modelled: the initialisation sequence (ICW1..ICW4) in edge-triggered,
// cascaded, 8086 mode; the mask register (OCW1); non-specific and specific
// end of interrupt (OCW2); reading IRR or ISR (OCW3).  Requests are latched
// in IRR on a rising edge of an input and withdrawn if the input falls
// before the acknowledge; priority is fully nested (IR0 highest) with
// in-service blocking.  The INT output, once raised, stays up until the
// processor acknowledges: if the request has gone by then (it fell, or was
// masked meanwhile) the controller answers with IR7 without setting ISR,
// the spurious interrupt.  Every other mode the driver never uses is a
// model fault.
#pragma once

#include <cstdint>
#include <string>

#include "sim/bus.h"
#include "sim/processor.h"

namespace sim {

class Machine;

class Pic : public PortDevice, public InterruptController {
public:
    // `base` is 20h or A0h.  A master drives the processor's INTR; a slave
    // drives input `cascadeLine` of its master.
    Pic(Machine& m, std::uint16_t base, std::string name);
    void attachSlave(Pic* slave, int line);

    // An interrupt request input, as a level.
    void setInput(int line, bool high);
    bool input(int line) const { return (inputs_ >> line) & 1; }

    // The initialisation the BIOS does at power-on: ICW1 11h (edge, cascade,
    // ICW4 follows), ICW2 `vectorBase`, ICW3 (master: slave on IR2; slave:
    // id 2), ICW4 01h (8086 mode); then the mask.
    void biosInit(std::uint8_t vectorBase, std::uint8_t mask);

    // ---- datasheet state, for tests and tools
    std::uint8_t irr() const { return irr_; }
    std::uint8_t isr() const { return isr_; }
    std::uint8_t imr() const { return imr_; }
    std::uint8_t vectorBase() const { return vectorBase_; }
    bool intOutput() const { return int_; }
    // Spurious acknowledges answered with IR7.
    std::uint64_t spuriousCount() const { return spurious_; }
    const std::string& name() const { return name_; }

    // PortDevice
    std::uint8_t portRead(std::uint16_t port) override;
    void portWrite(std::uint16_t port, std::uint8_t value) override;
    // IRR, ISR and IMR change only with the inputs and the commands.
    bool readIsSteady(std::uint16_t) const override { return true; }
    // InterruptController: INTA.
    std::uint8_t acknowledge() override;

private:
    int highestEligible() const;  // -1: none
    void evaluate();              // raises INT for a new eligible request
    void setInt(bool on);
    [[noreturn]] void notModelled(const std::string& what) const;

    Machine& machine_;
    std::uint16_t base_;
    std::string name_;
    Pic* master_ = nullptr;  // set on a slave
    int cascadeLine_ =
        -1;  // on a master: the input a slave drives; on a slave: its line at the master
    Pic* slave_ = nullptr;

    std::uint8_t inputs_ = 0;
    std::uint8_t irr_ = 0;
    std::uint8_t isr_ = 0;
    std::uint8_t imr_ = 0xFF;
    std::uint8_t vectorBase_ = 0;
    bool int_ = false;
    bool readIsr_ = false;  // OCW3: which register a read of the command port gives
    int initStep_ = 0;      // 0 = ready; 2..4 = the ICW expected next
    bool expectIcw4_ = false;
    std::uint64_t spurious_ = 0;
};

}  // namespace sim
