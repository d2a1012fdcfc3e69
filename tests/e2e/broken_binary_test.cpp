// A deliberately broken copy of the built kelmid.drv must fail, and fail by
// name: the scenarios on the binary are worth only as much as the loader and
// the engine are strict where Windows is.  Each test patches a copy of the
// built file (its map file beside it), runs a scenario on the copy, and
// runs the same on the unbroken file as the control.  They need the binary
// (make win16) and the x86 engine, and say so when either is missing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ne/map_file.h"
#include "ne/ne_file.h"
#include "sim/machine.h"
#include "tests/support/driver_fixture.h"
#include "ui/DIALOG.H"
#include "win31/user/user_host.h"
#include "x86/modules.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string builtDriver() {
    const char* env = std::getenv("KELMID_DRIVER");
    return env && *env ? std::string(env) : std::string(KELMID_BUILT_DRV);
}

Bytes readBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class BrokenBinary : public stack::DriverStack {
protected:
    void SetUp() override {
        path = builtDriver();
        if (!fs::exists(path)) GTEST_SKIP() << path << " is not built (make win16)";
        std::string error;
        good = x86::driverFromFile(path, &error);
        if (!good && error.find("no x86 engine") != std::string::npos)
            GTEST_SKIP() << "needs the x86 engine: " << error;
        ASSERT_TRUE(good) << path << ": " << error;
        original = readBytes(path);
        file = ne::read(original);
        copyDir = testutil::freshTestDirectory("kelmid-broken");
    }
    void TearDown() override {
        DriverStack::TearDown();  // the manager goes before the modules it loaded
        testutil::removeTestDirectory(copyDir);
    }

    // The broken bytes as kelmid.drv in a folder of their own, with the
    // original map file beside them.
    std::unique_ptr<win31::DriverModule> openCopy(const Bytes& bytes, std::string* error) {
        fs::path drv = copyDir / "kelmid.drv";
        writeBytes(drv, bytes);
        fs::path map = fs::path(path).replace_extension(".map");
        if (fs::exists(map))
            fs::copy_file(map, copyDir / "kelmid.map", fs::copy_options::overwrite_existing);
        return x86::driverFromFile(drv.string(), error);
    }

    std::string path;
    Bytes original;
    ne::File file;
    fs::path copyDir;
    std::unique_ptr<win31::DriverModule> good, broken;
};

// Windows 3.1 refuses a driver whose automatic data segment is moveable:
// the interrupt handler reaches its data through a selector that must not
// move.  The loader must refuse it too, naming why.
TEST_F(BrokenBinary, ADataSegmentLeftMoveableIsRefusedAtLoad) {
    ASSERT_GE(file.header.autoDataSegment, 1u);
    const ne::Segment& data = file.segments.at(file.header.autoDataSegment - 1);
    ASSERT_FALSE(data.isMoveable()) << "the built binary's data segment is moveable already";
    Bytes bytes = original;
    const std::size_t flags = data.tableOffset + 4;  // sector, length, flags, minimum allocation
    ASSERT_EQ(bytes.at(flags) | bytes.at(flags + 1) << 8, data.flags);
    bytes[flags] = static_cast<std::uint8_t>(bytes[flags] | ne::NE_SEG_MOVEABLE);

    std::string error;
    broken = openCopy(bytes, &error);
    config.boot = false;
    if (broken) {
        config.module = broken.get();
        start();
        EXPECT_EQ(dm->openDriver(*broken), 0) << "the moveable data segment was loaded";
        error = dm->lastLoadError();
    }
    EXPECT_NE(lower(error).find("moveable"), std::string::npos)
        << "refused, but not for it: " << error;

    // The control: the unbroken file loads on the same machine.
    config.module = good.get();
    start();
    HDRVR h = dm->openDriver(*good);
    EXPECT_NE(h, 0) << dm->lastLoadError();
    if (h) dm->closeDriver(h);
}

// What the applet's Setup... comes to: the setup dialog answered with COM2
// and OK.
struct SetupOutcome {
    std::string stopped;  // the fault or the operator's complaint; empty when it went through
    bool configured = false;
    LRESULT configure = 0;
    std::string systemIni;
    std::vector<std::string> texts;  // the setup dialog's controls as it appeared
};

bool operator==(const SetupOutcome& a, const SetupOutcome& b) {
    return a.stopped == b.stopped && a.configured == b.configured && a.configure == b.configure &&
           a.systemIni == b.systemIni && a.texts == b.texts;
}

// The setup dialog's procedure loads the driver's data segment itself (far
// pascal, called by USER with USER's DS).  Without that load it reads and
// writes through whatever DS the caller had: the dialog must fault or go
// wrong, never pass for the real thing.
TEST_F(BrokenBinary, ADialogProcedureThatDoesNotLoadItsDataSegmentFails) {
    fs::path mapPath = fs::path(path).replace_extension(".map");
    ne::MapFile map;
    ASSERT_TRUE(map.load(mapPath.string())) << "no map " << mapPath;
    const ne::MapSymbol* proc = map.find("ConfigDlgProc");
    ASSERT_TRUE(proc) << "no ConfigDlgProc in " << mapPath;
    unsigned segment = proc->segment, offset = proc->offset;
    const ne::Segment& code = file.segments.at(segment - 1);
    // inc bp; push bp; mov bp,sp; push ds; mov ax,DGROUP; mov ds,ax
    const std::uint8_t prologue[] = {0x45, 0x55, 0x89, 0xE5, 0x1E, 0xB8};
    ASSERT_LE(offset + 10u, code.data.size());
    for (unsigned i = 0; i < sizeof prologue; ++i)
        ASSERT_EQ(code.data[offset + i], prologue[i]) << "ConfigDlgProc's prologue, byte " << i;
    ASSERT_EQ(code.data[offset + 8], 0x8E);
    ASSERT_EQ(code.data[offset + 9], 0xD8);
    // The selector's fixup (bytes 6 and 7) stays; only the load of DS goes.
    Bytes bytes = original;
    bytes.at(code.fileOffset + offset + 8) = 0x90;
    bytes.at(code.fileOffset + offset + 9) = 0x90;
    std::string error;
    broken = openCopy(bytes, &error);
    ASSERT_TRUE(broken) << error;

    auto runSetup = [this](win31::DriverModule& module) {
        SetupOutcome o;
        config = stack::StackConfig();
        config.module = &module;
        config.appletWindow = true;
        start();
        win31::script(win31::op::selectText("Config", IDC_CFG_PORT, " COM2"));
        win31::script(win31::op::click("Config", IDOK));
        try {
            win31::AppletResult r = dm->setup(module, applet);
            o.configured = r.configured;
            o.configure = r.configure;
        } catch (const sim::Fault& f) {
            o.stopped = "fault: " + f.message;
        } catch (const std::exception& e) {
            o.stopped = std::string("stopped: ") + e.what();
        }
        o.systemIni = systemIni();
        if (const win31::Appearance* a = find("Config"))
            for (const win31::ControlSnapshot& c : a->controls) o.texts.push_back(c.text);
        return o;
    };
    const SetupOutcome control = runSetup(*good);
    ASSERT_EQ(control.stopped, "");
    ASSERT_TRUE(control.configured);
    EXPECT_EQ(control.configure, DRVCNF_RESTART) << "a new port waits for the restart";

    const SetupOutcome patched = runSetup(*broken);
    EXPECT_FALSE(patched == control)
        << "the dialog without its data segment behaved as the real one";
    std::printf(
        "[ figures  ] without its DS load the setup dialog: %s\n",
        patched.stopped.empty() ? "went through with other results" : patched.stopped.c_str());
}

}  // namespace
