// KERNEL's global heap and far-pointer access, on the simulated PC's
// descriptor table (sim/farmem.h).  Every access is bounds-checked there.
#include "platform/farmem.h"

#include "sim/farmem.h"
#include "sim/machine.h"

namespace {

// Looked up afresh on each call and not cached, so every access goes to the heap of whichever
// machine is current.
sim::FarMemory& heap() { return sim::Machine::current().farMemory(); }

}  // namespace

BYTE FarGetByte(FARPTR p) {
    BYTE v;
    heap().read(p, &v, 1, "FarGetByte");
    return v;
}

WORD FarGetWord(FARPTR p) {
    BYTE b[2];
    heap().read(p, b, 2, "FarGetWord");
    // Assembled byte by byte, so the host's own byte order doesn't matter: bytes 34 12 give
    // 0x1234.
    return static_cast<WORD>(b[0] | (b[1] << 8));
}

DWORD FarGetDword(FARPTR p) {
    BYTE b[4];
    heap().read(p, b, 4, "FarGetDword");
    // Each byte is widened before its shift; a top byte of 0x80 or more shifted by 24 as a plain
    // int would run into the sign bit.
    return static_cast<DWORD>(b[0]) | (static_cast<DWORD>(b[1]) << 8) |
           (static_cast<DWORD>(b[2]) << 16) | (static_cast<DWORD>(b[3]) << 24);
}

void FarSetByte(FARPTR p, BYTE value) { heap().write(p, &value, 1, "FarSetByte"); }

void FarSetWord(FARPTR p, WORD value) {
    BYTE b[2] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8)};
    heap().write(p, b, 2, "FarSetWord");
}

void FarSetDword(FARPTR p, DWORD value) {
    BYTE b[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                 static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    heap().write(p, b, 4, "FarSetDword");
}

void FarCopyOut(FARPTR dst, const void* src, WORD n) { heap().write(dst, src, n, "FarCopyOut"); }

// The far pointer goes first in the heap call, the reverse of this function's own order.
void FarCopyIn(void* dst, FARPTR src, WORD n) { heap().read(src, dst, n, "FarCopyIn"); }

FARPTR HugeAdd(FARPTR base, DWORD offset) {
    // The sum is 32 bits wide so that a carry out of the offset survives: 0107:FFF0 plus 0x20
    // gives 0x10010, hence 010F:0010. Nothing is checked against the descriptor table here.
    DWORD linear = static_cast<DWORD>(OFFSETOF(base)) + offset;
    WORD sel = static_cast<WORD>(SELECTOROF(base) + 8 * (linear >> 16));
    return MAKEFARPTR(sel, linear & 0xFFFF);
}

HGLOBAL GlobalAlloc(WORD flags, DWORD bytes) { return heap().globalAlloc(flags, bytes); }

FARPTR GlobalLock(HGLOBAL h) { return heap().globalLock(h); }

DWORD GlobalHandle(WORD selector) { return heap().globalHandle(selector); }

BOOL GlobalUnlock(HGLOBAL h) { return heap().globalUnlock(h); }

HGLOBAL GlobalFree(HGLOBAL h) { return heap().globalFree(h); }
