// The driver manager: how Windows 3.1, MMSYSTEM and the Control Panel's
// Drivers applet load a driver module and talk to it.  It is also the
// simulated MMSYSTEM whose device table the application calls of
// win31/mmsystem/midi.h use.
//
// The installable-driver layer (OpenDriver, SendDriverMessage, CloseDriver):
// - The first open of a module loads it (DriverModule::load: a fresh data
//   segment; a module that cannot be loaded fails the open), then the
//   library entry is called with the module's instance handle, its data
//   segment (the instance handle when the module has no selector of its own), the heap size from
//   its module header and an empty command line; a 0 result fails the load (the module is freed
//   without WEP). Then DRV_LOAD (a 0 result unloads it again: WEP, and the open fails) and
//   DRV_ENABLE, both with driver id 0.
// - Every open then sends DRV_OPEN (driver id 0, lParam1 = 0: no text after
//   the file name in SYSTEM.INI, lParam2 = the caller's).  Its non-zero result
//   is the driver id of that instance in every later message; 0 fails the
//   open (and unloads the module when it was the only instance).
// - A close sends DRV_CLOSE to the instance; the last close of a module sends
//   DRV_DISABLE and DRV_FREE (driver id 0) and frees the library (WEP, then unload: nothing
//   of its data survives to the next load).
//
// The sequences built on it (each message with the instance's handle):
// - boot(): Windows starts and MMSYSTEM loads a MIDI driver listed in
//   [drivers]: open (load, DRV_LOAD, DRV_ENABLE, DRV_OPEN), then DRVM_INIT to
//   MODMESSAGE and to MIDMESSAGE (device 0, all parameters 0).  MMSYSTEM
//   keeps this instance open until shutdown(); its devices are then the ones
//   the application calls see, numbered in the order of booting.
// - shutdown(): Windows exits: every instance MMSYSTEM holds is closed
//   (DRV_CLOSE, then DRV_DISABLE, DRV_FREE, WEP with WEP_SYSTEM_EXIT).
// - add(): the applet's Add...: open, DRV_INSTALL (lParam2 = a DRVCONFIGINFO
//   naming section "Drivers" and the alias); when that gives DRVCNF_CANCEL
//   (0) the installation stops.  Otherwise the alias ("midi", or "midi1" ...
//   "midi9" when taken) is written under [drivers] of SYSTEM.INI, then
//   DRV_QUERYCONFIGURE and, when it answers non-zero, DRV_CONFIGURE
//   (lParam1 = the applet's window, lParam2 = the DRVCONFIGINFO); then close.
//   A module that is not loaded yet is thus enabled for the installation and
//   disabled again at its end.
// - setup(): the applet's Setup...: open, DRV_QUERYCONFIGURE and, when it
//   answers non-zero, DRV_CONFIGURE as above; close.
// - remove(): the applet's Remove: open, DRV_REMOVE (lParam2 = the
//   DRVCONFIGINFO), close; unless the driver answered DRVCNF_CANCEL (0) the
//   alias is taken out of [drivers].
// A module that MMSYSTEM has booted stays loaded and enabled through the
// applet's sequences: they only open and close an instance of their own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "win31/kernel/module.h"

namespace win31 {

#define WEP_FREE_DLL 0
#define WEP_SYSTEM_EXIT 1

// DRVCONFIGINFO as the applet passes it (12 bytes in far memory).
#define DRVCONFIGINFO_dwDCISize 0
#define DRVCONFIGINFO_lpszDCISectionName 4
#define DRVCONFIGINFO_lpszDCIAliasName 8
#define DRVCONFIGINFO_SIZE 12

// One call the manager (or MMSYSTEM on an application's behalf) made into a
// driver module.
struct DriverCall {
    enum Entry { LibMain, DriverProc, ModMessage, MidMessage, Wep };
    Entry entry;
    // LibMain: hInstance, dataSegment, heapSize.  DriverProc: dwDriverID,
    // hDriver, message, lParam1, lParam2.  ModMessage/MidMessage: device,
    // message, dwUser, dwParam1, dwParam2.  Wep: exit type.
    DWORD a, b, c, d, e;
    DWORD result;
};
// "DRV_OPEN", "MODM_DATA", "DRVM_INIT", ... or the number.
std::string driverMessageName(const DriverCall& call);

struct AppletResult {
    bool opened = false;         // the module could be loaded and opened
    LRESULT install = 0;         // DRV_INSTALL's result (add)
    LRESULT remove = 0;          // DRV_REMOVE's result (remove)
    LRESULT queryConfigure = 0;  // DRV_QUERYCONFIGURE's result
    bool configured = false;     // DRV_CONFIGURE was sent
    LRESULT configure = 0;       // its result
    bool restartNeeded = false;  // some result was DRVCNF_RESTART
    std::string alias;           // the [drivers] key used
};

class DriverManager {
public:
    DriverManager();
    // Forgets everything and sends nothing to the drivers; the modules it
    // loaded are unloaded (no WEP), so that a later manager loads them
    // afresh.
    ~DriverManager();
    DriverManager(const DriverManager&) = delete;
    DriverManager& operator=(const DriverManager&) = delete;

    // The manager the application calls go to: the most recently
    // constructed one still alive; null when there is none.
    static DriverManager* current();

    // ---- the installable-driver layer
    HDRVR openDriver(DriverModule& module, LPARAM lParam2 = 0);  // 0: failed
    LRESULT closeDriver(HDRVR hDriver, LPARAM lParam1 = 0, LPARAM lParam2 = 0);
    LRESULT sendDriverMessage(HDRVR hDriver, UINT message, LPARAM lParam1, LPARAM lParam2);
    bool isLoaded(DriverModule& module) const;
    HINSTANCE instanceOf(DriverModule& module) const;  // 0 when not loaded
    // Why the last open that had to load a module failed to load it
    // (DriverModule::loadError, or the library entry's refusal); empty when
    // it did not fail there.
    const std::string& lastLoadError() const;

    // ---- Windows and the Drivers applet
    bool boot(DriverModule& module);
    // Boots, in [drivers] order ("midi", "midi1" ... "midi9"), the modules
    // whose fileName SYSTEM.INI names (without regard to case); the number
    // booted.
    int bootFromSystemIni(std::initializer_list<DriverModule*> available);
    void shutdown();
    bool booted(DriverModule& module) const;
    // The driver handle Windows keeps for a booted module (0 when not booted),
    // for messages sent to it alone (DRV_DISABLE, DRV_ENABLE).
    HDRVR bootedHandle(DriverModule& module) const;
    AppletResult add(DriverModule& module, HWND applet = 0);
    AppletResult setup(DriverModule& module, HWND applet = 0);
    AppletResult remove(DriverModule& module, HWND applet = 0);

    // ---- what was sent
    // Everything sent, in order (device messages included).  A long run
    // sends many; the record keeps the first `limit` (default 100000) and
    // callCount() counts them all.
    const std::vector<DriverCall>& calls() const;
    void clearCalls();
    void setCallRecordLimit(std::size_t limit);
    std::uint64_t callCount() const;

    // ---- MMSYSTEM's device table, for the application calls
    // Devices of the booted modules, in boot order: module and its own
    // device number.  False when the id names no device.
    bool findOutputDevice(UINT uDeviceID, DriverModule** module, UINT* localId);
    bool findInputDevice(UINT uDeviceID, DriverModule** module, UINT* localId);
    UINT outputDeviceCount();
    UINT inputDeviceCount();
    // Calls a device entry on MMSYSTEM's behalf, recorded like the rest.
    DWORD modMessage(DriverModule& module, UINT uDeviceID, UINT uMsg, DWORD dwUser, DWORD dwParam1,
                     DWORD dwParam2);
    DWORD midMessage(DriverModule& module, UINT uDeviceID, UINT uMsg, DWORD dwUser, DWORD dwParam1,
                     DWORD dwParam2);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace win31
