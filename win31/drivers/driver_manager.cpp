// The driver manager: loading, enabling and opening driver modules the way
// Windows 3.1 does, and the sequences of MMSYSTEM and the Drivers applet.
#include "win31/drivers/driver_manager.h"

#include <algorithm>
#include <cstring>

#include "platform/farmem.h"
#include "platform/windows.h"
#include "sim/machine.h"
#include "win31/mmsystem/handles.h"

namespace win31 {

namespace {

// Handle values of the loader: clear of USER's windows (0x1000..0x7FFF), its
// device contexts and bitmaps (0x8000..0x9FFF) and of the application
// windows and tasks (0xC000 and up).
constexpr HINSTANCE kFirstModuleInstance = 0xA017;  // looks like a data selector
// Adding 0x10 leaves the low hex digit at 7, so the loads get 0xA017, 0xA027, 0xA037 and so on.
constexpr WORD kModuleInstanceStep = 0x10;
// Driver handles run from 0xA402 to 0xA7FE in steps of 2; newDriverHandle() wraps back to the
// start at 0xA800.
constexpr HDRVR kFirstDriverHandle = 0xA402;
constexpr WORD kDriverHandleStep = 2;

constexpr const char* kSystemIni = "system.ini";
constexpr const char* kDriversSection = "drivers";
constexpr int kAliasCount = 10;  // "midi", "midi1" ... "midi9"
// GetPrivateProfileString cuts a longer entry to fit this buffer, which matters little here
// because just the first word is used.
constexpr int kProfileText = 128;

// In order of construction, so the last element is the current manager. A function-local static
// exists by the first call, whatever the initialization order of other globals.
std::vector<DriverManager*>& live() {
    static std::vector<DriverManager*> managers;
    return managers;
}

std::string aliasName(int i) { return i == 0 ? std::string("midi") : "midi" + std::to_string(i); }

// Folds ASCII letters by hand, so the result does not depend on the locale. The whole strings are
// compared: a path and a bare file name do not match.
bool sameFile(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The file named by a [drivers] entry: its first word ("kelmid.drv" of
// "kelmid.drv port=2").
std::string driversEntry(const std::string& alias) {
    char buf[kProfileText];
    // With the empty default, an absent key reads as an empty string, which the callers take as a
    // free alias.
    GetPrivateProfileString(kDriversSection, alias.c_str(), "", buf, sizeof buf, kSystemIni);
    std::string v = buf;
    std::size_t sp = v.find_first_of(" \t");
    return sp == std::string::npos ? v : v.substr(0, sp);
}

// A DRVCONFIGINFO and its two strings in one far block of the applet's.
struct ConfigInfo {
    // There is no destructor: whoever calls makeConfigInfo() must pass the result to
    // freeConfigInfo(), after the last message that carries `info`.
    HGLOBAL block = 0;
    FARPTR info = 0;
};

// The structure comes first, then the section text, then the alias, each with its terminating
// zero. For "midi1" that is 12 + 8 + 6 = 26 bytes, with the section text at offset 12 and the
// alias at offset 20.
ConfigInfo makeConfigInfo(const std::string& alias) {
    const char section[] = "Drivers";
    DWORD size = DRVCONFIGINFO_SIZE + sizeof section + alias.size() + 1;
    ConfigInfo c;
    c.block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_SHARE, size);
    // The block is moveable, so it stays locked until freeConfigInfo(): the far pointers stored
    // inside it must hold while the driver reads them.
    c.info = GlobalLock(c.block);
    FARPTR sectionText = c.info + DRVCONFIGINFO_SIZE;
    FARPTR aliasText = sectionText + sizeof section;
    FarSetDword(c.info + DRVCONFIGINFO_dwDCISize, DRVCONFIGINFO_SIZE);
    FarSetDword(c.info + DRVCONFIGINFO_lpszDCISectionName, sectionText);
    FarSetDword(c.info + DRVCONFIGINFO_lpszDCIAliasName, aliasText);
    FarCopyOut(sectionText, section, sizeof section);
    FarCopyOut(aliasText, alias.c_str(), static_cast<WORD>(alias.size() + 1));
    return c;
}

// Clears the handle afterwards, so a second call on the same object does nothing.
void freeConfigInfo(ConfigInfo* c) {
    if (!c->block) return;
    GlobalUnlock(c->block);
    GlobalFree(c->block);
    c->block = 0;
}

}  // namespace

// Modules are kept by address and not owned, so a loaded module must outlive its entry here; the
// destructor still calls into it. A booted module appears in all three lists: once in `loaded`,
// once in `booted`, and in `instances` for the handle that MMSYSTEM holds.
struct DriverManager::Impl {
    struct Loaded {
        DriverModule* module;
        HINSTANCE hInstance;
        // Open instances of the module, including one whose DRV_OPEN is still running. When a
        // close or a failed open brings it to 0, the module is disabled, freed and unloaded.
        int instances;
    };
    struct Instance {
        HDRVR hDriver;
        DriverModule* module;
        // What the driver answered to DRV_OPEN; it goes back to the driver with later messages to
        // this handle.
        DWORD driverId;
    };
    struct Booted {
        DriverModule* module;
        HDRVR hDriver;
        // Device counts as answered once in boot(). The device numbering rests on them, so a
        // driver that changes its answer later does not shift the ids.
        UINT outputs;
        UINT inputs;
    };
    std::vector<Loaded> loaded;
    std::vector<Instance> instances;
    // The order matters: findDevice() numbers devices by it, and shutdown() closes from its end.
    std::vector<Booted> booted;
    std::vector<DriverCall> calls;
    std::size_t callLimit = 100000;
    std::uint64_t callCount = 0;
    HINSTANCE nextInstance = kFirstModuleInstance;
    HDRVR nextDriver = kFirstDriverHandle;
    // Handed to WEP by unload(); shutdown() switches it for the length of its closes.
    int wepType = WEP_FREE_DLL;
    std::string lastLoadError;
    MidiHandles midi;

    // The pointer goes into the vector and is good just until `loaded` next changes. Look the
    // module up again after a call into a driver, which may open or close drivers itself.
    Loaded* findLoaded(DriverModule& m) {
        for (Loaded& l : loaded)
            if (l.module == &m) return &l;
        return nullptr;
    }
    Instance* findInstance(HDRVR h) {
        for (Instance& i : instances)
            if (i.hDriver == h) return &i;
        return nullptr;
    }
    // Moves nextDriver on before testing the candidate, so a handle just closed is not reused at
    // once, and after a wrap the handles still open are skipped.
    HDRVR newDriverHandle() {
        for (;;) {
            HDRVR h = nextDriver;
            nextDriver = static_cast<HDRVR>(nextDriver + kDriverHandleStep);
            if (nextDriver >= 0xA800) nextDriver = kFirstDriverHandle;
            if (!findInstance(h)) return h;
        }
    }

    // Entered before the driver is called, so that calls nested inside it follow it in the list;
    // result() fills in the answer later. An index is returned because a nested push_back may move
    // the elements. Once the limit is reached the call is still counted but not stored, and
    // SIZE_MAX comes back.
    std::size_t record(DriverCall::Entry e, DWORD a, DWORD b, DWORD c, DWORD d, DWORD x) {
        ++callCount;
        if (calls.size() >= callLimit) return SIZE_MAX;
        calls.push_back({e, a, b, c, d, x, 0});
        return calls.size() - 1;
    }
    void result(std::size_t index, DWORD r) {
        // The range check also drops SIZE_MAX, the index of a call that was not stored.
        if (index < calls.size()) calls[index].result = r;
    }
    LRESULT driverProc(DriverModule& m, DWORD id, HDRVR h, UINT msg, LPARAM l1, LPARAM l2) {
        std::size_t i = record(DriverCall::DriverProc, id, h, msg, static_cast<DWORD>(l1),
                               static_cast<DWORD>(l2));
        sim::FrameScope frame("DRIVERPROC", msg);
        LRESULT r = m.driverProc(id, h, msg, l1, l2);
        result(i, static_cast<DWORD>(r));
        return r;
    }
    // WEP runs while the module still has its data; after that the module is unloaded and its
    // entry dropped, which invalidates pointers from findLoaded(). Callers send DRV_DISABLE and
    // DRV_FREE first where the driver had been enabled.
    void unload(DriverModule& m) {
        std::size_t i = record(DriverCall::Wep, static_cast<DWORD>(wepType), 0, 0, 0, 0);
        int r = m.wep(wepType);
        result(i, static_cast<DWORD>(r));
        m.unload();
        loaded.erase(std::remove_if(loaded.begin(), loaded.end(),
                                    [&](const Loaded& l) { return l.module == &m; }),
                     loaded.end());
    }
};

DriverManager::DriverManager() : impl_(new Impl) { live().push_back(this); }

// Managers may be destroyed in any order: this one is removed by address, so when an older manager
// goes, the newest stays current.
DriverManager::~DriverManager() {
    impl_->midi.forgetAll();
    for (Impl::Loaded& l : impl_->loaded) l.module->unload();
    auto& v = live();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

DriverManager* DriverManager::current() { return live().empty() ? nullptr : live().back(); }

// ------------------------------------------------- installable drivers

HDRVR DriverManager::openDriver(DriverModule& module, LPARAM lParam2) {
    Impl& d = *impl_;
    // Chosen before loading, because DRV_LOAD and DRV_ENABLE already carry the handle that the new
    // instance will have.
    HDRVR h = d.newDriverHandle();
    Impl::Loaded* l = d.findLoaded(module);
    if (!l) {
        // Cleared just when a load is tried, so opening a module that is already loaded leaves the
        // earlier text in place.
        d.lastLoadError.clear();
        HINSTANCE hInst = d.nextInstance;
        // The value is used up even if the load fails, so a later attempt gets a different
        // instance handle.
        d.nextInstance = static_cast<HINSTANCE>(d.nextInstance + kModuleInstanceStep);
        if (!module.load(hInst)) {
            d.lastLoadError = module.loadError();
            return 0;
        }
        WORD ds = module.dataSegment() ? module.dataSegment() : hInst;
        std::size_t i = d.record(DriverCall::LibMain, hInst, ds, module.heapSize(), 0, 0);
        int ok = module.libMain(hInst, ds, module.heapSize(), 0);
        d.result(i, static_cast<DWORD>(ok));
        // The module is not in `loaded` yet, so it is unloaded directly; Impl::unload() would call
        // WEP.
        if (!ok) {
            module.unload();
            d.lastLoadError = "the library entry answered 0";
            return 0;
        }
        // Listed before DRV_LOAD with a count of 0, so that the module already counts as loaded
        // while the driver handles the message, and Impl::unload() can take it out again.
        d.loaded.push_back({&module, hInst, 0});
        if (!d.driverProc(module, 0, h, DRV_LOAD, 0, 0)) {
            d.unload(module);
            return 0;
        }
        d.driverProc(module, 0, h, DRV_ENABLE, 0, 0);
        l = d.findLoaded(module);
    }
    // Counted before DRV_OPEN, so that a driver which opens and closes another instance of itself
    // during the message does not bring the count to 0 and get unloaded under the running call.
    ++l->instances;
    LRESULT id = d.driverProc(module, 0, h, DRV_OPEN, 0, lParam2);
    if (!id) {
        // Looked up anew, since the DRV_OPEN call may have changed the list.
        l = d.findLoaded(module);
        // Takes back the count from above. A refused first open goes from 1 to 0 and unloads the
        // module; a refused second open goes from 2 to 1 and leaves it loaded.
        if (l && --l->instances == 0) {
            d.driverProc(module, 0, h, DRV_DISABLE, 0, 0);
            d.driverProc(module, 0, h, DRV_FREE, 0, 0);
            d.unload(module);
        }
        return 0;
    }
    // The handle becomes known only here: a message sent to it during DRV_OPEN finds no instance
    // and gives 0.
    d.instances.push_back({h, &module, static_cast<DWORD>(id)});
    return h;
}

// Gives the driver's answer to DRV_CLOSE, but the instance is closed whatever that answer is. An
// unknown handle gives 0 and sends nothing.
LRESULT DriverManager::closeDriver(HDRVR hDriver, LPARAM lParam1, LPARAM lParam2) {
    Impl& d = *impl_;
    Impl::Instance* inst = d.findInstance(hDriver);
    if (!inst) return 0;
    // A copy, because the driver may open or close instances during the call and so move or erase
    // the element.
    Impl::Instance copy = *inst;
    // The instance is still listed during DRV_CLOSE, so messages sent to the handle from inside it
    // still arrive.
    LRESULT r = d.driverProc(*copy.module, copy.driverId, hDriver, DRV_CLOSE, lParam1, lParam2);
    d.instances.erase(std::remove_if(d.instances.begin(), d.instances.end(),
                                     [&](const Impl::Instance& i) { return i.hDriver == hDriver; }),
                      d.instances.end());
    Impl::Loaded* l = d.findLoaded(*copy.module);
    if (l && --l->instances == 0) {
        d.driverProc(*copy.module, 0, hDriver, DRV_DISABLE, 0, 0);
        d.driverProc(*copy.module, 0, hDriver, DRV_FREE, 0, 0);
        d.unload(*copy.module);
    }
    return r;
}

LRESULT DriverManager::sendDriverMessage(HDRVR hDriver, UINT message, LPARAM lParam1,
                                         LPARAM lParam2) {
    Impl& d = *impl_;
    Impl::Instance* inst = d.findInstance(hDriver);
    if (!inst) return 0;
    // Copied for the same reason as in closeDriver().
    Impl::Instance copy = *inst;
    return d.driverProc(*copy.module, copy.driverId, hDriver, message, lParam1, lParam2);
}

bool DriverManager::isLoaded(DriverModule& module) const {
    return impl_->findLoaded(module) != nullptr;
}

const std::string& DriverManager::lastLoadError() const { return impl_->lastLoadError; }

HINSTANCE DriverManager::instanceOf(DriverModule& module) const {
    Impl::Loaded* l = impl_->findLoaded(module);
    return l ? l->hInstance : 0;
}

// -------------------------------------------------- Windows and the applet

bool DriverManager::boot(DriverModule& module) {
    // A second boot would put the module's devices into the table twice.
    if (booted(module)) return false;
    HDRVR h = openDriver(module);
    if (!h) return false;
    Impl::Booted b{&module, h, 0, 0};
    if (module.hasModMessage()) {
        // Each entry is initialized before it is asked for its device count. A module without the
        // entry keeps a count of 0 and takes up no device ids.
        modMessage(module, 0, DRVM_INIT, 0, 0, 0);
        b.outputs = static_cast<UINT>(modMessage(module, 0, MODM_GETNUMDEVS, 0, 0, 0));
    }
    if (module.hasMidMessage()) {
        midMessage(module, 0, DRVM_INIT, 0, 0, 0);
        b.inputs = static_cast<UINT>(midMessage(module, 0, MIDM_GETNUMDEVS, 0, 0, 0));
    }
    // Added last, when both counts are known; until then booted() is false and the module's
    // devices cannot be found.
    impl_->booted.push_back(b);
    return true;
}

// A gap in the aliases does not end the search. A file named under two aliases is booted and
// counted once, since boot() refuses the second time; a module that fails to open is not counted.
int DriverManager::bootFromSystemIni(std::initializer_list<DriverModule*> available) {
    int n = 0;
    for (int i = 0; i < kAliasCount; ++i) {
        std::string file = driversEntry(aliasName(i));
        if (file.empty()) continue;
        for (DriverModule* m : available)
            if (m && m->fileName() && sameFile(file, m->fileName()) && boot(*m)) ++n;
    }
    return n;
}

// Closes in reverse order of booting. An instance opened outside boot() stays open and keeps its
// module loaded; when that one is closed later, WEP gets WEP_FREE_DLL again.
void DriverManager::shutdown() {
    Impl& d = *impl_;
    d.midi.forgetAll();
    d.wepType = WEP_SYSTEM_EXIT;
    while (!d.booted.empty()) {
        HDRVR h = d.booted.back().hDriver;
        // Removed before closing, so that the device table no longer leads to a driver that is
        // going away.
        d.booted.pop_back();
        closeDriver(h);
    }
    d.wepType = WEP_FREE_DLL;
}

bool DriverManager::booted(DriverModule& module) const {
    for (const Impl::Booted& b : impl_->booted)
        if (b.module == &module) return true;
    return false;
}

HDRVR DriverManager::bootedHandle(DriverModule& module) const {
    for (const Impl::Booted& b : impl_->booted)
        if (b.module == &module) return b.hDriver;
    return 0;
}

AppletResult DriverManager::add(DriverModule& module, HWND applet) {
    AppletResult res;
    // The alias: the one that already names this file, else the first free.
    std::string alias;
    // Reusing the alias keeps a second installation from adding a second entry. With
    // midi=other.drv and midi1=kelmid.drv, adding kelmid.drv gives "midi1"; with midi1 empty, the
    // second loop gives the same alias as the first free one.
    for (int i = 0; i < kAliasCount && alias.empty(); ++i) {
        std::string file = driversEntry(aliasName(i));
        if (module.fileName() && sameFile(file, module.fileName())) alias = aliasName(i);
    }
    for (int i = 0; i < kAliasCount && alias.empty(); ++i)
        if (driversEntry(aliasName(i)).empty()) alias = aliasName(i);
    if (alias.empty()) return res;  // every MIDI alias taken
    res.alias = alias;
    HDRVR h = openDriver(module);
    if (!h) return res;
    res.opened = true;
    ConfigInfo dci = makeConfigInfo(alias);
    res.install = sendDriverMessage(h, DRV_INSTALL, 0, static_cast<LPARAM>(dci.info));
    if (res.install != DRVCNF_CANCEL) {
        // Written before the configuration messages, so the entry stays even if the user cancels
        // the driver's dialog.
        WritePrivateProfileString(kDriversSection, alias.c_str(), module.fileName(), kSystemIni);
        res.queryConfigure = sendDriverMessage(h, DRV_QUERYCONFIGURE, 0, 0);
        if (res.queryConfigure) {
            res.configured = true;
            res.configure =
                sendDriverMessage(h, DRV_CONFIGURE, applet, static_cast<LPARAM>(dci.info));
        }
    }
    res.restartNeeded = res.install == DRVCNF_RESTART || res.configure == DRVCNF_RESTART;
    // Closed before the block is freed, so the DRVCONFIGINFO stays valid through DRV_CLOSE and, if
    // this was the last instance, the driver's DRV_FREE and WEP.
    closeDriver(h);
    freeConfigInfo(&dci);
    return res;
}

AppletResult DriverManager::setup(DriverModule& module, HWND applet) {
    AppletResult res;
    HDRVR h = openDriver(module);
    if (!h) return res;
    res.opened = true;
    // Stands when no [drivers] entry names the module: setup does not require that it was
    // installed, and writes no entry itself.
    std::string alias = "midi";
    for (int i = 0; i < kAliasCount; ++i)
        if (module.fileName() && sameFile(driversEntry(aliasName(i)), module.fileName())) {
            alias = aliasName(i);
            break;
        }
    res.alias = alias;
    ConfigInfo dci = makeConfigInfo(alias);
    res.queryConfigure = sendDriverMessage(h, DRV_QUERYCONFIGURE, 0, 0);
    if (res.queryConfigure) {
        res.configured = true;
        res.configure = sendDriverMessage(h, DRV_CONFIGURE, applet, static_cast<LPARAM>(dci.info));
    }
    res.restartNeeded = res.configure == DRVCNF_RESTART;
    closeDriver(h);
    freeConfigInfo(&dci);
    return res;
}

AppletResult DriverManager::remove(DriverModule& module, HWND applet) {
    AppletResult res;
    // Collected before the driver is called, so that what is deleted below does not depend on
    // changes the driver makes to SYSTEM.INI. The file may be listed under several aliases; the
    // first goes into the DRVCONFIGINFO.
    std::vector<std::string> aliases;
    for (int i = 0; i < kAliasCount; ++i)
        if (module.fileName() && sameFile(driversEntry(aliasName(i)), module.fileName()))
            aliases.push_back(aliasName(i));
    res.alias = aliases.empty() ? std::string() : aliases.front();
    HDRVR h = openDriver(module);
    if (!h) return res;
    res.opened = true;
    ConfigInfo dci = makeConfigInfo(aliases.empty() ? "midi" : aliases.front());
    res.remove = sendDriverMessage(h, DRV_REMOVE, 0, static_cast<LPARAM>(dci.info));
    closeDriver(h);
    freeConfigInfo(&dci);
    // A null value makes WritePrivateProfileString delete the key. The result is still 0, which is
    // DRVCNF_CANCEL, if the driver ignored the message, and then the entries stay.
    if (res.remove != DRVCNF_CANCEL)
        for (const std::string& a : aliases)
            WritePrivateProfileString(kDriversSection, a.c_str(), nullptr, kSystemIni);
    res.restartNeeded = res.remove == DRVCNF_RESTART;
    return res;
}

// --------------------------------------------------------------- records

const std::vector<DriverCall>& DriverManager::calls() const { return impl_->calls; }
// The limit stays as set, so recording starts again with its full room.
void DriverManager::clearCalls() {
    impl_->calls.clear();
    impl_->callCount = 0;
}
// Affects later calls; entries already stored beyond a lower limit are kept.
void DriverManager::setCallRecordLimit(std::size_t limit) { impl_->callLimit = limit; }
std::uint64_t DriverManager::callCount() const { return impl_->callCount; }

// ------------------------------------------------------ the device table

// MMSYSTEM numbers the devices of one kind across the booted drivers in
// boot order; `count` says which kind.
static bool findDevice(const std::vector<DriverManager::Impl::Booted>& booted,
                       UINT DriverManager::Impl::Booted::*count, UINT uDeviceID,
                       DriverModule** module, UINT* localId) {
    // Each driver passed takes its device count off the id, and what remains is the number within
    // the next one. With counts 2 and 1, id 2 becomes device 0 of the second driver, and id 3
    // falls off the end. The subtraction cannot wrap, as it happens just when id is at least the
    // count; on failure the out parameters are left untouched.
    UINT id = uDeviceID;
    for (const DriverManager::Impl::Booted& b : booted) {
        if (id < b.*count) {
            *module = b.module;
            *localId = id;
            return true;
        }
        id = static_cast<UINT>(id - b.*count);
    }
    return false;
}

bool DriverManager::findOutputDevice(UINT uDeviceID, DriverModule** module, UINT* localId) {
    return findDevice(impl_->booted, &Impl::Booted::outputs, uDeviceID, module, localId);
}

bool DriverManager::findInputDevice(UINT uDeviceID, DriverModule** module, UINT* localId) {
    return findDevice(impl_->booted, &Impl::Booted::inputs, uDeviceID, module, localId);
}

// Valid output ids run from 0 to one less than this sum.
UINT DriverManager::outputDeviceCount() {
    UINT n = 0;
    for (const Impl::Booted& b : impl_->booted) n = static_cast<UINT>(n + b.outputs);
    return n;
}

UINT DriverManager::inputDeviceCount() {
    UINT n = 0;
    for (const Impl::Booted& b : impl_->booted) n = static_cast<UINT>(n + b.inputs);
    return n;
}

// uDeviceID is the driver's own device number, as found by findOutputDevice(), not the id the
// application uses. A module without the entry gets MMSYSERR_NOTSUPPORTED, and nothing is recorded
// or counted.
DWORD DriverManager::modMessage(DriverModule& module, UINT uDeviceID, UINT uMsg, DWORD dwUser,
                                DWORD dwParam1, DWORD dwParam2) {
    if (!module.hasModMessage()) return MMSYSERR_NOTSUPPORTED;
    std::size_t i =
        impl_->record(DriverCall::ModMessage, uDeviceID, uMsg, dwUser, dwParam1, dwParam2);
    sim::FrameScope frame("MODMESSAGE", uMsg, dwParam1);
    DWORD r = module.modMessage(uDeviceID, uMsg, dwUser, dwParam1, dwParam2);
    impl_->result(i, r);
    return r;
}

// The input counterpart of modMessage(), with the same rules for the device number and a missing
// entry.
DWORD DriverManager::midMessage(DriverModule& module, UINT uDeviceID, UINT uMsg, DWORD dwUser,
                                DWORD dwParam1, DWORD dwParam2) {
    if (!module.hasMidMessage()) return MMSYSERR_NOTSUPPORTED;
    std::size_t i =
        impl_->record(DriverCall::MidMessage, uDeviceID, uMsg, dwUser, dwParam1, dwParam2);
    sim::FrameScope frame("MIDMESSAGE", uMsg, dwParam1);
    DWORD r = module.midMessage(uDeviceID, uMsg, dwUser, dwParam1, dwParam2);
    impl_->result(i, r);
    return r;
}

// ------------------------------------------------------------------ names

std::string driverMessageName(const DriverCall& call) {
    // Indexed by the message number itself; the null at 0 lies outside the range tested below.
    static const char* const drv[] = {nullptr,       "DRV_LOAD",      "DRV_ENABLE",
                                      "DRV_OPEN",    "DRV_CLOSE",     "DRV_DISABLE",
                                      "DRV_FREE",    "DRV_CONFIGURE", "DRV_QUERYCONFIGURE",
                                      "DRV_INSTALL", "DRV_REMOVE"};
    static const char* const mod[] = {
        nullptr,        "MODM_GETNUMDEVS", "MODM_GETDEVCAPS", "MODM_OPEN",     "MODM_CLOSE",
        "MODM_PREPARE", "MODM_UNPREPARE",  "MODM_DATA",       "MODM_LONGDATA", "MODM_RESET"};
    // Starts at MIDM_GETNUMDEVS, so the index is the message less that value.
    static const char* const mid[] = {
        "MIDM_GETNUMDEVS", "MIDM_GETDEVCAPS", "MIDM_OPEN",  "MIDM_CLOSE", "MIDM_PREPARE",
        "MIDM_UNPREPARE",  "MIDM_ADDBUFFER",  "MIDM_START", "MIDM_STOP",  "MIDM_RESET"};
    switch (call.entry) {
    case DriverCall::LibMain: return "LibMain";
    case DriverCall::Wep: return "WEP";
    case DriverCall::DriverProc:
        // The message is the third recorded value for DriverProc, after driver id and handle, but
        // the second for the device entries, after the device number.
        if (call.c >= 1 && call.c <= 10) return drv[call.c];
        break;
    case DriverCall::ModMessage:
        if (call.b == DRVM_INIT) return "DRVM_INIT";
        if (call.b >= 1 && call.b <= 9) return mod[call.b];
        break;
    case DriverCall::MidMessage:
        if (call.b == DRVM_INIT) return "DRVM_INIT";
        if (call.b >= MIDM_GETNUMDEVS && call.b <= MIDM_RESET) return mid[call.b - MIDM_GETNUMDEVS];
        break;
    }
    // A message without a name comes out in decimal: message 11 to DriverProc gives "11".
    return std::to_string(call.entry == DriverCall::DriverProc ? call.c : call.b);
}

// The handles belong to the manager: the reference is good as long as `dm` lives, and shutdown()
// empties what it refers to.
MidiHandles& midiHandles(DriverManager& dm) { return dm.impl().midi; }

}  // namespace win31
