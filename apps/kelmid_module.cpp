// The Kelmid driver's host build as the loader sees it: its exports and the
// facts of its module header (core/module.h, which the Win16 link reads too).  Its data segment is
// the driver's static data, compiled into the host program once; a load puts every static record
// back to its load values, as Windows does when it reads the data segment from the file again.
#include <string>

#include "apps/driver_module.h"
#include "core/entry.h"
#include "core/module.h"
#include "core/state.h"
#include "link/link.h"
#include "midiin/midiin.h"
#include "midiout/midiout.h"
#include "platform/farmem.h"
#include "ui/ui.h"

namespace apps {

namespace {

// The longest command line a library entry is given (the rest of the
// [drivers] line, at most a profile text).
constexpr WORD kCommandLineLimit = 128;

class KelmidModule : public DriverModule {
public:
    const char* moduleName() const override { return KELMID_MODULE_NAME; }
    const char* description() const override { return KELMID_MODULE_DESCRIPTION; }
    const char* fileName() const override { return KELMID_MODULE_FILE; }
    WORD heapSize() const override { return KELMID_MODULE_HEAP; }
    bool hasModMessage() const override { return true; }
    bool hasMidMessage() const override { return true; }

    bool load(HINSTANCE) override {
        ResetDriverStateForLoad();
        ResetConnectForLoad();
        ResetDialogsForLoad();
        return true;
    }
    void unload() override {}
    WORD dataSegment() const override { return 0; }

    int libMain(HINSTANCE hInstance, WORD dataSegment, WORD heap, FARPTR commandLine) override {
        char text[kCommandLineLimit + 1] = {0};
        if (commandLine) {
            for (WORD i = 0; i < kCommandLineLimit; ++i) {
                text[i] = static_cast<char>(FarGetByte(commandLine + i));
                if (!text[i]) break;
            }
        }
        return LibMain(hInstance, dataSegment, heap, text);
    }
    LRESULT driverProc(DWORD id, HDRVR h, UINT msg, LPARAM l1, LPARAM l2) override {
        return DRIVERPROC(id, h, msg, l1, l2);
    }
    DWORD modMessage(UINT dev, UINT msg, DWORD user, DWORD p1, DWORD p2) override {
        return MODMESSAGE(dev, msg, user, p1, p2);
    }
    DWORD midMessage(UINT dev, UINT msg, DWORD user, DWORD p1, DWORD p2) override {
        return MIDMESSAGE(dev, msg, user, p1, p2);
    }
    int wep(int exitType) override { return WEP(exitType); }
};

KelmidModule theKelmidModule;

}  // namespace

DriverModule& kelmidModule = theKelmidModule;

}  // namespace apps
