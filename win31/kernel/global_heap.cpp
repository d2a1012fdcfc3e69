// KERNEL's global heap and huge-pointer arithmetic, on the simulated PC's
// descriptor table (sim/farmem.h).  The far accessors, every one checked
// against its segment's bounds there, are in line (sdk/kelmid_farmem.h).
#include "platform/farmem.h"

#include "sim/farmem.h"
#include "sim/machine.h"

namespace {

sim::FarMemory& heap() { return sim::Machine::current().farMemory(); }

}  // namespace

FARPTR HugeAdd(FARPTR base, DWORD offset) {
    DWORD linear = static_cast<DWORD>(OFFSETOF(base)) + offset;
    WORD sel = static_cast<WORD>(SELECTOROF(base) + 8 * (linear >> 16));
    return MAKEFARPTR(sel, linear & 0xFFFF);
}

HGLOBAL GlobalAlloc(WORD flags, DWORD bytes) { return heap().globalAlloc(flags, bytes); }

FARPTR GlobalLock(HGLOBAL h) { return heap().globalLock(h); }

DWORD GlobalHandle(WORD selector) { return heap().globalHandle(selector); }

BOOL GlobalUnlock(HGLOBAL h) { return heap().globalUnlock(h); }

HGLOBAL GlobalFree(HGLOBAL h) { return heap().globalFree(h); }
