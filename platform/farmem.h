// Far memory: global blocks and access through selector:offset pointers.
//
// On the target the driver dereferences far pointers directly; here every
// access goes through these calls so that the simulated descriptor table can
// check it (an access outside a block is a general protection fault).
// Multi-byte values are little-endian, as on the x86.
#pragma once

#include "platform/types.h"

BYTE FarGetByte(FARPTR p);
WORD FarGetWord(FARPTR p);
DWORD FarGetDword(FARPTR p);
void FarSetByte(FARPTR p, BYTE value);
void FarSetWord(FARPTR p, WORD value);
void FarSetDword(FARPTR p, DWORD value);
// Copies between the driver's own data and far memory; n stays within one
// 64 KB segment (the pointer's offset plus n must not pass 0x10000).
void FarCopyOut(FARPTR dst, const void* src, WORD n);
void FarCopyIn(void* dst, FARPTR src, WORD n);

// Huge-pointer arithmetic: base advanced by a 32-bit byte offset, the
// selector moving on by the system's selector increment (__AHINCR, 8) for
// every 64 KB.
FARPTR HugeAdd(FARPTR base, DWORD offset);

// KERNEL global memory.
HGLOBAL GlobalAlloc(WORD flags, DWORD bytes);
FARPTR GlobalLock(HGLOBAL h);
// Low word: the handle of the block that `selector` belongs to; high word:
// the selector.  0 when the selector is unknown.
DWORD GlobalHandle(WORD selector);
BOOL GlobalUnlock(HGLOBAL h);
// 0 on success, else the handle.
HGLOBAL GlobalFree(HGLOBAL h);
