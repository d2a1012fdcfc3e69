#include "sim/farmem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "sim/machine.h"

namespace sim {

namespace {

// Local descriptor table: 8192 entries, selector = index * 8 + 7 (table bit
// and RPL 3, as Windows hands them to applications).  Indices below 32 are
// reserved for code addresses (sim/machine.cpp).
constexpr unsigned kDescriptors = 8192;
constexpr unsigned kFirstDataIndex = 32;
constexpr DWORD kSegment = 0x10000;
constexpr WORD kSelectorIncrement = 8;
// Windows 3.1 in enhanced mode hands out at most 16 MB less 64 KB in one block.
constexpr DWORD kMaxBlock = 0xFF0000;
constexpr DWORD kDefaultCapacity = 16u * 1024 * 1024;
constexpr std::uint8_t kUninitialisedFill = 0xCC;

constexpr WORD kAcceptedFlags = GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_SHARE | 0x0010 /*NOCOMPACT*/ |
                                0x0020 /*NODISCARD*/ | 0x1000 /*NOT_BANKED*/;
constexpr WORD kDiscardable = 0x0100;
constexpr WORD kNotify = 0x4000;

WORD selectorOf(unsigned index) { return static_cast<WORD>(index * 8 + 7); }

std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}

std::string address(FARPTR p) { return hex4(SELECTOROF(p)) + ":" + hex4(OFFSETOF(p)); }

}  // namespace

struct FarMemory::Impl {
    Machine& machine;
    enum class State : std::uint8_t { Never, Used, Freed };
    struct Descriptor {
        State state = State::Never;
        int block = -1;        // id of the block it belongs to
        DWORD pieceStart = 0;  // where in the block this selector's segment starts
        DWORD size = 0;        // limit + 1
    };
    struct Block {
        std::vector<std::uint8_t> data;
        HGLOBAL handle;
        unsigned firstIndex;
        WORD selectors;
        WORD flags;
        WORD locks;
    };
    std::vector<Descriptor> ldt;
    std::map<int, Block> blocks;     // live blocks by id
    std::map<HGLOBAL, int> handles;  // live handles
    int nextBlockId = 1;
    unsigned cursor = kFirstDataIndex;  // next-fit: freed selectors come back late
    unsigned failNext = 0;
    DWORD capacity = kDefaultCapacity;
    DWORD inUse = 0;
    std::uint64_t allocations = 0;

    explicit Impl(Machine& m) : machine(m), ldt(kDescriptors) {}

    [[noreturn]] void gp(FARPTR p, std::size_t n, const char* what, const std::string& why) const {
        machine.fault("general protection fault: " + std::string(what) + " of " + std::to_string(n) +
                      " byte(s) at " + address(p) + ": " + why);
    }

    // The host bytes of [p, p+n) within p's segment.
    std::uint8_t* locate(FARPTR p, std::size_t n, const char* what) const {
        WORD sel = SELECTOROF(p);
        WORD off = OFFSETOF(p);
        if (sel == 0) gp(p, n, what, "null selector");
        unsigned index = sel >> 3;
        if ((sel & 7) != 7 || index >= kDescriptors || index < kFirstDataIndex)
            gp(p, n, what, "selector " + hex4(sel) + " is not a data selector");
        const Descriptor& d = ldt[index];
        if (d.state == State::Freed) gp(p, n, what, "selector " + hex4(sel) + " belongs to a freed block");
        if (d.state != State::Used) gp(p, n, what, "selector " + hex4(sel) + " was never allocated");
        if (std::size_t(off) + n > d.size) {
            gp(p, n, what,
               "past the end of segment " + hex4(sel) + " (size " + std::to_string(d.size) + " bytes)");
        }
        const Block& b = blocks.at(d.block);
        return const_cast<std::uint8_t*>(b.data.data()) + d.pieceStart + off;
    }

    int blockOfHandle(HGLOBAL h, const char* call) const {
        auto it = handles.find(h);
        if (it != handles.end()) return it->second;
        // A selector is accepted where a handle is expected, as KERNEL does.
        unsigned index = h >> 3;
        if ((h & 7) == 7 && index < kDescriptors && index >= kFirstDataIndex && ldt[index].state == State::Used) {
            const Block& b = blocks.at(ldt[index].block);
            if (b.firstIndex == index) return ldt[index].block;
        }
        machine.fault(std::string(call) + ": " + hex4(h) + " is not the handle of a live global block");
    }

    bool findFree(unsigned count, unsigned* first) const {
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

FarMemory::FarMemory(Machine& m) : impl_(new Impl(m)) {}

FarMemory::~FarMemory() { delete impl_; }

HGLOBAL FarMemory::globalAlloc(WORD flags, DWORD bytes) {
    Impl& m = *impl_;
    if (flags & kDiscardable) m.machine.fault("GlobalAlloc: discardable blocks (GMEM_DISCARDABLE) not modelled");
    if (flags & kNotify) m.machine.fault("GlobalAlloc: GMEM_NOTIFY not modelled");
    if (flags & ~(kAcceptedFlags | kDiscardable | kNotify))
        m.machine.fault("GlobalAlloc: unknown flags " + hex4(flags) + "h");
    if (m.failNext > 0) {
        --m.failNext;
        return 0;
    }
    // A zero-byte request would be a discarded block on Windows; nothing the
    // driver can use, so it fails here.
    if (bytes == 0 || bytes > kMaxBlock || bytes > m.capacity || m.inUse > m.capacity - bytes) return 0;
    unsigned pieces = static_cast<unsigned>((bytes + kSegment - 1) / kSegment);
    unsigned first = 0;
    if (!m.findFree(pieces, &first)) return 0;

    int id = m.nextBlockId++;
    Impl::Block b;
    b.data.assign(bytes, (flags & GMEM_ZEROINIT) ? 0 : kUninitialisedFill);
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
        d.size = std::min<DWORD>(kSegment, bytes - k * kSegment);
    }
    m.handles[b.handle] = id;
    m.blocks.emplace(id, std::move(b));
    m.inUse += bytes;
    m.cursor = first + pieces;
    if (m.cursor >= kDescriptors) m.cursor = kFirstDataIndex;
    ++m.allocations;
    return m.blocks.at(id).handle;
}

FARPTR FarMemory::globalLock(HGLOBAL h) {
    if (h == 0) return 0;
    Impl& m = *impl_;
    Impl::Block& b = m.blocks.at(m.blockOfHandle(h, "GlobalLock"));
    if (b.flags & GMEM_MOVEABLE) ++b.locks;
    return MAKEFARPTR(selectorOf(b.firstIndex), 0);
}

DWORD FarMemory::globalHandle(WORD selector) const {
    const Impl& m = *impl_;
    unsigned index = selector >> 3;
    if ((selector & 7) != 7 || index >= kDescriptors || index < kFirstDataIndex) return 0;
    const Impl::Descriptor& d = m.ldt[index];
    if (d.state != Impl::State::Used) return 0;
    const Impl::Block& b = m.blocks.at(d.block);
    return MAKELONG(b.handle, selectorOf(b.firstIndex));
}

BOOL FarMemory::globalUnlock(HGLOBAL h) {
    Impl& m = *impl_;
    Impl::Block& b = m.blocks.at(m.blockOfHandle(h, "GlobalUnlock"));
    if (!(b.flags & GMEM_MOVEABLE) || b.locks == 0) return FALSE;
    --b.locks;
    return b.locks != 0 ? TRUE : FALSE;
}

HGLOBAL FarMemory::globalFree(HGLOBAL h) {
    Impl& m = *impl_;
    int id = m.blockOfHandle(h, "GlobalFree");
    Impl::Block& b = m.blocks.at(id);
    if ((b.flags & GMEM_MOVEABLE) && b.locks > 0) return h;  // Windows refuses a locked moveable block
    for (unsigned k = 0; k < b.selectors; ++k) {
        Impl::Descriptor& d = m.ldt[b.firstIndex + k];
        d.state = Impl::State::Freed;
        d.block = -1;
        d.size = 0;
    }
    m.inUse -= static_cast<DWORD>(b.data.size());
    m.handles.erase(b.handle);
    m.blocks.erase(id);
    return 0;
}

void FarMemory::read(FARPTR p, void* dst, std::size_t n, const char* what) const {
    if (n == 0) return;
    std::memcpy(dst, impl_->locate(p, n, what), n);
}

void FarMemory::write(FARPTR p, const void* src, std::size_t n, const char* what) {
    if (n == 0) return;
    std::memcpy(impl_->locate(p, n, what), src, n);
}

std::uint8_t* FarMemory::hostPointer(FARPTR p, std::size_t n, const char* what) const {
    return impl_->locate(p, n, what);
}

FARPTR FarMemory::allocBlock(DWORD bytes, WORD flags) {
    HGLOBAL h = globalAlloc(flags, bytes);
    if (h == 0) impl_->machine.fault("host allocation of " + std::to_string(bytes) + " bytes failed");
    return globalLock(h);
}

void FarMemory::readHuge(FARPTR p, void* dst, std::size_t n, const char* what) const {
    auto* out = static_cast<std::uint8_t*>(dst);
    while (n > 0) {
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
        read(MAKEFARPTR(SELECTOROF(p), OFFSETOF(p) + i), &c, 1, "host string read");
        if (c == 0) break;
        s.push_back(static_cast<char>(c));
        if (OFFSETOF(p) + i == 0xFFFF) break;
    }
    return s;
}

std::size_t FarMemory::liveBlocks() const { return impl_->blocks.size(); }

std::vector<FarMemory::BlockInfo> FarMemory::blocks() const {
    std::vector<BlockInfo> v;
    for (const auto& kv : impl_->blocks) {
        const Impl::Block& b = kv.second;
        v.push_back({b.handle, selectorOf(b.firstIndex), b.selectors, static_cast<DWORD>(b.data.size()), b.flags,
                     b.locks});
    }
    return v;
}

bool FarMemory::isLive(HGLOBAL h) const { return impl_->handles.count(h) != 0; }

FarMemory::BlockInfo FarMemory::block(HGLOBAL h) const {
    const Impl::Block& b = impl_->blocks.at(impl_->blockOfHandle(h, "block"));
    return {b.handle, selectorOf(b.firstIndex), b.selectors, static_cast<DWORD>(b.data.size()), b.flags, b.locks};
}

DWORD FarMemory::segmentSize(WORD selector) const {
    unsigned index = selector >> 3;
    if ((selector & 7) != 7 || index >= kDescriptors) return 0;
    const Impl::Descriptor& d = impl_->ldt[index];
    return d.state == Impl::State::Used ? d.size : 0;
}

void FarMemory::failNextAllocations(unsigned count) { impl_->failNext = count; }

void FarMemory::setCapacity(DWORD bytes) { impl_->capacity = bytes; }

std::uint64_t FarMemory::allocationCount() const { return impl_->allocations; }

}  // namespace sim
