/*
 * Simulates segmented far memory: blocks of bytes reached through selectors of a local descriptor
 * table. An allocation takes a run of free descriptors, one per 64 KB, gives the block storage in
 * whole pages and enters each piece in a flat table of host addresses and sizes. Accesses go
 * through that table, and one it refuses comes back here to have its reason worked out and raised
 * as a fault. An observer hears of blocks and descriptors as they come and go, and a linear
 * address can be traced back to its selector and offset.
 */
#include "sim/farmem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "sim/hex.h"
#include "sim/machine.h"

namespace sim {

namespace {

// Local descriptor table: 8192 entries, selector = index * 8 + 7 (table bit
// and RPL 3, as Windows hands them to applications).  Indices below 32 are
// reserved for code addresses (sim/code.cpp).
constexpr unsigned kDescriptors = FarMemory::kDescriptorCount;
constexpr std::uint32_t kPage = 0x1000;
constexpr DWORD kSegment = 0x10000;
constexpr WORD kSelectorIncrement = 8;

// Index 32 gives selector 0107h.
WORD selectorOf(unsigned index) { return static_cast<WORD>(index * 8 + 7); }

std::string hex4(unsigned v) { return hex(v & 0xFFFF, 4); }

// 1 and 4096 both give 4096, 4097 gives 8192. The mask works because kPage is a power of two.
std::uint32_t pageRound(std::uint32_t n) { return (n + kPage - 1) & ~(kPage - 1); }

// The linear address of an index is fixed, whether or not a block is there. A block starts in the
// window of its first index.
std::uint32_t windowOf(unsigned index) {
    return FarMemory::kLinearBase + index * FarMemory::kWindow;
}

// A block's bytes in whole pages of their own, the last byte ending the last
// page: an engine maps these pages as they are.
class PageBuffer {
public:
    PageBuffer() = default;
    // A block of 100 bytes takes one page: 3996 zero bytes, then the 100 filled ones. The size is
    // rounded up because aligned_alloc wants a multiple of the alignment.
    PageBuffer(std::size_t size, std::uint8_t fill)
        : size_(size), pages_(pageRound(static_cast<std::uint32_t>(size))) {
        mem_ = static_cast<std::uint8_t*>(std::aligned_alloc(kPage, pages_));
        if (!mem_) throw std::bad_alloc();
        std::memset(mem_, 0, pages_ - size_);
        std::memset(mem_ + (pages_ - size_), fill, size_);
    }
    // Only the pointer changes hands, so host addresses into the buffer stay valid; the source is
    // left with null, which free accepts.
    PageBuffer(PageBuffer&& o) noexcept : size_(o.size_), pages_(o.pages_), mem_(o.mem_) {
        o.mem_ = nullptr;
    }
    PageBuffer& operator=(PageBuffer&& o) noexcept {
        // After the swap the other object holds this one's old memory and frees it when it is
        // destroyed.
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
    // Never and Freed are both open to allocation; they are kept apart so that a fault can tell a
    // stale selector from one that was never handed out.
    enum class State : std::uint8_t { Never, Used, Freed };
    struct Descriptor {
        State state = State::Never;
        int block = -1;        // id of the block it belongs to
        DWORD pieceStart = 0;  // where in the block this selector's segment starts
        DWORD size = 0;        // limit + 1
        unsigned owner = 0;    // first index of the block that has (or had) it
    };
    struct Block {
        PageBuffer data;
        unsigned firstIndex;
        WORD selectors;
        bool code = false;
    };
    std::vector<Descriptor> ldt;
    // The table accesses go through: host address and size per selector,
    // kept with ldt (set where a block comes, cleared where it goes).
    std::vector<FarMemory::Segment> segments;
    FarMemory::Observer* observer = nullptr;
    std::map<int, Block> blocks;  // live blocks by id
    int nextBlockId = 1;
    unsigned cursor = kFirstDataIndex;  // next-fit: freed selectors come back late

    // Both tables get their full size here and must not be resized: FarMemory keeps a raw pointer
    // to the data of segments.
    explicit Impl(Machine& m) : machine(m), ldt(kDescriptors), segments(kDescriptors) {}

    [[noreturn]] void gp(FARPTR p, std::size_t n, const char* what, const std::string& why) const {
        machine.fault("general protection fault: " + std::string(what) + " of " +
                      std::to_string(n) + " byte(s) at " + farAddress(p) + ": " + why);
    }

    // Why an access the flat table refused faults (there is always a reason).
    [[noreturn]] void refuse(FARPTR p, std::size_t n, const char* what) const {
        WORD sel = SELECTOROF(p);
        WORD off = OFFSETOF(p);
        if (sel == 0) gp(p, n, what, "null selector");
        unsigned index = sel >> 3;
        // Must come before the table lookup, as it keeps the index in range. Code addresses end
        // here too, since their indices lie below the first data index.
        if ((sel & 7) != 7 || index >= kDescriptors || index < kFirstDataIndex)
            gp(p, n, what, "selector " + hex4(sel) + " is not a data selector");
        const Descriptor& d = ldt[index];
        if (d.state == State::Freed)
            gp(p, n, what, "selector " + hex4(sel) + " belongs to a freed block");
        if (d.state != State::Used)
            gp(p, n, what, "selector " + hex4(sel) + " was never allocated");
        // The sum is made in size_t, so it cannot wrap: 2 bytes at FFFFh give 10001h, past even a
        // full segment.
        if (std::size_t(off) + n > d.size) {
            gp(p, n, what,
               "past the end of segment " + hex4(sel) + " (size " + std::to_string(d.size) +
                   " bytes)");
        }
        // The descriptor allows the access but the flat table refused it, so the two tables
        // disagree.
        machine.fault("far memory: descriptor " + hex4(sel) + " in use without its block");
    }

    FarMemory::Mapping mapping(const Block& b) const {
        FarMemory::Mapping m;
        m.linear = windowOf(b.firstIndex);
        // The start of the pages, not of the data: the zero bytes in front are mapped as well.
        m.host = b.data.pages();
        m.bytes = b.data.pageBytes();
        m.firstIndex = b.firstIndex;
        m.indices = b.selectors;
        return m;
    }

    // The id of the live block whose first selector is `sel`, or -1.
    int blockAt(WORD sel) const {
        unsigned index = sel >> 3;
        if ((sel & 7) != 7 || index >= kDescriptors || index < kFirstDataIndex) return -1;
        const Descriptor& d = ldt[index];
        // A later selector of a block is turned down: a block of 70000 bytes has two selectors,
        // and only the first names it.
        if (d.state != State::Used || blocks.at(d.block).firstIndex != index) return -1;
        return d.block;
    }

    int liveBlockAt(WORD sel, const char* what) const {
        int id = blockAt(sel);
        if (id < 0)
            machine.fault(std::string(what) + ": " + hex4(sel) +
                          " is not the first selector of a live block");
        return id;
    }

    bool findFree(unsigned count, unsigned* first) const {
        // The first pass looks from the cursor up, the second from the bottom. The second runs on
        // past the cursor by count to catch a run that straddles it: with the cursor at 100 and
        // count 3, indices 98 to 100 are found only there, with i = 100 and first = 98.
        for (unsigned pass = 0; pass < 2; ++pass) {
            unsigned start = pass == 0 ? cursor : kFirstDataIndex;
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

FarMemory::FarMemory(Machine& m) : impl_(new Impl(m)), segments_(impl_->segments.data()) {}

std::uint8_t* FarMemory::faultingAccess(FARPTR p, std::size_t n, const char* what) const {
    // Does not return, so no value is needed here.
    impl_->refuse(p, n, what);
}

FarMemory::~FarMemory() { delete impl_; }

WORD FarMemory::allocate(DWORD bytes, std::uint8_t fill) {
    Impl& m = *impl_;
    if (bytes == 0 || bytes > kMaxBlock)
        m.machine.fault("far memory: a block of " + std::to_string(bytes) + " bytes");
    // Rounds up: 70000 bytes make 2 pieces, the second of 4464 bytes.
    unsigned pieces = static_cast<unsigned>((bytes + kSegment - 1) / kSegment);
    unsigned first = 0;
    // Without a long enough run the result is 0, the null selector, and nothing has been changed
    // yet.
    if (!m.findFree(pieces, &first)) return 0;

    int id = m.nextBlockId++;
    Impl::Block b;
    b.data = PageBuffer(bytes, fill);
    b.firstIndex = first;
    b.selectors = static_cast<WORD>(pieces);
    for (unsigned k = 0; k < pieces; ++k) {
        Impl::Descriptor& d = m.ldt[first + k];
        d.state = Impl::State::Used;
        d.block = id;
        d.pieceStart = k * kSegment;
        d.size = std::min<DWORD>(kSegment, bytes - k * kSegment);
        d.owner = first;
    }
    // Taken from the block in its final place; the address holds until release erases the block.
    std::uint8_t* base = m.blocks.emplace(id, std::move(b)).first->second.data.data();
    for (unsigned k = 0; k < pieces; ++k)
        m.segments[first + k] = {base + k * kSegment, m.ldt[first + k].size};
    if (m.observer) {
        // The pages are announced before the descriptors that point into them; release goes the
        // other way round.
        m.observer->blockMapped(m.mapping(m.blocks.at(id)));
        for (unsigned k = 0; k < pieces; ++k) m.observer->descriptorChanged(first + k);
    }
    // Moving on past the block delays the reuse of its selectors, so that a stale pointer meets a
    // freed descriptor for as long as possible.
    m.cursor = first + pieces;
    if (m.cursor >= kDescriptors) m.cursor = kFirstDataIndex;
    return selectorOf(first);
}

void FarMemory::release(WORD selector, const char* what) {
    Impl& m = *impl_;
    int id = m.liveBlockAt(selector, what);
    Impl::Block& b = m.blocks.at(id);
    for (unsigned k = 0; k < b.selectors; ++k) {
        Impl::Descriptor& d = m.ldt[b.firstIndex + k];
        // The owner field is left as it is, because locateLinear still reads it for freed
        // descriptors.
        d.state = Impl::State::Freed;
        d.block = -1;
        d.size = 0;
        m.segments[b.firstIndex + k] = Segment();
    }
    if (m.observer) {
        for (unsigned k = 0; k < b.selectors; ++k) m.observer->descriptorChanged(b.firstIndex + k);
        m.observer->blockUnmapped(m.mapping(b));
    }
    // Last, because b refers into the map and the observer is still given the address of the
    // pages, which are freed here.
    m.blocks.erase(id);
}

// Unlike blockAt, takes any selector of a live block and gives its first one; 0 if there is none.
WORD FarMemory::blockOf(WORD selector) const {
    const Impl& m = *impl_;
    unsigned index = selector >> 3;
    if ((selector & 7) != 7 || index >= kDescriptors || index < kFirstDataIndex) return 0;
    const Impl::Descriptor& d = m.ldt[index];
    if (d.state != Impl::State::Used) return 0;
    return selectorOf(m.blocks.at(d.block).firstIndex);
}

bool FarMemory::isBlock(WORD selector) const { return impl_->blockAt(selector) >= 0; }

void FarMemory::readHuge(FARPTR p, void* dst, std::size_t n, const char* what) const {
    auto* out = static_cast<std::uint8_t*>(dst);
    while (n > 0) {
        // Stops at the end of the 64 KB segment: 10 bytes at offset FFFAh are read as 6, then 4
        // from offset 0 of the next selector.
        std::size_t chunk = std::min<std::size_t>(n, kSegment - OFFSETOF(p));
        read(p, out, chunk, what);
        out += chunk;
        n -= chunk;
        // A block's selectors are consecutive, so adding 8 reaches its next piece.
        p = MAKEFARPTR(SELECTOROF(p) + kSelectorIncrement, 0);
    }
}

void FarMemory::writeHuge(FARPTR p, const void* src, std::size_t n, const char* what) {
    auto* in = static_cast<const std::uint8_t*>(src);
    while (n > 0) {
        std::size_t chunk = std::min<std::size_t>(n, kSegment - OFFSETOF(p));
        // When a later chunk faults, the chunks before it have already been written.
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
        // One byte at a time, so that a string ending just before the segment's limit is read
        // without touching what lies past it.
        read(MAKEFARPTR(SELECTOROF(p), OFFSETOF(p) + i), &c, 1, "host string read");
        if (c == 0) break;
        s.push_back(static_cast<char>(c));
        // Ends the string at the last offset instead of wrapping round to offset 0.
        if (OFFSETOF(p) + i == 0xFFFF) break;
    }
    return s;
}

std::size_t FarMemory::liveBlocks() const { return impl_->blocks.size(); }

std::vector<FarMemory::BlockInfo> FarMemory::blocks() const {
    std::vector<BlockInfo> v;
    // Ids rise with each allocation, so the list runs from the oldest live block to the newest.
    for (const auto& kv : impl_->blocks) {
        const Impl::Block& b = kv.second;
        v.push_back(
            {selectorOf(b.firstIndex), b.selectors, static_cast<DWORD>(b.data.size()), b.code});
    }
    return v;
}

FarMemory::BlockInfo FarMemory::block(WORD selector) const {
    const Impl::Block& b = impl_->blocks.at(impl_->liveBlockAt(selector, "block"));
    return {selectorOf(b.firstIndex), b.selectors, static_cast<DWORD>(b.data.size()), b.code};
}

DWORD FarMemory::segmentSize(WORD selector) const {
    unsigned index = selector >> 3;
    // Indices reserved for code need no test: they are never allocated, so their size comes out as
    // 0.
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
    // The data ends its last page, so the base skips the gap in front. For 70000 bytes in 18 pages
    // (73728) the gap is 3728, and the second piece starts at window + 3728 + 65536.
    out.base = windowOf(b.firstIndex) +
               (b.data.pageBytes() - static_cast<std::uint32_t>(b.data.size())) + d.pieceStart;
    // Cannot wrap: empty blocks are refused, so a descriptor in use has at least one byte.
    out.limit = d.size - 1;
    return out;
}

void FarMemory::setObserver(Observer* o) {
    Impl& m = *impl_;
    m.observer = o;
    if (!o) return;
    // Replays the live blocks, so that an observer set late knows what one present from the start
    // would.
    for (const auto& kv : m.blocks) {
        o->blockMapped(m.mapping(kv.second));
        for (unsigned k = 0; k < kv.second.selectors; ++k)
            o->descriptorChanged(kv.second.firstIndex + k);
    }
}

void FarMemory::setCode(WORD selector, bool code) {
    Impl& m = *impl_;
    Impl::Block& b = m.blocks.at(m.liveBlockAt(selector, "setCode"));
    b.code = code;
    // The mark belongs to the whole block, so each of its descriptors is reported.
    if (m.observer)
        for (unsigned k = 0; k < b.selectors; ++k) m.observer->descriptorChanged(b.firstIndex + k);
}

// True only for blocks marked by setCode; the addresses of host routines give false.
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
    if (d.state == Impl::State::Never) return false;
    // For a window past the first this leads back to the block's first index, where the layout
    // starts.
    unsigned first = d.owner;
    const Impl::Descriptor& head = m.ldt[first];
    std::uint32_t start = windowOf(first);
    out->live = d.state == Impl::State::Used && head.state == Impl::State::Used;
    if (out->live) {
        const Impl::Block& b = m.blocks.at(head.block);
        start += b.data.pageBytes() - static_cast<std::uint32_t>(b.data.size());
        // An address in the gap before the data counts as offset 0 of the block.
        std::uint32_t rel = linear >= start ? linear - start : 0;
        // Pieces lie end to end, so the piece follows from the distance and not from the window.
        // With 70000 bytes, 65540 is piece 1, offset 4; 70000 stays in piece 1, at offset 4464,
        // and is marked as past the end.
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

}  // namespace sim
