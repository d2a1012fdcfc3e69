// Win16 backend: far pointers are dereferenced directly.  A FARPTR is the
// selector:offset value itself; the casts below only change its type.
#pragma once

// The selector increment of a huge block's 64 KB pieces: KERNEL exports it
// as the constant __AHINCR, which the loader gives as an offset.
extern "C" char __near __AHINCR;
#pragma aux __AHINCR "*"
#define KELMID_AHINCR ((WORD)(&__AHINCR))

inline BYTE FarGetByte(FARPTR p) { return *(const BYTE __far*)p; }
inline WORD FarGetWord(FARPTR p) { return *(const WORD __far*)p; }
inline DWORD FarGetDword(FARPTR p) { return *(const DWORD __far*)p; }
inline void FarSetByte(FARPTR p, BYTE value) { *(BYTE __far*)p = value; }
inline void FarSetWord(FARPTR p, WORD value) { *(WORD __far*)p = value; }
inline void FarSetDword(FARPTR p, DWORD value) { *(DWORD __far*)p = value; }

inline void FarCopyOut(FARPTR dst, const void* src, WORD n) {
    BYTE __far* d = (BYTE __far*)dst;
    const BYTE __far* s = (const BYTE __far*)src;
    while (n != 0) {
        *d++ = *s++;
        --n;
    }
}

inline void FarCopyIn(void* dst, FARPTR src, WORD n) {
    BYTE __far* d = (BYTE __far*)dst;
    const BYTE __far* s = (const BYTE __far*)src;
    while (n != 0) {
        *d++ = *s++;
        --n;
    }
}

inline FARPTR HugeAdd(FARPTR base, DWORD offset) {
    // The offset's carries into bit 16 and above count whole 64 KB pieces.
    DWORD linear = (DWORD)OFFSETOF(base) + offset;
    WORD selector = (WORD)(SELECTOROF(base) + (WORD)(linear >> 16) * KELMID_AHINCR);
    return MAKEFARPTR(selector, (WORD)linear);
}
