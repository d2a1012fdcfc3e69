// A module's own resources in place of the resource script: compiled
// dialog templates and DIB bitmaps, as a binary driver carries them.  With
// Open Watcom present, ui/kelmid.rc compiled by its resource compiler must
// give the same window tree and the same pictures as the script does.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ne/ne_file.h"
#include "platform/windows.h"
#include "sim/machine.h"
#include "tests/support/driver_resources.h"
#include "ui/DIALOG.H"
#include "win31/user/rc.h"
#include "win31/user/user_guest.h"
#include "win31/user/user_host.h"
#include "x86/modules.h"
#include "x86/ne_resources.h"

namespace {

constexpr HINSTANCE kScript = 1;       // the driver's script registered for it
constexpr HINSTANCE kModule = 0x5A57;  // the compiled module's

std::vector<std::uint8_t> bytes(std::initializer_list<unsigned> v) {
    std::vector<std::uint8_t> out;
    for (unsigned x : v) out.push_back(std::uint8_t(x));
    return out;
}

// The records of a 16-bit .res file: type and name (FFh + 16-bit id, or a
// NUL-terminated string), 16-bit flags, 32-bit size, the bytes.  The
// compiler pads some records with NULs, which no record starts with.
std::vector<win31::CompiledResource> readRes(const std::vector<std::uint8_t>& d) {
    std::vector<win31::CompiledResource> out;
    std::size_t i = 0;
    auto need = [&](std::size_t n) {
        if (n > d.size() - i) throw std::runtime_error(".res truncated at " + std::to_string(i));
    };
    auto id = [&](std::uint16_t* number) {
        need(1);
        if (d[i] == 0xFF) {
            need(3);
            *number = std::uint16_t(d[i + 1] | (d[i + 2] << 8));
            i += 3;
            return "#" + std::to_string(*number);
        }
        std::string s;
        while (need(1), d[i] != 0) s += char(d[i++]);
        ++i;
        *number = 0;
        return s;
    };
    while (i < d.size()) {
        if (d[i] == 0) {
            ++i;
            continue;
        }
        win31::CompiledResource r;
        std::uint16_t type = 0, number = 0;
        std::string typeName = id(&type);
        r.type = type;
        if (!type) r.typeName = typeName;
        r.name = id(&number);
        need(6);
        std::uint32_t size =
            d[i + 2] | (d[i + 3] << 8) | (d[i + 4] << 16) | (std::uint32_t(d[i + 5]) << 24);
        i += 6;
        need(size);
        r.data.assign(d.begin() + std::ptrdiff_t(i), d.begin() + std::ptrdiff_t(i + size));
        i += size;
        out.push_back(r);
    }
    return out;
}

// The window tree of an appearance as text, one line per window, so a
// difference reads as the control it is in.
std::string tree(const win31::Appearance& a) {
    std::ostringstream o;
    auto rect = [&](const RECT& r) {
        o << " (" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ")";
    };
    o << a.templateName << " \"" << a.caption << "\" style 0x" << std::hex << a.style << std::dec;
    rect(a.rect);
    o << "\n";
    for (const win31::ControlSnapshot& c : a.controls) {
        o << "  " << c.className << " " << c.id << " \"" << c.text << "\" style 0x" << std::hex
          << c.style << std::dec << (c.visible ? " visible" : " hidden")
          << (c.enabled ? "" : " disabled");
        rect(c.rect);
        o << "\n";
    }
    return o.str();
}

HINSTANCE gInstance;

// Ends on any button; paints both logos from the instance's own bitmaps, as
// the about box does, so that the pictures show the bitmaps too.
BOOL LogoProc(HWND hDlg, UINT m, WPARAM w, LPARAM) {
    if (m == WM_PAINT) {
        const char* names[] = {"TOLVALOGO_BMP", "HARLENLOGO_BMP"};
        int x = 0;
        for (const char* name : names) {
            HDC dc = GetDC(hDlg);
            HBITMAP bmp = LoadBitmap(gInstance, name);
            BITMAP bm{};
            GetObject(bmp, sizeof bm, &bm);
            HDC mem = CreateCompatibleDC(dc);
            HGDIOBJ old = SelectObject(mem, bmp);
            BitBlt(dc, x, 0, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
            SelectObject(mem, old);
            DeleteDC(mem);
            DeleteObject(bmp);
            ReleaseDC(hDlg, dc);
            x += bm.bmWidth + 2;
        }
    }
    if (m == WM_COMMAND) EndDialog(hDlg, int(w));
    return m == WM_INITDIALOG;
}

struct Shot {
    int result = 0;
    std::string tree;
    win31::Image image;
};

Shot open(HINSTANCE instance, const char* name, int button = IDOK) {
    Shot s;
    gInstance = instance;
    win31::setAppearanceHook([&](const win31::Appearance& a, HWND h) {
        s.tree = tree(a);
        s.image = win31::renderWindow(h);
    });
    win31::script(win31::op::click(name, button));
    s.result = DialogBox(instance, name, 0, LogoProc);
    win31::setAppearanceHook(nullptr);
    win31::clearScript();
    return s;
}

struct ModuleResourcesTest : ::testing::Test {
    void SetUp() override { win31::resetUser(); }
    void TearDown() override {
        win31::clearModuleResources(kModule);
        win31::resetUser();
    }
    sim::Machine machine;
    testutil::DriverResources script{kScript};
};

// A template as Open Watcom's resource compiler writes it: DS_SETFONT
// popup with a caption, one default push button.
const std::vector<std::uint8_t> kSmallTemplate =
    bytes({0xC0, 0x00, 0xC0, 0x80, 0x01, 0x0A, 0x00, 0x14, 0x00, 0x78,
           0x00, 0x28, 0x00,                          // style, 1 control, 10,20,120,40
           0x00, 0x00, 'T',  'i',  'n',  'y',  0x00,  // no menu, no class, caption
           0x08, 0x00, 'H',  'e',  'l',  'v',  0x00,  // 8 pt "Helv"
           0x28, 0x00, 0x14, 0x00, 0x28, 0x00, 0x0E, 0x00, 0x01, 0x00,  // 40,20,40,14 id 1
           0x01, 0x00, 0x01, 0x50, 0x80, 'O',  'K',  0x00, 0x00});  // style, Button, "OK", no data

TEST_F(ModuleResourcesTest, ReadsACompiledTemplate) {
    win31::DialogTemplate d = win31::parseCompiledDialog(kSmallTemplate, "TINYDLG");
    EXPECT_EQ(d.name, "TINYDLG");
    EXPECT_EQ(d.style, 0x80C000C0u);
    EXPECT_EQ(d.x, 10);
    EXPECT_EQ(d.y, 20);
    EXPECT_EQ(d.cx, 120);
    EXPECT_EQ(d.cy, 40);
    EXPECT_TRUE(d.hasCaption);
    EXPECT_EQ(d.caption, "Tiny");
    EXPECT_EQ(d.pointSize, 8);
    EXPECT_EQ(d.fontName, "Helv");
    ASSERT_EQ(d.controls.size(), 1u);
    const win31::ControlTemplate& c = d.controls[0];
    EXPECT_EQ(c.className, "Button");
    EXPECT_EQ(c.id, 1);
    EXPECT_EQ(c.text, "OK");
    EXPECT_EQ(c.style, 0x50010001u);
    EXPECT_EQ(c.x, 40);
    EXPECT_EQ(c.cy, 14);

    // A class by name (any case), an id of -1, a text given as an ordinal,
    // creation data to step over, and no font without DS_SETFONT.
    std::vector<std::uint8_t> t = bytes(
        {0x00, 0x00, 0xC0, 0x80, 0x02, 0,   0,    0,    0,    10,   0,    10,   0,    0x00, 0x00,
         0x00, 0,    0,    0,    0,    5,   0,    5,    0,    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x50,
         's',  't',  'a',  't',  'i',  'c', 0,    0xFF, 0x07, 0x00, 0x02, 0xAA, 0xBB, 0,    0,
         0,    0,    5,    0,    5,    0,   0x02, 0x00, 0x00, 0x00, 0x00, 0x50, 0x81, 0,    0});
    d = win31::parseCompiledDialog(t, "NOFONT");
    EXPECT_FALSE(d.hasCaption);
    EXPECT_EQ(d.pointSize, 0);
    ASSERT_EQ(d.controls.size(), 2u);
    EXPECT_EQ(d.controls[0].className, "Static");
    EXPECT_EQ(d.controls[0].id, -1);
    EXPECT_EQ(d.controls[0].text, "#7");
    EXPECT_EQ(d.controls[1].className, "Edit");
    EXPECT_EQ(d.controls[1].id, 2);
}

TEST_F(ModuleResourcesTest, DamagedTemplatesAreRefused) {
    // Every cut of a sound template is short of something.
    for (std::size_t n = 0; n < kSmallTemplate.size(); ++n) {
        std::vector<std::uint8_t> cut(kSmallTemplate.begin(),
                                      kSmallTemplate.begin() + std::ptrdiff_t(n));
        EXPECT_THROW(win31::parseCompiledDialog(cut, "TINYDLG"), win31::RcError) << n << " bytes";
    }
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
        const char* message;
    } cases[] = {
        {"a menu", 13, 'M', "menu"},
        {"a private class", 14, 'C', "class"},
        {"an unknown class byte", 41, 0x86, "class byte 0x86"},
        {"creation data past the end", 45, 0x10, "creation data"},
        {"more controls than the bytes hold", 4, 0x02, "past the end"},
        {"a class USER does not model", 41, 'O', "class \"OOK\""},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> t = kSmallTemplate;
        t[c.at] = c.value;
        try {
            win31::parseCompiledDialog(t, "TINYDLG");
            ADD_FAILURE() << c.what << ": no error";
        } catch (const win31::RcError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("TINYDLG"), std::string::npos) << e.what();
        }
    }
}

TEST_F(ModuleResourcesTest, DibsDecodeAsTheirBmpFiles) {
    for (const char* file : {"tolvalog.bmp", "harlenlg.bmp"}) {
        SCOPED_TRACE(file);
        std::string contents;
        ASSERT_TRUE(x86::embeddedUiFile(file, contents));
        std::vector<std::uint8_t> bmp(contents.begin(), contents.end());
        // A BITMAP resource is the file without its 14-byte file header.
        std::vector<std::uint8_t> dib(bmp.begin() + 14, bmp.end());
        win31::MonoBitmap a = win31::decodeMonoBmp(bmp), b = win31::decodeMonoDib(dib);
        EXPECT_EQ(a.width, b.width);
        EXPECT_EQ(a.height, b.height);
        EXPECT_EQ(a.bits, b.bits);
        dib.resize(dib.size() - 1);
        EXPECT_THROW(win31::decodeMonoDib(dib), win31::RcError);
        dib = std::vector<std::uint8_t>(bmp.begin() + 14, bmp.end());
        dib[32] = 16;  // biClrUsed: a colour table a 1-bit bitmap cannot have
        EXPECT_THROW(win31::decodeMonoDib(dib), win31::RcError);
        // Heights: the most negative one (no top-down counterpart) and zero
        // are refused; a top-down bitmap is the same picture upside down.
        for (std::uint32_t h : {0x80000000u, 0u}) {
            dib = std::vector<std::uint8_t>(bmp.begin() + 14, bmp.end());
            for (int k = 0; k < 4; ++k) dib[8 + k] = std::uint8_t(h >> (8 * k));
            EXPECT_THROW(win31::decodeMonoDib(dib), win31::RcError) << h;
        }
        dib = std::vector<std::uint8_t>(bmp.begin() + 14, bmp.end());
        std::uint32_t flipped = std::uint32_t(-a.height);
        for (int k = 0; k < 4; ++k) dib[8 + k] = std::uint8_t(flipped >> (8 * k));
        win31::MonoBitmap c = win31::decodeMonoDib(dib);
        ASSERT_EQ(c.height, a.height);
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                ASSERT_EQ(c.bits[std::size_t(y) * a.width + x],
                          a.bits[std::size_t(a.height - 1 - y) * a.width + x]);
    }
}

TEST_F(ModuleResourcesTest, EachInstanceHasTheResourcesItsModuleRegistered) {
    win31::CompiledResource dlg;
    dlg.type = win31::kRtDialog;
    dlg.name = "TINYDLG";
    dlg.data = kSmallTemplate;
    win31::setModuleResources(kModule, win31::compiledResources({dlg}));
    // The module has no CONFIG and no logo; the script's instance still has
    // them.
    EXPECT_EQ(DialogBox(kModule, "CONFIG", 0, LogoProc), -1);
    EXPECT_EQ(LoadBitmap(kModule, "TOLVALOGO_BMP"), 0);
    EXPECT_EQ(open(kScript, "ABOUT").result, IDOK);
    Shot tiny = open(kModule, "tinydlg");
    EXPECT_EQ(tiny.result, IDOK);
    EXPECT_NE(tiny.tree.find("Button 1 \"OK\" style 0x50010001"), std::string::npos) << tiny.tree;
    // Resources outlive a USER session; the module's unload clears them.
    win31::resetUser();
    EXPECT_EQ(DialogBox(kModule, "CONFIG", 0, LogoProc), -1);
    win31::clearModuleResources(kModule);
    EXPECT_EQ(DialogBox(kModule, "tinydlg", 0, LogoProc), -1);
    EXPECT_EQ(DialogBox(kModule, "ABOUT", 0, LogoProc), -1) << "no fallback to another's resources";
    EXPECT_EQ(LoadBitmap(kModule, "TOLVALOGO_BMP"), 0);

    // A malformed resource is named when the module's resources are read.
    dlg.data.resize(20);
    try {
        win31::compiledResources({dlg});
        ADD_FAILURE() << "no error";
    } catch (const win31::RcError& e) {
        EXPECT_NE(std::string(e.what()).find("TINYDLG"), std::string::npos) << e.what();
    }
    win31::CompiledResource bmp;
    bmp.type = win31::kRtBitmap;
    bmp.name = "BROKEN_BMP";
    bmp.data = bytes({40, 0, 0});
    EXPECT_THROW(win31::compiledResources({bmp}), win31::RcError);
}

// Registers `records` as the module's resources and opens each of the
// driver's four dialogs from them and from the script: the same window
// tree and the same picture, logos included; the two bitmaps decode to the
// same pixels.
void expectSameAsScript(const std::vector<win31::CompiledResource>& records) {
    win31::setModuleResources(kModule, win31::compiledResources(records));
    const win31::ResourceScript& module = win31::resourcesFor(kModule);
    EXPECT_EQ(module.dialogs.size(), 4u);
    EXPECT_EQ(module.bitmaps.size(), 2u);
    struct {
        const char* name;
        int button;
    } dialogs[] = {
        {"CONFIG", IDOK}, {"ADVANCED", IDOK}, {"ABOUT", IDOK}, {"STATUS", IDC_STATUS_LEFT}};
    for (const auto& d : dialogs) {
        const char* name = d.name;
        SCOPED_TRACE(name);
        Shot script = open(kScript, name, d.button);
        Shot compiled = open(kModule, name, d.button);
        EXPECT_EQ(script.result, d.button);
        EXPECT_EQ(compiled.result, d.button);
        EXPECT_FALSE(script.tree.empty());
        EXPECT_EQ(compiled.tree, script.tree);
        EXPECT_EQ(compiled.image.width, script.image.width);
        EXPECT_EQ(compiled.image.height, script.image.height);
        EXPECT_TRUE(compiled.image.pixels == script.image.pixels) << "the pictures differ";
    }
    for (const char* name : {"TOLVALOGO_BMP", "HARLENLOGO_BMP"}) {
        SCOPED_TRACE(name);
        const win31::BitmapResource* a = win31::resourcesFor(kScript).findBitmap(name);
        const win31::BitmapResource* b = module.findBitmap(name);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(b->dib);
        win31::MonoBitmap x = win31::decodeMonoBitmap(*a), y = win31::decodeMonoBitmap(*b);
        EXPECT_EQ(x.width, y.width);
        EXPECT_EQ(x.height, y.height);
        EXPECT_EQ(x.bits, y.bits);
    }
}

TEST_F(ModuleResourcesTest, CompiledScriptGivesTheSameDialogsAndBitmaps) {
    std::ifstream in(KELMID_UI_RES, std::ios::binary);
    if (!in)
        GTEST_SKIP() << "no Open Watcom toolchain (set WATCOM): " << KELMID_UI_RES
                     << " was not built";
    std::vector<std::uint8_t> res((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    expectSameAsScript(readRes(res));
}

// The same from the built driver's own resource table, as the x86 engine's
// loader hands it over.
TEST_F(ModuleResourcesTest, BuiltDriversResourcesGiveTheSameDialogsAndBitmaps) {
    if (!std::ifstream(KELMID_BUILT_DRIVER).good())
        GTEST_SKIP() << "kelmid.drv was not built (it needs Open Watcom): " << KELMID_BUILT_DRIVER;
    expectSameAsScript(x86::compiledResourcesOf(ne::readFile(KELMID_BUILT_DRIVER)));
}

TEST_F(ModuleResourcesTest, ANeFilesDialogOpensFromItsResourceTable) {
    // The tiny DLL the NE reader's tests link (tests/ne/fixture/tiny.rc).
    if (!std::ifstream(KELMID_NE_FIXTURE_DLL).good())
        GTEST_SKIP() << "no Open Watcom toolchain (set WATCOM): " << KELMID_NE_FIXTURE_DLL
                     << " was not built";
    ne::File file = ne::readFile(KELMID_NE_FIXTURE_DLL);
    std::vector<win31::CompiledResource> res = x86::compiledResourcesOf(file);
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[1].type, 10);  // RCDATA: kept in the list, not used by USER
    EXPECT_EQ(res[1].name, "#1");
    win31::setModuleResources(kModule, win31::compiledResources(res));
    Shot s = open(kModule, "TinyDlg");
    EXPECT_EQ(s.result, IDOK);
    int x = win31::dluToPixelsX(40), y = win31::dluToPixelsY(20);
    EXPECT_EQ(s.tree.rfind("TinyDlg \"Tiny\" style 0x80c000c0", 0), 0u) << s.tree;
    EXPECT_NE(s.tree.find("Button 1 \"OK\" style 0x50010001 visible"), std::string::npos) << s.tree;
    // The button sits 40,20 dialog units into the client area, which starts
    // at 10,20 on the screen for a dialog without an owner.
    int left = win31::dluToPixelsX(10) + x, top = win31::dluToPixelsY(20) + y;
    EXPECT_NE(s.tree.find("(" + std::to_string(left) + "," + std::to_string(top) + ")"),
              std::string::npos)
        << s.tree;
}

}  // namespace
