// The driver module as Windows sees it.
#pragma once

#include "platform/types.h"

#define KELMID_DISPLAY_NAME "Ostrel Serial MIDI Driver"

// The library entry (the module's start address).
int LibMain(HINSTANCE hInstance, WORD dataSegment, WORD heapSize, LPSTR commandLine);
int WEP(int exitType);
LRESULT DRIVERPROC(DWORD dwDriverID, HDRVR hDriver, UINT message, LPARAM lParam1, LPARAM lParam2);
WORD WindowsVersionOk(void);
