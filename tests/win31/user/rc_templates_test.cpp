// The driver's resource script, read back the way the simulated Windows
// reads it: every template, every control, the bitmaps and the version
// resource, against the values the dialogs are designed with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/types.h"
#include "ui/DIALOG.H"
#include "win31/user/rc.h"
#include "x86/modules.h"

namespace {

// Tests the resource script reader from two sides. The RcTemplates tests take the driver's parsed
// script from x86::driverResources() and compare it with literals written out here, mainly the
// table that expected() returns. The RcReader tests go through parse(), which feeds a short inline
// script and one invented include file to the same reader, and check defaults, symbol expansion
// and the wording of errors. Controls are matched by position, so the order of entries in the
// table is part of what is tested.
constexpr std::uint32_t kChild = WS_CHILD | WS_VISIBLE;

// One row of the table, filled by position, so the fields must keep this order. A null text means
// the text is not compared; an empty string means the control must have none.
struct ExpectedControl {
    const char* className;
    int id;
    const char* text;
    int x, y, cx, cy;
    std::uint32_t style;  // WS_CHILD | WS_VISIBLE are added below
};

// Position and size are in dialog units, as the script writes them. The controls must stand in
// script order, because the test pairs them by index and not by id.
struct ExpectedDialog {
    const char* name;
    int x, y, cx, cy;
    std::uint32_t style;
    const char* caption;  // nullptr: no caption
    std::vector<ExpectedControl> controls;
};

const std::vector<ExpectedDialog>& expected() {
    // Built on the first call and shared by later ones, so the reference handed out stays valid
    // for the whole run.
    static const std::vector<ExpectedDialog> dialogs = {
        {"CONFIG",
         109,
         47,
         225,
         92,
         WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT,
         "Ostrel Serial MIDI Driver Setup",
         {
             {"Static", -1, "Serial Port Connection:", 9, 47, 81, 8, SS_RIGHT | WS_GROUP},
             {"ComboBox", 108, "", 92, 45, 52, 39, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
             {"Button", 104, "Enable Status and Warning Messages", 13, 77, 136, 10,
              BS_AUTOCHECKBOX | WS_TABSTOP},
             {"Button", 1, "OK", 161, 6, 54, 17, BS_DEFPUSHBUTTON | WS_TABSTOP},
             {"Button", 2, "Cancel", 161, 27, 54, 17, BS_PUSHBUTTON | WS_TABSTOP},
             {"Button", 100, "Advanced ...", 161, 48, 54, 17, BS_PUSHBUTTON | WS_TABSTOP},
             {"Button", 101, "About ...", 161, 69, 54, 17, BS_PUSHBUTTON | WS_TABSTOP},
             {"Static", 151, "Text", 43, 62, 95, 11, SS_LEFT | WS_GROUP},
             {"Static", -1, "Status:", 15, 62, 27, 10, SS_LEFT | WS_GROUP},
         }},
        {"ADVANCED",
         82,
         19,
         252,
         141,
         WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT,
         "Ostrel Serial MIDI Advanced Setup",
         {
             {"Static", -1, "IRQ:", 48, 56, 28, 11, SS_RIGHT | WS_GROUP},
             {"Button", 1, "OK", 62, 111, 53, 21, BS_DEFPUSHBUTTON | WS_TABSTOP},
             {"Button", 2, "Cancel", 137, 111, 53, 21, BS_PUSHBUTTON | WS_TABSTOP},
             {"Button", -1, "", 9, 6, 113, 67, BS_GROUPBOX},
             {"Button", 104, "Use Custom IRQ/Address", 19, 12, 98, 13,
              BS_AUTOCHECKBOX | WS_TABSTOP},
             {"Edit", 152, "", 77, 54, 29, 12, WS_BORDER | WS_TABSTOP | ES_READONLY},
             {"ScrollBar", 192, "", 107, 51, 9, 18, SBS_VERT},
             {"Static", -1, "Base I/O Address:", 12, 35, 64, 10, SS_RIGHT | WS_GROUP},
             {"Edit", 151, "", 77, 33, 29, 12, WS_BORDER | WS_TABSTOP | ES_READONLY},
             {"ScrollBar", 191, "", 107, 30, 9, 18, SBS_VERT},
             {"Button", -1, "", 126, 52, 116, 47, BS_GROUPBOX},
             {"Edit", 153, "", 191, 63, 37, 12, WS_BORDER | WS_TABSTOP | ES_READONLY},
             {"Static", -1, "Input Persistence:", 127, 65, 62, 11, SS_RIGHT | WS_GROUP},
             {"ScrollBar", 193, "", 229, 60, 9, 18, SBS_VERT},
             {"Button", -1, "", 126, 6, 116, 46, BS_GROUPBOX},
             {"Static", 154, "Current Link Baud Rate:  115.2k", 130, 16, 110, 11,
              SS_LEFTNOWORDWRAP},
             {"Static", -1, "Speed Limit:", 144, 35, 45, 11, SS_RIGHT | WS_GROUP},
             {"Edit", 155, "", 191, 33, 37, 12, WS_BORDER | WS_TABSTOP | ES_READONLY},
             {"ScrollBar", 194, "", 229, 30, 9, 18, SBS_VERT},
             {"Button", 100, "Use Recommended Value", 133, 81, 93, 14, BS_PUSHBUTTON | WS_TABSTOP},
         }},
        {"ABOUT",
         127,
         63,
         211,
         76,
         WS_POPUP | WS_VISIBLE | WS_BORDER | DS_MODALFRAME | DS_SETFONT,
         nullptr,
         {
             {"Button", 1, "OK", 119, 49, 48, 16, BS_DEFPUSHBUTTON | WS_TABSTOP},
             {"Static", 151, "  Ostrel Serial MIDI Windows Driver  ", 78, 11, 129, 10,
              SS_CENTER | WS_GROUP},
             {"Static", 114, nullptr, 78, 32, 129, 12,
              SS_CENTER | WS_GROUP},  // the legal notice is ours
             {"Static", 152, "  Version X.XX  ", 97, 21, 92, 10, SS_CENTER | WS_GROUP},
         }},
        {"STATUS",
         146,
         93,
         191,
         72,
         WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME | DS_SETFONT,
         "Ostrel Serial MIDI Driver",
         {
             {"Static", 151, "Text", 5, 6, 180, 39, SS_CENTER},
             {"Button", 100, "Left", 27, 50, 59, 16, WS_TABSTOP},
             {"Button", 101, "Middle", 68, 50, 59, 16, WS_TABSTOP},
             {"Button", 102, "Right", 107, 50, 59, 16, WS_TABSTOP},
         }},
    };
    return dialogs;
}

// Equal counts together with a successful lookup of each expected name leave no room for an extra
// template: four distinct names found among four dialogs account for them all.
TEST(RcTemplates, EveryTemplateMatchesItsDesign) {
    const win31::ResourceScript& rc = x86::driverResources();
    ASSERT_EQ(rc.dialogs.size(), expected().size());
    for (const ExpectedDialog& e : expected()) {
        SCOPED_TRACE(e.name);
        const win31::DialogTemplate* d = rc.findDialog(e.name);
        // A fatal check, since the lines below dereference the pointer. It leaves the whole test,
        // so dialogs later in the table are not looked at.
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->x, e.x);
        EXPECT_EQ(d->y, e.y);
        EXPECT_EQ(d->cx, e.cx);
        EXPECT_EQ(d->cy, e.cy);
        EXPECT_EQ(d->style, e.style) << std::hex << d->style;
        EXPECT_EQ(d->hasCaption, e.caption != nullptr);
        // Presence is checked apart from the text. ABOUT expects no caption and holds a null
        // pointer here, which must not reach a string comparison.
        if (e.caption) {
            EXPECT_EQ(d->caption, e.caption);
        }
        EXPECT_EQ(d->pointSize, 8);
        EXPECT_EQ(d->fontName, "MS Sans Serif");
        // Fatal for the sake of the loop below, which indexes both lists with the same i.
        ASSERT_EQ(d->controls.size(), e.controls.size());
        for (std::size_t i = 0; i < e.controls.size(); ++i) {
            const ExpectedControl& ec = e.controls[i];
            const win31::ControlTemplate& c = d->controls[i];
            // The index is part of the trace because the id alone is ambiguous: ADVANCED has
            // several controls with id -1.
            SCOPED_TRACE("control " + std::to_string(i) + " id " + std::to_string(ec.id));
            EXPECT_EQ(c.className, ec.className);
            EXPECT_EQ(c.id, ec.id);
            // Skips the one control whose wording is left open, number 114 in ABOUT. Its place,
            // size and style are still compared.
            if (ec.text) {
                EXPECT_EQ(c.text, ec.text);
            }
            EXPECT_EQ(c.x, ec.x);
            EXPECT_EQ(c.y, ec.y);
            EXPECT_EQ(c.cx, ec.cx);
            EXPECT_EQ(c.cy, ec.cy);
            // The table leaves out the bits each control shares. For an OK button it gives
            // BS_DEFPUSHBUTTON | WS_TABSTOP, 0x00010001, and with kChild, 0x50000000, the parsed
            // style must be 0x50010001.
            EXPECT_EQ(c.style, ec.style | kChild) << std::hex << c.style;
        }
    }
}

TEST(RcTemplates, NamesAreFoundWithoutRegardToCase) {
    const win31::ResourceScript& rc = x86::driverResources();
    for (const char* n : {"Config", "advanced", "About", "status"})
        EXPECT_NE(rc.findDialog(n), nullptr) << n;
    // "Setup" occurs in the captions but is not the name of a template, so this also shows that
    // the lookup goes by name only and answers a miss with null.
    EXPECT_EQ(rc.findDialog("Setup"), nullptr);
}

TEST(RcTemplates, IdHeaderNamesTheNumbersTheScriptUses) {
    // The script refers to DIALOG.H by name; the numbers must come out the same.
    const win31::ResourceScript& rc = x86::driverResources();
    // A define is kept as its replacement text, hence the comparison with a string. The lines
    // below compare numbers: the id the reader worked out against the one the C++ compiler takes
    // from the same header.
    EXPECT_EQ(rc.defines.at("IDC_CFG_PORT"), "108");
    EXPECT_EQ(rc.findDialog("CONFIG")->controls[1].id, IDC_CFG_PORT);
    // Index 18 is the last scroll bar of ADVANCED, the one with id 194 in the table above.
    // Inserting a control before it in the script shifts this index.
    EXPECT_EQ(rc.findDialog("ADVANCED")->controls[18].id, IDC_ADV_LIMIT_SCROLL);
    EXPECT_EQ(rc.findDialog("STATUS")->controls[0].id, IDC_STATUS_TEXT);
}

TEST(RcTemplates, BitmapsAreMonochromeAtTheirDesignSize) {
    const win31::ResourceScript& rc = x86::driverResources();
    struct {
        const char* name;
        int w, h;
    } cases[] = {{"TOLVALOGO_BMP", 248, 48}, {"HARLENLOGO_BMP", 120, 125}};
    for (const auto& c : cases) {
        const win31::BitmapResource* b = rc.findBitmap(c.name);
        ASSERT_NE(b, nullptr) << c.name;
        // The script's bitmap holds the complete .bmp file, file header included, so it goes to
        // decodeMonoBmp and not to the decoder for bare DIBs.
        win31::MonoBitmap m = win31::decodeMonoBmp(b->data);
        EXPECT_EQ(m.width, c.w) << c.name;
        EXPECT_EQ(m.height, c.h) << c.name;
        int ink = 0;
        // One element per pixel, where 0 is black. The two bounds catch a blank picture and one
        // with its colours swapped: TOLVALOGO_BMP has 248 x 48 = 11904 pixels, so its ink must
        // stay below 5952, and an inverted copy would land above that.
        for (auto bit : m.bits) ink += bit == 0;
        EXPECT_GT(ink, 100) << c.name << " has a picture";
        EXPECT_LT(ink, int(m.bits.size()) / 2) << c.name << " is drawn on white";
    }
}

TEST(RcTemplates, VersionResource) {
    const win31::VersionResource& v = x86::driverResources().version;
    ASSERT_TRUE(v.present);
    // The binary version, four 16-bit parts, is the same for file and product. It is separate from
    // the "3.1" in the string block below, so a version change has to touch both.
    const std::uint16_t version[4] = {3, 10, 0, 103};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(v.fileVersion[i], version[i]);
        EXPECT_EQ(v.productVersion[i], version[i]);
    }
    EXPECT_EQ(v.fileOS, 0x00010001u);  // 16-bit Windows on DOS
    EXPECT_EQ(v.fileType, 3u);         // driver
    EXPECT_EQ(v.fileSubtype, 8u);      // installable driver
    ASSERT_EQ(v.strings.size(), 1u);
    // The block's key is language and code page in hex: 0409 and 04E4, which is 1252. The
    // translation pair checked at the end must name the same two values, as that is how a reader
    // of the resource finds the block.
    const auto& s = v.strings.at("040904E4");
    EXPECT_EQ(s.at("FileDescription"), "Ostrel Serial MIDI Driver");
    EXPECT_EQ(s.at("FileVersion"), "3.1");
    EXPECT_EQ(s.at("InternalName"), "kelmid.drv");
    EXPECT_EQ(s.at("OriginalFilename"), "kelmid.drv");
    EXPECT_EQ(s.at("ProductName"), "Microsoft Windows");
    EXPECT_EQ(s.at("ProductVersion"), "3.1");
    // These two only have to be filled in; their wording is not fixed by the test.
    EXPECT_FALSE(s.at("CompanyName").empty());
    EXPECT_FALSE(s.at("LegalCopyright").empty());
    EXPECT_EQ(v.translation, (std::vector<std::uint32_t>{0x409, 1252}));
}

// The reader itself, on small scripts of its own.
win31::ResourceScript parse(const std::string& text) {
    // "test.rc" is the name that error messages carry in front of the line number, as the cases in
    // MistakesAreReportedWithTheirLine expect.
    return win31::parseResourceScript(text, "test.rc",
                                      [](const std::string& name, std::string& out) {
                                          // The callback knows a single file and answers false to
                                          // any other name. That includes windows.h, so a script
                                          // that includes it parses only because the reader can do
                                          // without a copy from here.
                                          if (name == "ids.h") {
                                              // Small, but it covers an include guard, a block
                                              // comment inside a define and a define built on
                                              // another one: IDC_B is (IDC_A + 1), which must come
                                              // out as 8.
                                              out =
                                                  "#ifndef IDS\n#define IDS\n#define IDC_A 7 /* "
                                                  "seven */\n#define IDC_B (IDC_A + 1)\n#endif\n";
                                              return true;
                                          }
                                          return false;
                                      });
}

TEST(RcReader, StyleDefaultsNotAndIncludes) {
    // ids.h is included twice on purpose, so its guard has to work. The dialog is named T and
    // looked up as t, and its three controls each take a different route to their style.
    win31::ResourceScript rc = parse(
        "#include <windows.h>\n#include \"ids.h\"\n#include \"ids.h\"\n"
        "T DIALOG 1, 2, 3, 4\nCAPTION \"Q\"\"uote\"\nBEGIN\n"
        "  LTEXT \"a\", IDC_A, 1, 1, 1, 1, NOT WS_GROUP | SS_CENTER\n"
        "  EDITTEXT IDC_B, 1, 1, 1, 1\n"
        "  CONTROL \"c\", -1, \"button\", BS_AUTOCHECKBOX, 1, 1, 1, 1\n"
        "END\n");
    const win31::DialogTemplate* d = rc.findDialog("t");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->caption, "Q\"uote");
    // WS_CAPTION is made of two bits, so the masked value is compared with the whole constant;
    // testing for non-zero would accept a plain border.
    EXPECT_EQ(d->style & WS_CAPTION, std::uint32_t(WS_CAPTION));  // a caption brings its bar
    ASSERT_EQ(d->controls.size(), 3u);
    EXPECT_EQ(d->controls[0].id, 7);
    // LTEXT brings WS_GROUP by default. NOT takes it away again, and what is left is the common
    // child bits plus SS_CENTER.
    EXPECT_EQ(d->controls[0].style, kChild | SS_CENTER);
    EXPECT_EQ(d->controls[1].id, 8);
    // No style is written for this control, so these bits are the defaults of EDITTEXT alone.
    EXPECT_EQ(d->controls[1].style, kChild | WS_BORDER | WS_TABSTOP);
    EXPECT_EQ(d->controls[2].className, "Button");
    // The generic CONTROL statement adds nothing but the child bits, so there is no WS_TABSTOP
    // here even though the control is a check box. The class was written "button" and comes back
    // in its usual spelling.
    EXPECT_EQ(d->controls[2].style, kChild | BS_AUTOCHECKBOX);
}

TEST(RcReader, MistakesAreReportedWithTheirLine) {
    struct {
        const char* script;
        const char* message;
    } cases[] = {
        {"T DIALOG 1, 2, 3, 4\nBEGIN\n  LTEXT \"a\", IDC_NOPE, 1, 1, 1, 1\nEND\n",
         "test.rc(3): unknown symbol IDC_NOPE"},
        {"T DIALOG 1, 2, 3\nBEGIN\nEND\n", "test.rc(2): expected ','"},
        {"#include \"missing.h\"\n", "test.rc(1): cannot open include file \"missing.h\""},
        {"T MENU\nBEGIN\nEND\n", "test.rc(1): resource type MENU is not supported"},
        {"T DIALOG 1, 2, 3, 4\nBEGIN\n  ICON \"x\", 1, 1, 1\nEND\n",
         "test.rc(3): control statement ICON is not supported"},
        {"T DIALOG 1, 2, 3, 4\nCAPTION \"open\nBEGIN\nEND\n", "test.rc(2): unterminated string"},
        {"B BITMAP \"nothere.bmp\"\n", "test.rc(1): cannot open bitmap file \"nothere.bmp\""},
        {"T DIALOG 1,2,3,4\nBEGIN\nEND\nt DIALOG 1,2,3,4\nBEGIN\nEND\n", "dialog t defined twice"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.script);
            // Reached only if parse() returned. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted: " << c.script;
        } catch (const win31::RcError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(RcReader, BmpDecoderRefusesWhatGdiCannotLoad) {
    std::string bmp;
    ASSERT_TRUE(x86::embeddedUiFile("TOLVALOG.BMP", bmp));  // names without case
    std::vector<std::uint8_t> data(bmp.begin(), bmp.end());
    std::vector<std::uint8_t> colour = data;
    // Byte 28 is the bit count: 14 bytes of file header, then offset 14 in the info header. The
    // change is made in a copy, as the next case needs the sound data.
    colour[28] = 4;  // 4 bits per pixel
    EXPECT_THROW(win31::decodeMonoBmp(colour), win31::RcError);
    // 200 bytes reach past the headers and colour table, 62 bytes for a 1-bit file, but hold only
    // a fraction of the pixels: 48 rows of 32 bytes make 1536. The size check on the pixel data is
    // what has to refuse it.
    std::vector<std::uint8_t> truncated(data.begin(), data.begin() + 200);
    EXPECT_THROW(win31::decodeMonoBmp(truncated), win31::RcError);
    // Wrong signature, and far too short for a header as well.
    EXPECT_THROW(win31::decodeMonoBmp({'X', 'Y'}), win31::RcError);
}

}  // namespace
