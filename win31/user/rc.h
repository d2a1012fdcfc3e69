// Resources as USER and GDI use them: dialog templates, bitmaps and the
// version block, read from a resource script (the host build's, ui/kelmid.rc)
// or from a compiled module (user_guest.h); and the 1-bit bitmaps GDI loads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace win31 {

// A script the parser cannot take: file, line and what was wrong.
struct RcError : std::runtime_error {
    explicit RcError(const std::string& message) : std::runtime_error(message) {}
};

struct ControlTemplate {
    std::string statement;  // as written: "LTEXT", "PUSHBUTTON", "CONTROL", ...
    std::string className;  // "Button", "Static", "Edit", "ScrollBar", "ComboBox", "ListBox"
    int id = 0;             // signed 16-bit: -1 for the unaddressed
    std::string text;
    int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
    std::uint32_t style = 0;           // full style, WS_CHILD | WS_VISIBLE included
};

struct DialogTemplate {
    std::string name;  // as written (resource names are compared without case)
    int x = 0, y = 0, cx = 0, cy = 0;
    std::uint32_t style = 0;
    bool hasCaption = false;
    std::string caption;
    int pointSize = 0;
    std::string fontName;
    std::vector<ControlTemplate> controls;
};

struct BitmapResource {
    std::string name;
    std::string fileName;
    std::vector<std::uint8_t> data;  // the .bmp file, or the DIB when `dib`
    bool dib = false;                // a compiled module's BITMAP: no file header
};

struct VersionResource {
    bool present = false;
    std::uint16_t fileVersion[4] = {0, 0, 0, 0};
    std::uint16_t productVersion[4] = {0, 0, 0, 0};
    std::uint32_t fileFlagsMask = 0;
    std::uint32_t fileFlags = 0;
    std::uint32_t fileOS = 0;
    std::uint32_t fileType = 0;
    std::uint32_t fileSubtype = 0;
    // StringFileInfo: block name ("040904E4") -> key -> value (terminator
    // stripped).
    std::map<std::string, std::map<std::string, std::string>> strings;
    std::vector<std::uint32_t> translation;  // VarFileInfo "Translation"
};

struct ResourceScript {
    std::vector<DialogTemplate> dialogs;
    std::vector<BitmapResource> bitmaps;
    VersionResource version;
    std::map<std::string, std::string> defines;  // every #define seen

    const DialogTemplate* findDialog(const std::string& name) const;  // without case
    const BitmapResource* findBitmap(const std::string& name) const;  // without case
};

// Reads a file the script names (#include "...", a bitmap's file name);
// returns false when there is no such file.
using RcFileLoader = std::function<bool(const std::string& name, std::string& contents)>;

// Parses resource-compiler text.  Throws RcError with the file and line.
ResourceScript parseResourceScript(const std::string& text, const std::string& fileName,
                                   const RcFileLoader& loader);

// A 1-bit bitmap decoded from a .bmp file: one byte per pixel, 1 = the
// colour-table entry 1 (white in ours), 0 = entry 0; rows top first.
struct MonoBitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bits;
};
// Throws RcError when the data is not a 1-bit BMP.
MonoBitmap decodeMonoBmp(const std::vector<std::uint8_t>& data);
// The same from a DIB as a compiled BITMAP resource holds it: the info
// header, the colour table and the bits, without the file header.
MonoBitmap decodeMonoDib(const std::vector<std::uint8_t>& data);
// Whichever of the two the resource holds.
MonoBitmap decodeMonoBitmap(const BitmapResource& bitmap);

}  // namespace win31
