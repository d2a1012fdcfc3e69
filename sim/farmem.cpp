/*
 * Simulates the Windows global heap for the simulated PC: it hands out far-memory blocks under
 * selectors and turns bad accesses into described machine faults. An allocation finds a run of
 * free descriptors, gives each up to 64 KB of one host buffer, and records the result both in the
 * descriptor table and in a flat segment table. The two tables must change together, because the
 * flat one serves accesses and the other explains why one was refused. An attached observer hears
 * of each block and descriptor change, and linear addresses can be traced back to a selector and
 * offset.
 */
#include "sim/farmem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "sim/machine.h"

namespace sim {

namespace {

// Local descriptor table: 8192 entries, selector = index * 8 + 7 (table bit
// and RPL 3, as Windows hands them to applications).  Indices below 32 are
// reserved for code addresses (sim/machine.cpp).
constexpr unsigned kDescriptors = FarMemory::kDescriptorCount;
constexpr std::uint32_t kPage = 0x1000;
constexpr DWORD kSegment = 0x10000;
// The pieces of a large block have consecutive descriptors, so the next 64 KB lies one table entry
// further: 0107h is followed by 010Fh.
constexpr WORD kSelectorIncrement = 8;
// Windows 3.1 in enhanced mode hands out at most 16 MB less 64 KB in one block.
constexpr DWORD kMaxBlock = 0xFF0000;
constexpr DWORD kDefaultCapacity = 16u * 1024 * 1024;
// Fills blocks allocated without GMEM_ZEROINIT, so code that relies on fresh memory being zero
// does not get zeros by luck.
constexpr std::uint8_t kUninitialisedFill = 0xCC;

constexpr WORD kAcceptedFlags = GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_SHARE | 0x0010 /*NOCOMPACT*/ |
                                0x0020 /*NODISCARD*/ | 0x1000 /*NOT_BANKED*/;
constexpr WORD kDiscardable = 0x0100;
constexpr WORD kNotify = 0x4000;

// Index 32 gives 0107h; the last index, 8191, gives FFFFh, so every descriptor's selector fits a
// WORD.
WORD selectorOf(unsigned index) { return static_cast<WORD>(index * 8 + 7); }

std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}

std::string address(FARPTR p) { return hex4(SELECTOROF(p)) + ":" + hex4(OFFSETOF(p)); }

// Works because kPage is a power of two: 1234h becomes 2000h, while 1000h stays 1000h.
std::uint32_t pageRound(std::uint32_t n) { return (n + kPage - 1) & ~(kPage - 1); }

std::uint32_t windowOf(unsigned index) {
    return FarMemory::kLinearBase + index * FarMemory::kWindow;
}

// A block's bytes in whole pages of their own, the last byte ending the last
// page: an engine maps these pages as they are.
class PageBuffer {
public:
    PageBuffer() = default;
    // The slack goes in front of the data. For 1234h bytes, two pages (2000h) are taken, the first
    // DCCh bytes are zeroed slack, and the block's last byte is at 1FFFh, so running past the end
    // leaves the pages at once.
    PageBuffer(std::size_t size, std::uint8_t fill)
        : size_(size), pages_(pageRound(static_cast<std::uint32_t>(size))) {
        // aligned_alloc wants a size that is a multiple of the alignment, which the rounding in
        // pages_ provides.
        mem_ = static_cast<std::uint8_t*>(std::aligned_alloc(kPage, pages_));
        if (!mem_) throw std::bad_alloc();
        std::memset(mem_, 0, pages_ - size_);
        std::memset(mem_ + (pages_ - size_), fill, size_);
    }
    // The source must lose its pointer, or both destructors would free the same pages.
    PageBuffer(PageBuffer&& o) noexcept : size_(o.size_), pages_(o.pages_), mem_(o.mem_) {
        o.mem_ = nullptr;
    }
    // The old buffer moves into the source object and is freed by that object's destructor.
    PageBuffer& operator=(PageBuffer&& o) noexcept {
        std::swap(size_, o.size_);
        std::swap(pages_, o.pages_);
        std::swap(mem_, o.mem_);
        return *this;
    }
    ~PageBuffer() { std::free(mem_); }
    std::uint8_t* data() const { return mem_ + (pages_ - size_); }
    std::size_t size() const { return size_; }
    std::uint8_t* pages() const { return mem_; }
    std::uint32_t pageBytes() const { return pages_; }

private:
    std::size_t size_ = 0;
    std::uint32_t pages_ = 0;
    std::uint8_t* mem_ = nullptr;
};

}  // namespace

struct FarMemory::Impl {
    Machine& machine;
    // Freed is kept apart from Never so that a stale selector can be reported as such; both count
    // as available to findFree.
    enum class State : std::uint8_t { Never, Used, Freed };
    struct Descriptor {
        State state = State::Never;
        int block = -1;        // id of the block it belongs to
        DWORD pieceStart = 0;  // where in the block this selector's segment starts
        // A full piece is 10000h bytes, one more than a WORD can hold.
        DWORD size = 0;        // limit + 1
        // Left in place by globalFree, so locateLinear can still relate a freed window to its
        // former block.
        unsigned owner = 0;    // first index of the block that has (or had) it
    };
    struct Block {
        PageBuffer data;
        // A moveable block's handle is its first selector minus 1 (0106h for 0107h); a fixed
        // block's handle is the selector itself.
        HGLOBAL handle;
        unsigned firstIndex;
        WORD selectors;
        WORD flags;
        // Counted for moveable blocks only; globalFree refuses the block while this is not zero.
        WORD locks;
        bool code = false;
    };
    std::vector<Descriptor> ldt;
    // The table accesses go through: host address and size per selector,
    // kept with ldt (set where a block comes, cleared where it goes).
    std::vector<FarMemory::Segment> segments;
    FarMemory::Observer* observer = nullptr;
    std::map<int, Block> blocks;     // live blocks by id
    std::map<HGLOBAL, int> handles;  // live handles
    int nextBlockId = 1;
    unsigned cursor = kFirstDataIndex;  // next-fit: freed selectors come back late
    unsigned failNext = 0;
    DWORD capacity = kDefaultCapacity;
    // Sum of the requested sizes, without page slack; this is what is held against capacity.
    DWORD inUse = 0;
    std::uint64_t allocations = 0;

    // Both tables get their full size here and must not be resized later: FarMemory keeps a raw
    // pointer to the elements of segments.
    explicit Impl(Machine& m) : machine(m), ldt(kDescriptors), segments(kDescriptors) {}

    [[noreturn]] void gp(FARPTR p, std::size_t n, const char* what, const std::string& why) const {
        machine.fault("general protection fault: " + std::string(what) + " of " +
                      std::to_string(n) + " byte(s) at " + address(p) + ": " + why);
    }

    // Why an access the flat table refused faults (there is always a reason).
    [[noreturn]] void refuse(FARPTR p, std::size_t n, const char* what) const {
        WORD sel = SELECTOROF(p);
        WORD off = OFFSETOF(p);
        if (sel == 0) gp(p, n, what, "null selector");
        unsigned index = sel >> 3;
        // The low three bits must be 7, so a moveable handle used as a selector (0106h) is refused
        // here. The index range must be checked before ldt is read.
        if ((sel & 7) != 7 || index >= kDescriptors || index < kFirstDataIndex)
            gp(p, n, what, "selector " + hex4(sel) + " is not a data selector");
        const Descriptor& d = ldt[index];
        if (d.state == State::Freed)
            gp(p, n, what, "selector " + hex4(sel) + " belongs to a freed block");
        if (d.state != State::Used)
            gp(p, n, what, "selector " + hex4(sel) + " was never allocated");
        // The sum is formed in size_t, so it cannot wrap at 16 bits: two bytes at offset FFFFh
        // give 10001h and exceed even a full segment.
        if (std::size_t(off) + n > d.size) {
            gp(p, n, what,
               "past the end of segment " + hex4(sel) + " (size " + std::to_string(d.size) +
                   " bytes)");
        }
        // Reached only when the descriptor would allow the access, which means ldt and segments no
        // longer agree.
        machine.fault("far memory: descriptor " + hex4(sel) + " in use without its block");
    }

    // Describes whole pages, slack included, starting at the window of the block's first
    // descriptor.
    FarMemory::Mapping mapping(const Block& b) const {
        FarMemory::Mapping m;
        m.linear = windowOf(b.firstIndex);
        m.host = b.data.pages();
        m.bytes = b.data.pageBytes();
        m.firstIndex = b.firstIndex;
        m.indices = b.selectors;
        return m;
    }

    int blockOfHandle(HGLOBAL h, const char* call) const {
        auto it = handles.find(h);
        if (it != handles.end()) return it->second;
        // A selector is accepted where a handle is expected, as KERNEL does.
        unsigned index = h >> 3;
        if ((h & 7) == 7 && index < kDescriptors && index >= kFirstDataIndex &&
            ldt[index].state == State::Used) {
            const Block& b = blocks.at(ldt[index].block);
            // Only the first selector stands for the block; the selector of a later 64 KB piece
            // falls through to the fault.
            if (b.firstIndex == index) return ldt[index].block;
        }
        machine.fault(std::string(call) + ": " + hex4(h) +
                      " is not the handle of a live global block");
    }

    // Finds `count` consecutive descriptors not in use, searching from the cursor to the table's
    // end and then again from the first data index.
    bool findFree(unsigned count, unsigned* first) const {
        for (unsigned pass = 0; pass < 2; ++pass) {
            unsigned start = pass == 0 ? cursor : kFirstDataIndex;
            // The second pass runs past the cursor so that a run straddling it is found: with the
            // cursor at 100 and a count of 3, the run 99 to 101 was missed by the first pass.
            unsigned end = pass == 0 ? kDescriptors : cursor + count;
            if (end > kDescriptors) end = kDescriptors;
            unsigned run = 0;
            for (unsigned i = start; i < end; ++i) {
                run = ldt[i].state == State::Used ? 0 : run + 1;
                if (run == count) {
                    *first = i + 1 - count;
                    return true;
                }
            }
        }
        return false;
    }
};

// segments_ is initialised through impl_, so the class has to declare impl_ before it.
FarMemory::FarMemory(Machine& m) : impl_(new Impl(m)), segments_(impl_->segments.data()) {}

// Needs no return statement, since refuse does not return.
std::uint8_t* FarMemory::faultingAccess(FARPTR p, std::size_t n, const char* what) const {
    impl_->refuse(p, n, what);
}

FarMemory::~FarMemory() { delete impl_; }

// Unsupported flags fault, whereas a lack of room returns 0 as a caller must expect from Windows.
// Nothing is changed before the last of the refusals except the failNext count.
HGLOBAL FarMemory::globalAlloc(WORD flags, DWORD bytes) {
    Impl& m = *impl_;
    if (flags & kDiscardable)
        m.machine.fault("GlobalAlloc: discardable blocks (GMEM_DISCARDABLE) not modelled");
    if (flags & kNotify) m.machine.fault("GlobalAlloc: GMEM_NOTIFY not modelled");
    if (flags & ~(kAcceptedFlags | kDiscardable | kNotify))
        m.machine.fault("GlobalAlloc: unknown flags " + hex4(flags) + "h");
    // Counted before the size is looked at, so a request that would have failed anyway uses up one
    // of the forced failures too.
    if (m.failNext > 0) {
        --m.failNext;
        return 0;
    }
    // A zero-byte request would be a discarded block on Windows; nothing the
    // driver can use, so it fails here.
    if (bytes == 0 || bytes > kMaxBlock || bytes > m.capacity || m.inUse > m.capacity - bytes)
        return 0;
    // Rounds up: 10000h bytes need one selector, 10001h need two.
    unsigned pieces = static_cast<unsigned>((bytes + kSegment - 1) / kSegment);
    unsigned first = 0;
    if (!m.findFree(pieces, &first)) return 0;

    int id = m.nextBlockId++;
    Impl::Block b;
    b.data = PageBuffer(bytes, (flags & GMEM_ZEROINIT) ? 0 : kUninitialisedFill);
    WORD sel = selectorOf(first);
    b.handle = (flags & GMEM_MOVEABLE) ? static_cast<HGLOBAL>(sel - 1) : sel;
    b.firstIndex = first;
    b.selectors = static_cast<WORD>(pieces);
    b.flags = flags;
    b.locks = 0;
    for (unsigned k = 0; k < pieces; ++k) {
        Impl::Descriptor& d = m.ldt[first + k];
        d.state = Impl::State::Used;
        d.block = id;
        d.pieceStart = k * kSegment;
        // The last piece gets only the remainder: 18000h bytes become segments of 10000h and
        // 8000h.
        d.size = std::min<DWORD>(kSegment, bytes - k * kSegment);
        d.owner = first;
    }
    m.handles[b.handle] = id;
    // The block is moved into the map here, so b no longer holds the buffer, and what follows
    // reads the stored block.
    std::uint8_t* base = m.blocks.emplace(id, std::move(b)).first->second.data.data();
    for (unsigned k = 0; k < pieces; ++k)
        m.segments[first + k] = {base + k * kSegment, m.ldt[first + k].size};
    // Told only after both tables and the block map are complete, so an observer that asks for the
    // descriptor in its callback gets the new state.
    if (m.observer) {
        m.observer->blockMapped(m.mapping(m.blocks.at(id)));
        for (unsigned k = 0; k < pieces; ++k) m.observer->descriptorChanged(first + k);
    }
    m.inUse += bytes;
    // Moves past the new block even when there are free entries before it, which delays the reuse
    // of freed selectors.
    m.cursor = first + pieces;
    if (m.cursor >= kDescriptors) m.cursor = kFirstDataIndex;
    ++m.allocations;
    return m.blocks.at(id).handle;
}

// A null handle gives a null pointer, but any other unknown handle faults. Fixed blocks are not
// lock-counted.
FARPTR FarMemory::globalLock(HGLOBAL h) {
    if (h == 0) return 0;
    Impl& m = *impl_;
    Impl::Block& b = m.blocks.at(m.blockOfHandle(h, "GlobalLock"));
    if (b.flags & GMEM_MOVEABLE) ++b.locks;
    return MAKEFARPTR(selectorOf(b.firstIndex), 0);
}

// Takes the selector of any piece, not just the first, and returns the handle in the low word and
// the block's first selector in the high word. Unknown selectors give 0 instead of a fault.
DWORD FarMemory::globalHandle(WORD selector) const {
    const Impl& m = *impl_;
    unsigned index = selector >> 3;
    if ((selector & 7) != 7 || index >= kDescriptors || index < kFirstDataIndex) return 0;
    const Impl::Descriptor& d = m.ldt[index];
    if (d.state != Impl::State::Used) return 0;
    const Impl::Block& b = m.blocks.at(d.block);
    return MAKELONG(b.handle, selectorOf(b.firstIndex));
}

// TRUE means that locks remain. Unlocking a block that has none leaves the count at 0.
BOOL FarMemory::globalUnlock(HGLOBAL h) {
    Impl& m = *impl_;
    Impl::Block& b = m.blocks.at(m.blockOfHandle(h, "GlobalUnlock"));
    if (!(b.flags & GMEM_MOVEABLE) || b.locks == 0) return FALSE;
    --b.locks;
    return b.locks != 0 ? TRUE : FALSE;
}

// Returns 0 on success and the handle itself when the block is still locked.
HGLOBAL FarMemory::globalFree(HGLOBAL h) {
    Impl& m = *impl_;
    int id = m.blockOfHandle(h, "GlobalFree");
    Impl::Block& b = m.blocks.at(id);
    if ((b.flags & GMEM_MOVEABLE) && b.locks > 0)
        return h;  // Windows refuses a locked moveable block
    for (unsigned k = 0; k < b.selectors; ++k) {
        Impl::Descriptor& d = m.ldt[b.firstIndex + k];
        d.state = Impl::State::Freed;
        d.block = -1;
        d.size = 0;
        m.segments[b.firstIndex + k] = Segment();
    }
    // The descriptors are reported first, already cleared, and then the pages, which still exist
    // because the block is erased only below.
    if (m.observer) {
        for (unsigned k = 0; k < b.selectors; ++k) m.observer->descriptorChanged(b.firstIndex + k);
        m.observer->blockUnmapped(m.mapping(b));
    }
    // b refers into the map, so everything read from it has to come before the erase.
    m.inUse -= static_cast<DWORD>(b.data.size());
    m.handles.erase(b.handle);
    m.blocks.erase(id);
    return 0;
}

// For host code that cannot go on without the memory: failure faults. A moveable block comes back
// locked once and must be unlocked before globalFree takes it.
FARPTR FarMemory::allocBlock(DWORD bytes, WORD flags) {
    HGLOBAL h = globalAlloc(flags, bytes);
    if (h == 0)
        impl_->machine.fault("host allocation of " + std::to_string(bytes) + " bytes failed");
    return globalLock(h);
}

void FarMemory::readHuge(FARPTR p, void* dst, std::size_t n, const char* what) const {
    auto* out = static_cast<std::uint8_t*>(dst);
    while (n > 0) {
        // Stops each chunk at the 64 KB boundary: 20h bytes at 0107:FFF0 are read as 10h there and
        // 10h at 010F:0000.
        std::size_t chunk = std::min<std::size_t>(n, kSegment - OFFSETOF(p));
        read(p, out, chunk, what);
        out += chunk;
        n -= chunk;
        p = MAKEFARPTR(SELECTOROF(p) + kSelectorIncrement, 0);
    }
}

void FarMemory::writeHuge(FARPTR p, const void* src, std::size_t n, const char* what) {
    auto* in = static_cast<const std::uint8_t*>(src);
    while (n > 0) {
        std::size_t chunk = std::min<std::size_t>(n, kSegment - OFFSETOF(p));
        write(p, in, chunk, what);
        in += chunk;
        n -= chunk;
        p = MAKEFARPTR(SELECTOROF(p) + kSelectorIncrement, 0);
    }
}

std::vector<std::uint8_t> FarMemory::bytes(FARPTR p, std::size_t n) const {
    std::vector<std::uint8_t> v(n);
    readHuge(p, v.data(), n, "host read");
    return v;
}

void FarMemory::setBytes(FARPTR p, const std::vector<std::uint8_t>& data) {
    writeHuge(p, data.data(), data.size(), "host write");
}

std::string FarMemory::string(FARPTR p, std::size_t maxLen) const {
    std::string s;
    for (std::size_t i = 0; i < maxLen; ++i) {
        std::uint8_t c;
        // One byte at a time, so a string whose terminator is the segment's last byte is read
        // without touching anything beyond it.
        read(MAKEFARPTR(SELECTOROF(p), OFFSETOF(p) + i), &c, 1, "host string read");
        if (c == 0) break;
        s.push_back(static_cast<char>(c));
        // The next offset would no longer fit 16 bits, so an unterminated string ends with its
        // segment.
        if (OFFSETOF(p) + i == 0xFFFF) break;
    }
    return s;
}

std::size_t FarMemory::liveBlocks() const { return impl_->blocks.size(); }

// Listed in order of allocation, since ids only grow and the map is sorted by them.
std::vector<FarMemory::BlockInfo> FarMemory::blocks() const {
    std::vector<BlockInfo> v;
    for (const auto& kv : impl_->blocks) {
        const Impl::Block& b = kv.second;
        v.push_back({b.handle, selectorOf(b.firstIndex), b.selectors,
                     static_cast<DWORD>(b.data.size()), b.flags, b.locks});
    }
    return v;
}

// Knows handles only: the selector of a moveable block gives false here, though block() accepts
// it.
bool FarMemory::isLive(HGLOBAL h) const { return impl_->handles.count(h) != 0; }

FarMemory::BlockInfo FarMemory::block(HGLOBAL h) const {
    const Impl::Block& b = impl_->blocks.at(impl_->blockOfHandle(h, "block"));
    return {b.handle,    selectorOf(b.firstIndex),
            b.selectors, static_cast<DWORD>(b.data.size()),
            b.flags,     b.locks};
}

DWORD FarMemory::segmentSize(WORD selector) const {
    unsigned index = selector >> 3;
    if ((selector & 7) != 7 || index >= kDescriptors) return 0;
    const Impl::Descriptor& d = impl_->ldt[index];
    return d.state == Impl::State::Used ? d.size : 0;
}

FarMemory::Descriptor FarMemory::descriptor(unsigned index) const {
    Descriptor out = {false, false, 0, 0};
    if (index >= kDescriptors) return out;
    const Impl::Descriptor& d = impl_->ldt[index];
    if (d.state != Impl::State::Used) return out;
    const Impl::Block& b = impl_->blocks.at(d.block);
    out.present = true;
    out.code = b.code;
    // Bases are counted from the first descriptor's window, not from each piece's own, so the
    // pieces lie back to back. A 1234h-byte block starts DCCh into its window, with limit 1233h.
    out.base = windowOf(b.firstIndex) +
               (b.data.pageBytes() - static_cast<std::uint32_t>(b.data.size())) + d.pieceStart;
    out.limit = d.size - 1;
    return out;
}

// Replays the live blocks in the order globalAlloc reports them, so an observer attached late
// starts with the full picture. Null detaches.
void FarMemory::setObserver(Observer* o) {
    Impl& m = *impl_;
    m.observer = o;
    if (!o) return;
    for (const auto& kv : m.blocks) {
        o->blockMapped(m.mapping(kv.second));
        for (unsigned k = 0; k < kv.second.selectors; ++k)
            o->descriptorChanged(kv.second.firstIndex + k);
    }
}

// The mark belongs to the block, so all of its descriptors change type and each is reported.
void FarMemory::setCode(HGLOBAL h, bool code) {
    Impl& m = *impl_;
    Impl::Block& b = m.blocks.at(m.blockOfHandle(h, "setCode"));
    b.code = code;
    if (m.observer)
        for (unsigned k = 0; k < b.selectors; ++k) m.observer->descriptorChanged(b.firstIndex + k);
}

bool FarMemory::isCodeSelector(WORD selector) const {
    unsigned index = selector >> 3;
    if ((selector & 7) != 7 || index >= kDescriptors || index < kFirstDataIndex) return false;
    const Impl::Descriptor& d = impl_->ldt[index];
    return d.state == Impl::State::Used && impl_->blocks.at(d.block).code;
}

bool FarMemory::locateLinear(std::uint32_t linear, LinearInfo* out) const {
    const Impl& m = *impl_;
    if (linear < kLinearBase) return false;
    // A block of n selectors has the windows of its n descriptors, which
    // hold its n pieces of 64 KB and the unmapped space after the last.
    unsigned window = (linear - kLinearBase) / kWindow;
    if (window < kFirstDataIndex || window >= kDescriptors) return false;
    const Impl::Descriptor& d = m.ldt[window];
    // A window whose descriptor was never used has no block to name, past or present.
    if (d.state == Impl::State::Never) return false;
    unsigned first = d.owner;
    const Impl::Descriptor& head = m.ldt[first];
    std::uint32_t start = windowOf(first);
    out->live = d.state == Impl::State::Used && head.state == Impl::State::Used;
    if (out->live) {
        const Impl::Block& b = m.blocks.at(head.block);
        start += b.data.pageBytes() - static_cast<std::uint32_t>(b.data.size());
        // An address in the slack before the data counts as offset 0 of the block.
        std::uint32_t rel = linear >= start ? linear - start : 0;
        // Past the last piece the selector stays that of the last one. In an 18000h-byte block,
        // relative address 20010h gives piece 1 and offset 0010h after the 16-bit cut, so only
        // pastEnd shows that it is outside.
        unsigned piece = std::min<unsigned>(rel / kSegment, b.selectors - 1u);
        out->address = MAKEFARPTR(selectorOf(first + piece), (rel - piece * kSegment) & 0xFFFF);
        out->pastEnd = rel >= b.data.size();
        out->segmentSize = m.ldt[first + piece].size;
    } else {
        // Freed: its layout is gone; name the selector of the window and the
        // offset within it.
        out->address = MAKEFARPTR(selectorOf(window), (linear - windowOf(window)) & 0xFFFF);
        out->pastEnd = false;
        out->segmentSize = 0;
    }
    return true;
}

// Replaces any count still pending; 0 cancels it.
void FarMemory::failNextAllocations(unsigned count) { impl_->failNext = count; }

// Live blocks are unaffected even if they exceed the new limit; further allocations then fail
// until enough is freed.
void FarMemory::setCapacity(DWORD bytes) { impl_->capacity = bytes; }

// Successful allocations since construction; frees do not lower it.
std::uint64_t FarMemory::allocationCount() const { return impl_->allocations; }

}  // namespace sim
