/*
 * Plays a MIDI driver with one output and one input device, for tests that need a driver whose
 * answers they choose and whose calls they can inspect. The module object forwards its entry
 * points to plain functions, and these read their results from the settings in one shared state
 * record and log there what reached them. Opening a device claims a slot in that record and hands
 * back an instance value, which later messages must present to find the slot again. Output
 * completes inside the call that sends it, while input buffers wait in the slot's queue until a
 * test delivers bytes or the client resets the device.
 */
#include "tests/support/standin_driver.h"

#include <cstring>

#include "platform/farmem.h"
#include "platform/windows.h"

namespace standin {

State& state() {
    static State s;
    return s;
}

// Assigns in place, so references obtained from state() earlier stay valid and see the defaults.
// Settings, logs and open clients all go together.
void reset() { state() = State(); }

namespace {

std::string farString(FARPTR p) {
    std::string s;
    for (BYTE c; (c = FarGetByte(p)) != 0; ++p) s += static_cast<char>(c);
    return s;
}

// A heap size of 0 skips LocalInit, and the result still comes from the settings.
int LibMainStandin(HINSTANCE, WORD, WORD heapSize, LPSTR) {
    if (heapSize) LocalInit(0, 0, heapSize);
    return state().settings.libMainResult;
}

LRESULT DriverProcStandin(DWORD id, HDRVR h, UINT msg, LPARAM l1, LPARAM l2) {
    const Settings& s = state().settings;
    switch (msg) {
    case DRV_LOAD: return s.loadResult;
    case DRV_ENABLE: return 0;
    case DRV_OPEN: return s.openResult;
    case DRV_CLOSE: return 1;
    case DRV_DISABLE: return 0;
    case DRV_FREE: return 1;
    case DRV_CONFIGURE:
        // The names are copied out during the call, and only when the structure's size field
        // matches. Otherwise the names recorded earlier stay, and the configured result is
        // returned all the same.
        if (l2 && FarGetDword(l2 + DRVCONFIGINFO_dwDCISize) == DRVCONFIGINFO_SIZE) {
            state().configSection = farString(FarGetDword(l2 + DRVCONFIGINFO_lpszDCISectionName));
            state().configAlias = farString(FarGetDword(l2 + DRVCONFIGINFO_lpszDCIAliasName));
        }
        return s.configureResult;
    case DRV_QUERYCONFIGURE: return s.queryConfigureResult;
    case DRV_INSTALL: return s.installResult;
    case DRV_REMOVE: return s.removeResult;
    default: return DefDriverProc(id, h, msg, l1, l2);
    }
}

int WepStandin(int) { return 1; }

BOOL notify(const Client& c, UINT msg, DWORD p1, DWORD p2) {
    if (!c.dwCallback) return FALSE;
    // The open flags hold the callback type in their high word, while DriverCallback takes it in
    // the low bits: CALLBACK_FUNCTION, 00030000h, becomes 3, which is DCB_FUNCTION.
    return DriverCallback(c.dwCallback, HIWORD(c.dwFlags) | DCB_NOSWITCH, c.hMidi, msg,
                          c.dwInstance, p1, p2);
}

// The high word of dwUser must be the one instanceValue gives for this direction, and the low word
// is the slot number. With the right high word, a low word of 2 finds table[2] if that slot is
// open; 4 or more gives null before the table is touched.
Client* clientOf(Client* table, bool output, DWORD dwUser) {
    int n = static_cast<int>(dwUser & 0xFFFF);
    if ((dwUser & 0xFFFF0000u) != (instanceValue(output, 0) & 0xFFFF0000u) || n < 0 || n >= 4 ||
        !table[n].used)
        return nullptr;
    return &table[n];
}

// Takes the lowest free of four slots, so a closed slot's number is used again by the next open.
// Here dwUser is the far address that receives the instance value, not the value itself. With four
// clients open it returns MMSYSERR_ALLOCATED and writes nothing.
DWORD open(Client* table, bool output, DWORD dwUser, DWORD desc, DWORD flags) {
    for (int n = 0; n < 4; ++n) {
        if (table[n].used) continue;
        Client& c = table[n];
        // Clears what the slot's previous client left, its queue included.
        c = Client();
        c.used = true;
        c.hMidi = FarGetWord(desc + MIDIOPENDESC_hMidi);
        c.dwCallback = FarGetDword(desc + MIDIOPENDESC_dwCallback);
        c.dwInstance = FarGetDword(desc + MIDIOPENDESC_dwInstance);
        c.dwFlags = flags;
        state().lastOpenDesc = desc;
        // Stored before the open callback runs, so the value is already in place if the client
        // acts from there.
        FarSetDword(dwUser, instanceValue(output, n));
        notify(c, output ? MOM_OPEN : MIM_OPEN, 0, 0);
        return MMSYSERR_NOERROR;
    }
    return MMSYSERR_ALLOCATED;
}

DWORD prepare(DWORD hdr, bool unprepare) {
    // MMSYSTEM takes this answer as a request to prepare the header itself.
    if (!state().settings.preparesItself) return MMSYSERR_NOTSUPPORTED;
    DWORD f = FarGetDword(hdr + MIDIHDR_dwFlags);
    FarSetDword(hdr + MIDIHDR_dwFlags, unprepare ? (f & ~MHDR_PREPARED) : (f | MHDR_PREPARED));
    return MMSYSERR_NOERROR;
}

DWORD ModMessageStandin(UINT dev, UINT msg, DWORD dwUser, DWORD p1, DWORD p2) {
    State& s = state();
    if (msg == DRVM_INIT) return 0;
    if (msg == MODM_GETNUMDEVS) return 1;
    // Comes after the device count, which is therefore answered whatever dev holds.
    if (dev != 0) return MMSYSERR_BADDEVICEID;
    switch (msg) {
    case MODM_GETDEVCAPS: {
        MIDIOUTCAPS caps;
        std::memset(&caps, 0, sizeof caps);
        caps.wMid = 1;
        caps.wPid = 2;
        lstrcpy(caps.szPname, "Stand-in Out");
        caps.wTechnology = MOD_MIDIPORT;
        caps.wChannelMask = 0xFFFF;
        // Copies the smaller of the caller's size and the structure's, so a caller that passes 10
        // gets the first 10 bytes and nothing past them is overwritten.
        FarCopyOut(p1, &caps, static_cast<WORD>(p2 < sizeof caps ? p2 : sizeof caps));
        return 0;
    }
    case MODM_OPEN: return open(s.out, true, dwUser, p1, p2);
    case MODM_PREPARE: return prepare(p1, false);
    case MODM_UNPREPARE: return prepare(p1, true);
    default: break;
    }
    // Looked up only after open and prepare are dealt with, since neither needs a slot that is
    // already open.
    Client* c = clientOf(s.out, true, dwUser);
    if (!c) return MMSYSERR_INVALHANDLE;  // MMSYSTEM passed a wrong dwUser
    switch (msg) {
    case MODM_CLOSE:
        notify(*c, MOM_CLOSE, 0, 0);
        c->used = false;
        return 0;
    case MODM_DATA: s.shortMessages.push_back(p1); return 0;
    case MODM_LONGDATA:
        if (!(FarGetDword(p1 + MIDIHDR_dwFlags) & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
        // Records the header's address, not its bytes.
        s.longMessages.push_back(p1);
        // The done flag goes up before MOM_DONE, so the callback sees a finished header.
        FarSetDword(p1 + MIDIHDR_dwFlags, FarGetDword(p1 + MIDIHDR_dwFlags) | MHDR_DONE);
        notify(*c, MOM_DONE, p1, 0);
        return 0;
    case MODM_RESET: return 0;
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

DWORD MidMessageStandin(UINT dev, UINT msg, DWORD dwUser, DWORD p1, DWORD p2) {
    State& s = state();
    if (msg == DRVM_INIT) return 0;
    if (msg == MIDM_GETNUMDEVS) return 1;
    if (dev != 0) return MMSYSERR_BADDEVICEID;
    switch (msg) {
    case MIDM_GETDEVCAPS: {
        MIDIINCAPS caps;
        std::memset(&caps, 0, sizeof caps);
        lstrcpy(caps.szPname, "Stand-in In");
        FarCopyOut(p1, &caps, static_cast<WORD>(p2 < sizeof caps ? p2 : sizeof caps));
        return 0;
    }
    case MIDM_OPEN: return open(s.in, false, dwUser, p1, p2);
    case MIDM_PREPARE: return prepare(p1, false);
    case MIDM_UNPREPARE: return prepare(p1, true);
    default: break;
    }
    Client* c = clientOf(s.in, false, dwUser);
    if (!c) return MMSYSERR_INVALHANDLE;
    switch (msg) {
    case MIDM_CLOSE:
        // A client with buffers still queued must reset first, which empties the queue.
        if (!c->queue.empty()) return MIDIERR_STILLPLAYING;
        notify(*c, MIM_CLOSE, 0, 0);
        c->used = false;
        return 0;
    case MIDM_ADDBUFFER: {
        DWORD f = FarGetDword(p1 + MIDIHDR_dwFlags);
        if (!(f & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
        if (f & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
        // Clears the done flag from an earlier use, so a header can go round again without being
        // prepared anew.
        FarSetDword(p1 + MIDIHDR_dwFlags, (f & ~MHDR_DONE) | MHDR_INQUEUE);
        FarSetDword(p1 + MIDIHDR_dwBytesRecorded, 0);
        c->queue.push_back(p1);
        return 0;
    }
    case MIDM_START:
    case MIDM_STOP: return 0;
    case MIDM_RESET: {
        std::vector<FARPTR> q;
        // The queue is emptied before the callbacks, so a buffer that a callback adds lands in the
        // new queue and does not disturb this loop. Buffers come back in the order they were
        // added, with the recorded length still 0.
        q.swap(c->queue);
        for (FARPTR h : q) {
            FarSetDword(h + MIDIHDR_dwFlags,
                        (FarGetDword(h + MIDIHDR_dwFlags) & ~MHDR_INQUEUE) | MHDR_DONE);
            notify(*c, MIM_LONGDATA, h, 0);
        }
        return 0;
    }
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

}  // namespace

// Fills the oldest queued buffer of one input slot and returns it to the client, one buffer per
// call whatever the length. Returns false, changing nothing, when the slot is closed or has no
// buffer waiting.
bool deliver(int instance, const std::vector<std::uint8_t>& bytes) {
    Client& c = state().in[instance];
    if (!c.used || c.queue.empty()) return false;
    FARPTR h = c.queue.front();
    // Off the queue before the callback, which may add the same header again.
    c.queue.erase(c.queue.begin());
    FARPTR data = FarGetDword(h + MIDIHDR_lpData);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        FarSetByte(HugeAdd(data, static_cast<DWORD>(i)), bytes[i]);
    FarSetDword(h + MIDIHDR_dwBytesRecorded, static_cast<DWORD>(bytes.size()));
    FarSetDword(h + MIDIHDR_dwFlags,
                (FarGetDword(h + MIDIHDR_dwFlags) & ~MHDR_INQUEUE) | MHDR_DONE);
    // The time stamp is the fixed value 1234.
    notify(c, MIM_LONGDATA, h, 1234);
    return true;
}

namespace {

// Holds no data of its own, so reset() is enough to bring it back to its initial behaviour.
class StandinModule : public win31::DriverModule {
public:
    const char* moduleName() const override { return "Standin"; }
    const char* description() const override { return "MIDI:Stand-in MIDI Driver"; }
    const char* fileName() const override { return "standin.drv"; }
    WORD heapSize() const override { return 2048; }
    bool hasModMessage() const override { return true; }
    bool hasMidMessage() const override { return true; }
    bool load(HINSTANCE hInstance) override {
        // Logged before the outcome is decided, so a load that fails leaves its entry too.
        state().loadEvents.push_back("load " + std::to_string(hInstance));
        return state().settings.loadError.empty();
    }
    void unload() override { state().loadEvents.push_back("unload"); }
    std::string loadError() const override { return state().settings.loadError; }
    WORD dataSegment() const override { return state().settings.dataSegment; }
    int libMain(HINSTANCE hInstance, WORD ds, WORD heap, FARPTR commandLine) override {
        return LibMainStandin(hInstance, ds, heap, nullptr);
    }
    LRESULT driverProc(DWORD id, HDRVR h, UINT msg, LPARAM l1, LPARAM l2) override {
        return DriverProcStandin(id, h, msg, l1, l2);
    }
    DWORD modMessage(UINT dev, UINT msg, DWORD user, DWORD p1, DWORD p2) override {
        return ModMessageStandin(dev, msg, user, p1, p2);
    }
    DWORD midMessage(UINT dev, UINT msg, DWORD user, DWORD p1, DWORD p2) override {
        return MidMessageStandin(dev, msg, user, p1, p2);
    }
    int wep(int exitType) override {
        state().loadEvents.push_back("WEP");
        return WepStandin(exitType);
    }
};

StandinModule theModule;

}  // namespace

win31::DriverModule& module = theModule;

}  // namespace standin
