// Far memory of the simulated PC: a descriptor table that maps selectors to
// host blocks, and KERNEL's global heap on top of it.
//
// A far pointer is selector:offset in 32 bits.  A global block gets one
// selector per 64 KB piece, 8 apart (the huge-pointer increment), each with a
// limit that ends where the block ends.  Every access is checked against the
// descriptor: an access that passes the limit, or goes through a freed or
// unknown selector, is a general protection fault, reported as a sim::Fault
// with the address and what was being done, never a silent read or write.
//
// Handles follow Windows 3.1: a fixed block's handle is its selector; a
// moveable block's handle is its selector minus one.  GlobalLock counts locks
// on moveable blocks; a locked moveable block cannot be freed (GlobalFree
// fails and returns the handle), a fixed block can.  Blocks allocated without
// GMEM_ZEROINIT are filled with CCh so that a read of data never written
// shows up.
#pragma once

#include <cstddef>
#include <cstdint>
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

    // ---- KERNEL's global heap (what platform/farmem.h calls)
    HGLOBAL globalAlloc(WORD flags, DWORD bytes);
    FARPTR globalLock(HGLOBAL h);
    DWORD globalHandle(WORD selector) const;
    BOOL globalUnlock(HGLOBAL h);
    HGLOBAL globalFree(HGLOBAL h);

    // ---- checked access through a far pointer; `what` names the access in
    // a fault ("FarGetWord", "MIDIHDR.dwFlags write", ...).  An access of n
    // bytes must lie within the pointer's segment.
    void read(FARPTR p, void* dst, std::size_t n, const char* what) const;
    void write(FARPTR p, const void* src, std::size_t n, const char* what);
    // The host address of n bytes at p, checked the same way.
    std::uint8_t* hostPointer(FARPTR p, std::size_t n, const char* what) const;

    // ---- host side: applications, tools and tests
    // Allocates a block and returns a locked pointer to its start.
    FARPTR allocBlock(DWORD bytes, WORD flags = GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_SHARE);
    // Huge access: may run on across 64 KB pieces of one block (the selector
    // moving on by 8); still bounds-checked against the block.
    void readHuge(FARPTR p, void* dst, std::size_t n, const char* what = "host read") const;
    void writeHuge(FARPTR p, const void* src, std::size_t n, const char* what = "host write");
    std::vector<std::uint8_t> bytes(FARPTR p, std::size_t n) const;
    void setBytes(FARPTR p, const std::vector<std::uint8_t>& data);
    std::string string(FARPTR p, std::size_t maxLen = 0xFFFF) const;  // up to the NUL

    // What is allocated, for leak checks and for looking at a run.
    struct BlockInfo {
        HGLOBAL handle;
        WORD selector;     // the first of its selectors
        WORD selectors;    // how many (one per 64 KB piece)
        DWORD size;
        WORD flags;
        WORD lockCount;
    };
    std::size_t liveBlocks() const;
    std::vector<BlockInfo> blocks() const;
    bool isLive(HGLOBAL h) const;
    BlockInfo block(HGLOBAL h) const;  // faults when h is not live
    // The size of the segment behind a selector (its limit + 1), 0 unknown.
    DWORD segmentSize(WORD selector) const;

    // Failure injection: the next `count` GlobalAllocs fail (return 0).
    void failNextAllocations(unsigned count);
    // Total bytes the heap will hand out; GlobalAlloc beyond it fails.
    void setCapacity(DWORD bytes);
    std::uint64_t allocationCount() const;  // GlobalAllocs that succeeded

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace sim
