// A driver module as KERNEL's loader sees it: the facts of its module
// header, loading and unloading, and its exported entry points.  The driver
// manager (win31/drivers) loads drivers through this alone; the host build
// of the driver and a driver binary run by the x86 engine are the two kinds
// (x86/modules.h).
#pragma once

#include <memory>
#include <string>

#include "platform/types.h"

namespace win31 {

class DriverModule {
public:
    virtual ~DriverModule();
    // The module header's facts.
    virtual const char* moduleName() const = 0;   // "Kelmid"
    virtual const char* description() const = 0;  // "MIDI:Ostrel Serial MIDI Driver"
    virtual const char* fileName() const = 0;     // "kelmid.drv"
    virtual WORD heapSize() const = 0;
    virtual bool hasModMessage() const = 0;
    virtual bool hasMidMessage() const = 0;
    // The loader: load() gives the module a fresh data segment with its
    // load values (nothing survives from an earlier load) and makes its
    // code callable; unload() frees it after WEP.  load() false: the
    // module cannot be loaded (reason in loadError()).
    virtual bool load(HINSTANCE hInstance) = 0;
    virtual void unload() = 0;
    virtual std::string loadError() const;
    // The data segment's selector while loaded (what the library entry
    // gets in DS), 0 on the host build if it has none.
    virtual WORD dataSegment() const = 0;
    // The entry points.  The command line is a far pointer (0 = empty).
    virtual int libMain(HINSTANCE hInstance, WORD dataSegment, WORD heapSize,
                        FARPTR commandLine) = 0;
    virtual LRESULT driverProc(DWORD dwDriverID, HDRVR hDriver, UINT message, LPARAM lParam1,
                               LPARAM lParam2) = 0;
    virtual DWORD modMessage(UINT uDeviceID, UINT uMsg, DWORD dwUser, DWORD dwParam1,
                             DWORD dwParam2) = 0;
    virtual DWORD midMessage(UINT uDeviceID, UINT uMsg, DWORD dwUser, DWORD dwParam1,
                             DWORD dwParam2) = 0;
    virtual int wep(int exitType) = 0;
};

}  // namespace win31
