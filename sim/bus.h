// The I/O bus: a device per port, a trace of the processor's accesses and a
// record of the writes nobody took.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/clock.h"

namespace sim {

// A device on the I/O bus.  Called for every access to a port it claimed;
// the access has already been charged and traced.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual std::uint8_t portRead(std::uint16_t port) = 0;
    virtual void portWrite(std::uint16_t port, std::uint8_t value) = 0;
    // Whether a read of `port` right now would have no side effect and give
    // the same value as a read at any later time until the next event on
    // the queue or the next write to the device.  The machine may skip the
    // polls of a busy wait on such a port (see Machine::setFastForward);
    // false, the default, never lets it.
    virtual bool readIsSteady(std::uint16_t port) const { return false; }
};

// One port access as the bus saw it.
struct PortAccess {
    Time at;
    std::uint16_t port;
    std::uint8_t value;
    bool write;
};

// The bus of a Machine (one of its parts, sim/machine.h).  The processor's
// IN and OUT are the machine's (Machine::portIn, portOut): they charge the
// access and make it a check point around the bus cycle below.
class Bus {
public:
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Ports nobody claimed read FFh; writes to them are recorded.
    void claimPorts(std::uint16_t first, unsigned count, PortDevice* device);
    void releasePorts(std::uint16_t first, unsigned count);
    // The bus access alone (no cost, no trace, no check point), for tools
    // and tests that look at a device without disturbing the run's timing.
    // Reads still have their side effects.
    std::uint8_t busRead(std::uint16_t port) {
        PortDevice* d = ports_[port];
        return d ? d->portRead(port) : 0xFF;
    }
    void busWrite(std::uint16_t port, std::uint8_t value) {
        PortDevice* d = ports_[port];
        if (d) {
            d->portWrite(port, value);
        } else {
            unclaimedWrite(port, value);
        }
    }

    void setTracing(bool on) { tracing_ = on; }
    bool tracing() const { return tracing_; }
    const std::vector<PortAccess>& trace() const { return trace_; }
    void clearTrace() { trace_.clear(); }
    const std::vector<PortAccess>& unclaimedWrites() const { return unclaimed_; }
    void clearUnclaimedWrites() { unclaimed_.clear(); }

protected:
    Bus();
    ~Bus();
    // The bus side of a processor IN and OUT, traced.
    std::uint8_t readCycle(std::uint16_t port) {
        PortDevice* d = ports_[port];
        std::uint8_t v = d ? d->portRead(port) : 0xFF;
        if (tracing_) traceAccess(port, v, false);
        return v;
    }
    void writeCycle(std::uint16_t port, std::uint8_t value) {
        if (tracing_) traceAccess(port, value, true);
        busWrite(port, value);
    }

    std::unique_ptr<PortDevice*[]> ports_;  // a device per port, or null
    Time portAccessCost_ = 0;               // of one IN or OUT
    bool tracing_ = false;
    std::vector<PortAccess> trace_;

private:
    Machine& machine();
    void traceAccess(std::uint16_t port, std::uint8_t value, bool write);
    void unclaimedWrite(std::uint16_t port, std::uint8_t value);
    std::vector<PortAccess> unclaimed_;
};

}  // namespace sim
