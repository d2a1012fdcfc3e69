// Far memory of the simulated PC: the processor's descriptor table, which
// maps selectors to blocks of host memory.  KERNEL's global heap (handles,
// locks, flags: win31/kernel/global_heap.h) hands these blocks out.
//
// A far pointer is selector:offset in 32 bits.  A block gets one selector
// per 64 KB piece, 8 apart (the huge-pointer increment), each with a limit
// that ends where the block ends.  Every access is checked against the
// descriptor: an access that passes the limit, or goes through a freed or
// unknown selector, is a general protection fault, reported as a sim::Fault
// with the address and what was being done, never a silent read or write.
// Freed selectors are handed out again as late as possible, so that a stale
// pointer keeps faulting for a long while.
//
// The layout also serves an x86 engine running a real binary over the same
// table: every descriptor index owns a window of the simulated linear
// address space (kWindow bytes at kLinearBase + index * kWindow); a block
// lives at the window of its first selector, in page-aligned host memory,
// its last byte ending a page, so that the space after it, up to the next
// window, is unmapped and any access past its limit faults there too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/types.h"

namespace sim {

class Machine;

class FarMemory {
public:
    explicit FarMemory(Machine& m);
    ~FarMemory();
    FarMemory(const FarMemory&) = delete;
    FarMemory& operator=(const FarMemory&) = delete;

    // ---- blocks
    // The largest block: 16 MB less 64 KB, as Windows 3.1 hands out.
    static constexpr DWORD kMaxBlock = 0xFF0000;
    // A block of `bytes` (1..kMaxBlock) behind a run of free descriptors,
    // its bytes set to `fill`.  Its first selector, or 0 when no run of the
    // table is free.
    WORD allocate(DWORD bytes, std::uint8_t fill);
    // Frees the block whose first selector is `selector`; `what` names the
    // caller in the fault when there is no such live block.
    void release(WORD selector, const char* what);
    // The first selector of the live block that `selector` belongs to, or 0.
    WORD blockOf(WORD selector) const;
    // Whether `selector` is the first selector of a live block.
    bool isBlock(WORD selector) const;

    // ---- checked access through a far pointer; `what` names the access in
    // a fault ("FarGetWord", "MIDIHDR.dwFlags write", ...).  An access of n
    // bytes must lie within the pointer's segment.
    void read(FARPTR p, void* dst, std::size_t n, const char* what) const {
        if (n) std::memcpy(dst, hostPointer(p, n, what), n);
    }
    void write(FARPTR p, const void* src, std::size_t n, const char* what) {
        if (n) std::memcpy(hostPointer(p, n, what), src, n);
    }
    // The host address of n bytes at p, checked the same way: one look at
    // the selector's entry of the table, as the processor makes.
    std::uint8_t* hostPointer(FARPTR p, std::size_t n, const char* what) const {
        WORD sel = SELECTOROF(p);
        WORD off = OFFSETOF(p);
        const Segment& s = segments_[sel >> 3];  // a 13-bit index: always inside the table
        if ((sel & 7) == 7 && s.host && std::size_t(off) + n <= s.size) return s.host + off;
        return faultingAccess(p, n, what);
    }

    // ---- host side: applications, tools and tests
    // Huge access: may run on across 64 KB pieces of one block (the selector
    // moving on by 8); still bounds-checked against the block.
    void readHuge(FARPTR p, void* dst, std::size_t n, const char* what = "host read") const;
    void writeHuge(FARPTR p, const void* src, std::size_t n, const char* what = "host write");
    std::vector<std::uint8_t> bytes(FARPTR p, std::size_t n) const;
    void setBytes(FARPTR p, const std::vector<std::uint8_t>& data);
    std::string string(FARPTR p, std::size_t maxLen = 0xFFFF) const;  // up to the NUL

    // What is allocated, for leak checks and for looking at a run.
    struct BlockInfo {
        WORD selector;   // the first of its selectors
        WORD selectors;  // how many (one per 64 KB piece)
        DWORD size;
        bool code;
    };
    std::size_t liveBlocks() const;
    std::vector<BlockInfo> blocks() const;
    BlockInfo block(WORD selector) const;  // the first selector; faults when not live
    // The size of the segment behind a selector (its limit + 1), 0 unknown.
    DWORD segmentSize(WORD selector) const;

    // ---- the linear layout, for an x86 engine over this table
    static constexpr std::uint32_t kLinearBase = 0x01000000;
    static constexpr std::uint32_t kWindow = 0x20000;
    static constexpr unsigned kDescriptorCount = 8192;
    static constexpr unsigned kFirstDataIndex = 32;
    // One descriptor as the engine must load it.
    struct Descriptor {
        bool present;
        bool code;            // an executable (and readable) segment
        std::uint32_t base;   // linear
        std::uint32_t limit;  // size - 1
    };
    Descriptor descriptor(unsigned index) const;
    // Pages of host memory behind a block, at a linear address: [linear,
    // linear + bytes) maps host[0, bytes).  Both page-aligned.
    struct Mapping {
        std::uint32_t linear;
        std::uint8_t* host;
        std::uint32_t bytes;
        unsigned firstIndex;  // the descriptors the block uses
        unsigned indices;
    };
    // Told of every block as it comes and goes, and of descriptor changes.
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void blockMapped(const Mapping& m) = 0;
        virtual void blockUnmapped(const Mapping& m) = 0;
        virtual void descriptorChanged(unsigned index) = 0;
    };
    // One observer at a time; the blocks already live are reported to it at
    // once.  Null removes it.
    void setObserver(Observer* o);
    // Makes a block's segments code segments (the loader's code segments),
    // or data again; `selector` is the block's first.
    void setCode(WORD selector, bool code);
    bool isCodeSelector(WORD selector) const;
    // The selector:offset of a linear address inside some block's window
    // (the descriptor whose segment holds it, or the last one of the block
    // when it lies past the block's end).  False when no block, live or
    // freed, owned the window.
    struct LinearInfo {
        FARPTR address;
        bool live;          // the block is allocated
        bool pastEnd;       // beyond its last byte
        DWORD segmentSize;  // of that selector
    };
    bool locateLinear(std::uint32_t linear, LinearInfo* out) const;

private:
    // What an access needs of a descriptor, flat and indexed by selector
    // >> 3: the segment's first byte (null unless it is allocated data) and
    // its size.
    struct Segment {
        std::uint8_t* host = nullptr;
        DWORD size = 0;
    };
    [[noreturn]] std::uint8_t* faultingAccess(FARPTR p, std::size_t n, const char* what) const;
    struct Impl;
    Impl* impl_;
    Segment* segments_;  // kDescriptorCount entries, owned by impl_
};

}  // namespace sim
