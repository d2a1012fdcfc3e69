#include "sim/pic.h"

#include <cstdio>

#include "sim/machine.h"

namespace sim {

namespace {

// Command port (base + 0) writes.
constexpr std::uint8_t kIcw1 = 0x10;     // bit 4: ICW1
constexpr std::uint8_t kIcw1Ic4 = 0x01;  // ICW4 follows
constexpr std::uint8_t kIcw1Single = 0x02;
constexpr std::uint8_t kIcw1Level = 0x08;  // LTIM
constexpr std::uint8_t kOcw3 = 0x08;       // bit 3 (with bit 4 clear): OCW3
constexpr std::uint8_t kOcw3ReadRegister = 0x02;
constexpr std::uint8_t kOcw3ReadIsr = 0x01;
constexpr std::uint8_t kOcw3Poll = 0x04;
constexpr std::uint8_t kOcw3SpecialMask = 0x20;
constexpr std::uint8_t kOcw3EnableSpecialMask = 0x40;
constexpr std::uint8_t kOcw2CommandMask = 0xE0;
constexpr std::uint8_t kOcw2NonSpecificEoi = 0x20;
constexpr std::uint8_t kOcw2SpecificEoi = 0x60;
constexpr std::uint8_t kOcw2Nop = 0x40;
constexpr std::uint8_t kOcw2LevelMask = 0x07;
// ICW4.
constexpr std::uint8_t kIcw4Mode8086 = 0x01;
constexpr std::uint8_t kIcw4AutoEoi = 0x02;
constexpr std::uint8_t kIcw4SpecialFullyNested = 0x10;

constexpr int kSpuriousLine = 7;

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02Xh", v & 0xFF);
    return b;
}

}  // namespace

Pic::Pic(Machine& m, std::uint16_t base, std::string name)
    : machine_(m), base_(base), name_(std::move(name)) {
    machine_.claimPorts(base_, 2, this);
}

void Pic::attachSlave(Pic* slave, int line) {
    slave_ = slave;
    cascadeLine_ = line;
    slave->master_ = this;
    slave->cascadeLine_ = line;
}

void Pic::notModelled(const std::string& what) const {
    machine_.fault("8259 " + name_ + ": " + what + " not modelled");
}

void Pic::biosInit(std::uint8_t vectorBase, std::uint8_t mask) {
    portWrite(base_, kIcw1 | kIcw1Ic4);
    portWrite(base_ + 1, vectorBase);
    portWrite(base_ + 1, master_ ? static_cast<std::uint8_t>(cascadeLine_)
                                 : static_cast<std::uint8_t>(slave_ ? 1u << cascadeLine_ : 0));
    portWrite(base_ + 1, kIcw4Mode8086);
    portWrite(base_ + 1, mask);
}

void Pic::setInput(int line, bool high) {
    std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
    bool was = (inputs_ & bit) != 0;
    if (was == high) return;
    if (high) {
        inputs_ |= bit;
        irr_ |= bit;  // the rising edge is latched
        evaluate();
    } else {
        inputs_ &= static_cast<std::uint8_t>(~bit);
        // In edge mode the request must still stand at the acknowledge; one
        // that falls before is gone (INT, if raised, stays: see acknowledge).
        irr_ &= static_cast<std::uint8_t>(~bit);
    }
}

int Pic::highestEligible() const {
    unsigned requests = irr_ & static_cast<std::uint8_t>(~imr_);
    if (requests == 0) return -1;
    int b = __builtin_ctz(requests);
    // A level in service at or above it holds it back, and everything below.
    if (isr_ != 0 && __builtin_ctz(isr_) <= b) return -1;
    return b;
}

void Pic::setInt(bool on) {
    if (int_ == on) return;
    int_ = on;
    if (master_) {
        master_->setInput(cascadeLine_, on);
    } else {
        machine_.setInterruptRequest(on);
    }
}

void Pic::evaluate() {
    if (!int_ && initStep_ == 0 && highestEligible() >= 0) setInt(true);
}

std::uint8_t Pic::acknowledge() {
    setInt(false);
    int b = highestEligible();
    std::uint8_t v;
    if (b < 0) {
        // The request that raised INT is gone: the 8259 answers with its
        // lowest level and sets nothing in service.
        ++spurious_;
        v = static_cast<std::uint8_t>(vectorBase_ + kSpuriousLine);
    } else {
        std::uint8_t bit = static_cast<std::uint8_t>(1u << b);
        irr_ &= static_cast<std::uint8_t>(~bit);
        isr_ |= bit;
        if (slave_ && b == cascadeLine_) {
            v = slave_->acknowledge();
        } else {
            v = static_cast<std::uint8_t>(vectorBase_ + b);
        }
    }
    evaluate();
    return v;
}

std::uint8_t Pic::portRead(std::uint16_t port) {
    if (port == base_) return readIsr_ ? isr_ : irr_;
    return imr_;
}

void Pic::portWrite(std::uint16_t port, std::uint8_t value) {
    if (port == base_) {
        if (value & kIcw1) {
            if (value & kIcw1Level) notModelled("level-triggered mode (ICW1 " + hex2(value) + ")");
            if (value & kIcw1Single) notModelled("single mode (ICW1 " + hex2(value) + ")");
            if (!(value & kIcw1Ic4)) notModelled("8080/8085 mode (ICW1 without ICW4)");
            setInt(false);
            irr_ = 0;
            isr_ = 0;
            imr_ = 0;
            readIsr_ = false;
            expectIcw4_ = true;
            initStep_ = 2;
            return;
        }
        if (value & kOcw3) {
            if ((value & kOcw3EnableSpecialMask) && (value & kOcw3SpecialMask))
                notModelled("special mask mode (OCW3 " + hex2(value) + ")");
            if (value & kOcw3Poll) notModelled("poll command (OCW3 " + hex2(value) + ")");
            if (value & kOcw3ReadRegister) readIsr_ = (value & kOcw3ReadIsr) != 0;
            return;
        }
        std::uint8_t command = value & kOcw2CommandMask;
        if (command == kOcw2NonSpecificEoi) {
            // The highest level in service (fixed priority: the lowest bit) ends.
            isr_ &= static_cast<std::uint8_t>(isr_ - 1);
            evaluate();
        } else if (command == kOcw2SpecificEoi) {
            isr_ &= static_cast<std::uint8_t>(~(1u << (value & kOcw2LevelMask)));
            evaluate();
        } else if (command == kOcw2Nop) {
        } else {
            notModelled("priority rotation / set priority (OCW2 " + hex2(value) + ")");
        }
        return;
    }

    // Data port.
    switch (initStep_) {
    case 2:
        vectorBase_ = value & 0xF8;
        initStep_ = 3;
        return;
    case 3: {
        std::uint8_t expect = master_ ? static_cast<std::uint8_t>(cascadeLine_)
                                      : static_cast<std::uint8_t>(slave_ ? 1u << cascadeLine_ : 0);
        if (value != expect)
            machine_.fault("8259 " + name_ + ": ICW3 " + hex2(value) +
                           " does not match the wiring (" + hex2(expect) + ")");
        initStep_ = expectIcw4_ ? 4 : 0;
        return;
    }
    case 4:
        if (!(value & kIcw4Mode8086)) notModelled("8080/8085 mode (ICW4 " + hex2(value) + ")");
        if (value & kIcw4AutoEoi)
            notModelled("automatic end of interrupt (ICW4 " + hex2(value) + ")");
        if (value & kIcw4SpecialFullyNested)
            notModelled("special fully nested mode (ICW4 " + hex2(value) + ")");
        initStep_ = 0;
        evaluate();
        return;
    default:
        imr_ = value;
        evaluate();
        return;
    }
}

}  // namespace sim
