// The driver module as Windows sees it.
#pragma once

#include "platform/types.h"

// Copies a device's capabilities record `local` (`localSize` bytes) out to
// the caller's `caps`, no more than the `size` it gave; MMSYSERR_NOERROR.
DWORD CopyCapsOut(FARPTR caps, DWORD size, const void* local, WORD localSize);

// Called by the library entry (the module's start address), which Open
// Watcom's libentry.obj provides on Win16.
extern "C" int KELMID_LIBENTRY LibMain(HINSTANCE hInstance, WORD dataSegment, WORD heapSize,
                                       LPSTR commandLine);
extern "C" int KELMID_EXPORT WEP(int exitType);
extern "C" LRESULT KELMID_EXPORT DRIVERPROC(DWORD dwDriverID, HDRVR hDriver, UINT message,
                                            LPARAM lParam1, LPARAM lParam2);
WORD WindowsVersionOk(void);
