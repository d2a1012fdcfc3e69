/*
 * Keeps the table that gives each I/O port its device, and stamps recorded accesses with the
 * machine's time.
 */
#include "sim/bus.h"

#include <string>

#include "sim/hex.h"
#include "sim/machine.h"

namespace sim {

// The trailing () zeroes all 65536 entries; null means unclaimed.
Bus::Bus() : ports_(new PortDevice*[0x10000]()) {}

Bus::~Bus() = default;

Machine& Bus::machine() { return static_cast<Machine&>(*this); }

void Bus::claimPorts(std::uint16_t first, unsigned count, PortDevice* device) {
    for (unsigned i = 0; i < count; ++i) {
        unsigned p = first + i;
        if (p > 0xFFFF)
            machine().fault("port range " + hex(first, 4) + "h+" + std::to_string(count) +
                            " passes FFFFh");
        // A device may claim its own port again. Ports before the conflict are already set.
        if (ports_[p] && ports_[p] != device)
            machine().fault("port " + hex(p, 4) + "h claimed by two devices");
        ports_[p] = device;
    }
}

void Bus::releasePorts(std::uint16_t first, unsigned count) {
    // Clears ports whichever device holds them; a range passing FFFFh is cut short.
    for (unsigned i = 0; i < count && first + i <= 0xFFFF; ++i) ports_[first + i] = nullptr;
}

void Bus::unclaimedWrite(std::uint16_t port, std::uint8_t value) {
    unclaimed_.push_back({machine().now(), port, value, true});
}

void Bus::traceAccess(std::uint16_t port, std::uint8_t value, bool write) {
    trace_.push_back({machine().now(), port, value, write});
}

}  // namespace sim
