/*
 * Gives host functions far addresses and routes far calls and interrupts either to them or to the
 * guest engine. A registered function's place in a table is encoded in its selector and offset,
 * and lookups decode the address back to that place. A call keeps a back trace frame while it
 * runs. Vectors hold such addresses, checked both when set and when taken.
 */
#include "sim/code.h"

#include <deque>
#include <unordered_map>
#include <utility>

#include "sim/hex.h"
#include "sim/machine.h"

namespace sim {

namespace {

// Code addresses: selectors 0x000F, 0x0017, ... (table index 1..31 of the
// local descriptor table, RPL 3), entries 16 bytes apart.  Far memory hands
// out data selectors from index 32 on, so the two never meet.
constexpr std::uint16_t kFirstCodeSelector = 0x000F;
constexpr std::uint32_t kCodeEntryStride = 0x10;
// 65536 / 16 gives 4096 entries per selector, so the 31 selectors hold 126976 addresses.
constexpr std::uint32_t kCodeEntriesPerSelector = 0x10000 / kCodeEntryStride;
constexpr std::uint32_t kMaxCodeEntries = 31 * kCodeEntriesPerSelector;

// The frame of a call, popped however the call ends.
struct CallScope {
    CallScope(Machine& machine, const char* what, std::uint32_t address) : m(machine) {
        m.pushFrame(what, address);
    }
    ~CallScope() { m.popFrame(); }
    Machine& m;
};

}  // namespace

struct CodeSpace::Routines {
    struct Code {
        std::function<void()> fn;
        std::string name;
    };
    // A deque: a routine may register further code while it runs, and its
    // own entry must stay where it is.
    std::deque<Code> code;
    std::unordered_map<const void*, std::uint32_t> byKey;

    // The entry a code address names; -1: not a host routine.
    int codeIndex(std::uint32_t address) const {
        std::uint16_t sel = static_cast<std::uint16_t>(address >> 16);
        std::uint16_t off = static_cast<std::uint16_t>(address & 0xFFFF);
        // An offset between two entries names nothing, so only multiples of 16 pass.
        if (sel < kFirstCodeSelector || (sel & 7) != 7 || off % kCodeEntryStride != 0) return -1;
        // 0017:0020 gives (0017h - 000Fh) >> 3 = 1, so index 1 * 4096 + 2 = 4098.
        std::uint32_t index =
            (std::uint32_t(sel - kFirstCodeSelector) >> 3) * kCodeEntriesPerSelector +
            off / kCodeEntryStride;
        // Data selectors drop out here: the first, 0107h, gives 126976 or more, which a full table
        // does not reach.
        if (index >= code.size()) return -1;
        return static_cast<int>(index);
    }
};

CodeSpace::CodeSpace() : routines_(new Routines) {}

CodeSpace::~CodeSpace() = default;

Machine& CodeSpace::machine() { return static_cast<Machine&>(*this); }

std::uint32_t CodeSpace::registerCode(std::function<void()> fn, const std::string& name) {
    std::deque<Routines::Code>& code = routines_->code;
    if (code.size() >= kMaxCodeEntries) machine().fault("too many code addresses registered");
    std::uint32_t index = static_cast<std::uint32_t>(code.size());
    code.push_back({std::move(fn), name});
    std::uint16_t sel =
        static_cast<std::uint16_t>(kFirstCodeSelector + 8 * (index / kCodeEntriesPerSelector));
    // The inverse of codeIndex: entry 4098 becomes selector 0017h, offset 0020h.
    std::uint16_t off =
        static_cast<std::uint16_t>((index % kCodeEntriesPerSelector) * kCodeEntryStride);
    return (std::uint32_t(sel) << 16) | off;
}

std::uint32_t CodeSpace::codeFor(const void* key, std::function<void()> fn,
                                 const std::string& name) {
    auto it = routines_->byKey.find(key);
    // On a hit the new fn and name are dropped; the first registration stands.
    if (it != routines_->byKey.end()) return it->second;
    std::uint32_t a = registerCode(std::move(fn), name);
    routines_->byKey.emplace(key, a);
    return a;
}

bool CodeSpace::isCode(std::uint32_t address) const {
    return routines_->codeIndex(address) >= 0 || (guest_ && guest_->isGuestCode(address));
}

std::string CodeSpace::codeName(std::uint32_t address) const {
    int i = routines_->codeIndex(address);
    if (i < 0) return guest_ ? guest_->guestCodeName(address) : std::string();
    return routines_->code[i].name;
}

void CodeSpace::callCode(std::uint32_t address, const std::string& what) {
    int i = routines_->codeIndex(address);
    // The guest is asked only about addresses the host table does not know. This branch pushes its
    // own frame, as callHostCode does for host routines.
    if (i < 0 && guest_ && guest_->isGuestCode(address)) {
        CallScope frame(machine(), Machine::kFarCallFrame, address);
        guest_->callGuest(address, false);
        return;
    }
    if (i < 0)
        machine().fault("far call to " + farAddress(address) + ", which is not code (" + what +
                        ")");
    callHostCode(address);
}

bool CodeSpace::callHostCode(std::uint32_t address) {
    int i = routines_->codeIndex(address);
    if (i < 0) return false;
    Machine& m = machine();
    // Counted as activity, so that two polls with a call between them do not pass for one busy
    // wait.
    ++m.activity_;
    // By reference: entries never move (a deque) and are never removed.
    const std::function<void()>& fn = routines_->code[i].fn;
    CallScope frame(m, Machine::kFarCallFrame, address);
    fn();
    return true;
}

void CodeSpace::setVector(std::uint8_t n, std::uint32_t address) {
    // Zero skips the check, as it empties the vector.
    if (address != 0 && !isCode(address))
        machine().fault("interrupt vector " + hex(n, 2) + "h set to " + farAddress(address) +
                        ", which is not code");
    vectors_[n] = address;
}

void CodeSpace::callInterruptHandler(std::uint8_t n) {
    std::uint32_t handler = vectors_[n];
    if (handler == 0)
        machine().fault("interrupt through vector " + hex(n, 2) + "h, which has no handler");
    // Guest handlers are called from here rather than through callCode, which would enter them as
    // a far call and not as an interrupt.
    if (guest_ && routines_->codeIndex(handler) < 0 && guest_->isGuestCode(handler)) {
        CallScope frame(machine(), Machine::kGuestInterruptFrame, handler);
        guest_->callGuest(handler, true);
    } else if (!callHostCode(handler)) {
        // Reached when the address has stopped being code since setVector, for example because the
        // guest engine was taken away; callCode then faults, naming the vector.
        callCode(handler, "the handler of interrupt vector " + hex(n, 2) + "h");
    }
}

}  // namespace sim
