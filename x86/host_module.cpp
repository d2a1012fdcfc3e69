// The Kelmid driver's host build as the loader sees it: its exports and the
// facts of its module header (core/module.h, which the Win16 link reads
// too).  Its data segment is the driver's static data, compiled into the
// host program once; a load puts every static back to its load values, as
// Windows does when it reads the data segment from the file again, and
// registers the resources of the driver's script for the new instance.
//
// The load values come from an image taken when the program starts.  The
// build gathers every writable static of the driver folders into one
// section of their own, kelmid_statics (scripts/gather-driver-statics.sh),
// whose bounds the linker gives us; nothing in the driver itself has to
// know that it is reloaded.
#include <strings.h>

#include <string>
#include <vector>

#include "core/entry.h"
#include "core/module.h"
#include "midiin/midiin.h"
#include "midiout/midiout.h"
#include "platform/farmem.h"
#include "win31/user/user_guest.h"
#include "x86/modules.h"

extern "C" {
// Defined by the linker around the gathered section.
extern char __start_kelmid_statics[];
extern char __stop_kelmid_statics[];
}

namespace x86 {

struct EmbeddedFile {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};
extern const EmbeddedFile kEmbeddedUiFiles[];

namespace {

// The statics' bytes are copied one at a time through volatile pointers:
// the section holds the sanitizers' red zones between the driver's
// variables too, and a library copy would be checked (and refused) there.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address")))
#endif
void copyStatics(volatile char* to, const volatile char* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
}

std::vector<char>& loadImage() {
    static std::vector<char> image;
    return image;
}

// Taken before main, while the driver's data is still as the file had it:
// nothing of the driver runs before main (it has no static constructors).
struct TakeLoadImage {
    TakeLoadImage() {
        std::size_t n = std::size_t(__stop_kelmid_statics - __start_kelmid_statics);
        loadImage().resize(n);
        copyStatics(loadImage().data(), __start_kelmid_statics, n);
    }
} takeLoadImage;

// The longest command line a library entry is given (the rest of the
// [drivers] line, at most a profile text).
constexpr WORD kCommandLineLimit = 128;

class KelmidModule : public win31::DriverModule {
public:
    const char* moduleName() const override { return KELMID_MODULE_NAME; }
    const char* description() const override { return KELMID_MODULE_DESCRIPTION; }
    const char* fileName() const override { return KELMID_MODULE_FILE; }
    WORD heapSize() const override { return KELMID_MODULE_HEAP; }
    bool hasModMessage() const override { return true; }
    bool hasMidMessage() const override { return true; }

    bool load(HINSTANCE hInstance) override {
        restoreDriverStatics();
        instance_ = hInstance;
        win31::setModuleResources(hInstance, driverResources());
        return true;
    }
    void unload() override {
        win31::clearModuleResources(instance_);
        instance_ = 0;
    }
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

private:
    HINSTANCE instance_ = 0;
};

KelmidModule theKelmidModule;

}  // namespace

win31::DriverModule& kelmidModule = theKelmidModule;

void restoreDriverStatics() {
    copyStatics(__start_kelmid_statics, loadImage().data(), loadImage().size());
}

std::size_t driverStaticsSize() { return loadImage().size(); }

bool embeddedUiFile(const std::string& name, std::string& contents) {
    for (const EmbeddedFile* f = kEmbeddedUiFiles; f->name; ++f) {
        if (::strcasecmp(f->name, name.c_str()) == 0) {
            contents.assign(reinterpret_cast<const char*>(f->data), f->size);
            return true;
        }
    }
    return false;
}

const win31::ResourceScript& driverResources() {
    static const win31::ResourceScript script = [] {
        std::string text;
        if (!embeddedUiFile("kelmid.rc", text))
            throw win31::RcError("kelmid.rc was not embedded in the build");
        return win31::parseResourceScript(text, "kelmid.rc", embeddedUiFile);
    }();
    return script;
}

}  // namespace x86
