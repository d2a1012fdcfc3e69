// Code addresses and the interrupt vector table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {

class Machine;

// Code that is not a host routine: the routines of a real binary run by an
// x86 engine.  The machine calls them where it calls host code (a far call,
// an interrupt through a vector), so that a vector may hold either.
class GuestCode {
public:
    virtual ~GuestCode() = default;
    virtual bool isGuestCode(std::uint32_t address) const = 0;
    virtual std::string guestCodeName(std::uint32_t address) const = 0;
    // A far call (the routine returns with RETF) or, with `interrupt`, an
    // interrupt (the routine returns with IRET).
    virtual void callGuest(std::uint32_t address, bool interrupt) = 0;
};

// The code space of a Machine (one of its parts, sim/machine.h).
class CodeSpace {
public:
    CodeSpace(const CodeSpace&) = delete;
    CodeSpace& operator=(const CodeSpace&) = delete;

    // A far code address for a host routine (an interrupt handler, a device
    // API entry).  Code addresses live in selectors of their own, distinct
    // from every data selector of far memory.
    std::uint32_t registerCode(std::function<void()> fn, const std::string& name);
    // The same, registered once per `key` (e.g. the routine's own address):
    // asking again with the same key gives the same far address.
    std::uint32_t codeFor(const void* key, std::function<void()> fn, const std::string& name);
    bool isCode(std::uint32_t address) const;
    std::string codeName(std::uint32_t address) const;
    // Far call to a registered address (or guest code); anything else is a
    // fault naming `what` was being called.
    void callCode(std::uint32_t address, const std::string& what);
    // The engine whose code addresses count as code too (null: none).
    void setGuestCode(GuestCode* guest) { guest_ = guest; }
    GuestCode* guestCode() const { return guest_; }
    // The 256 vectors; 0 = none.  Setting a vector to an address that is
    // not code is a fault, as is taking an interrupt through an empty one.
    std::uint32_t vector(std::uint8_t n) const { return vectors_[n]; }
    void setVector(std::uint8_t n, std::uint32_t address);

protected:
    CodeSpace();
    ~CodeSpace();
    // An interrupt taken through vector `n`: its handler, host or guest
    // code, called as the processor would.
    void callInterruptHandler(std::uint8_t n);

private:
    Machine& machine();
    bool callHostCode(std::uint32_t address);  // false: not a host routine

    struct Routines;
    std::unique_ptr<Routines> routines_;
    GuestCode* guest_ = nullptr;
    std::uint32_t vectors_[256] = {};
};

}  // namespace sim
