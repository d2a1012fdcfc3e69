// Procedures as USER holds them, and a module's compiled resources: the
// Windows 3.x DLGTEMPLATE read into the same DialogTemplate the resource
// script gives, and BITMAP resources kept as DIBs.
#include "win31/user/user_guest.h"

#include <cctype>
#include <cstdio>
#include <map>

namespace win31 {

// farAddress serves as the callable's identity: sameAs compares it, because two callables cannot
// be compared directly.
Procedure::Procedure(Callable callable, std::uint32_t farAddress)
    : callable_(std::move(callable)), farAddress_(farAddress) {}

// A plain pointer is tried first, then the callable. An empty Procedure answers FALSE instead of
// calling through nothing.
BOOL Procedure::operator()(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) const {
    if (pointer_) return pointer_(hwnd, message, wParam, lParam);
    if (callable_) return callable_(hwnd, message, wParam, lParam);
    return FALSE;
}

// A pointer never equals a callable. Two callables count as the same when their far addresses
// match, whatever the callable objects themselves hold.
bool Procedure::sameAs(const Procedure& other) const {
    if (isCallable() != other.isCallable()) return false;
    return isCallable() ? farAddress_ == other.farAddress_ : pointer_ == other.pointer_;
}

// ------------------------------------------------------ compiled dialogs
namespace {

std::string upper(std::string s) {
    // The cast to unsigned char is required: toupper is undefined for the negative values a signed
    // char gives for bytes of 80h and up.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Reads the template's fields in order; every read is checked, so a
// damaged resource gives an RcError naming the offset, never a read past
// its end.
class TemplateReader {
public:
    TemplateReader(const std::vector<std::uint8_t>& d, const std::string& name)
        : d_(d), name_(name) {}

    std::size_t at() const { return at_; }
    bool atEnd() const { return at_ >= d_.size(); }

    // The offset is wherever reading stopped. A u8 or u16 that runs short has not advanced, so it
    // names the field's start; a value rejected after it was read gives the offset just past it.
    [[noreturn]] void fail(const std::string& what) const {
        char where[32];
        std::snprintf(where, sizeof where, " at offset 0x%zX", at_);
        throw RcError("dialog template " + name_ + where + ": " + what);
    }
    std::uint8_t u8(const char* what) {
        if (at_ + 1 > d_.size()) fail(std::string(what) + " runs past the end of the template");
        return d_[at_++];
    }
    std::uint16_t u16(const char* what) {
        if (at_ + 2 > d_.size()) fail(std::string(what) + " runs past the end of the template");
        // Low byte first, so the bytes 34h 12h give 1234h.
        std::uint16_t v = std::uint16_t(d_[at_] | (d_[at_ + 1] << 8));
        at_ += 2;
        return v;
    }
    std::uint32_t u32(const char* what) {
        // The low word is read in its own statement because both reads advance at_; inside one
        // expression their order would not be fixed.
        std::uint32_t lo = u16(what);
        return lo | (std::uint32_t(u16(what)) << 16);
    }
    std::string sz(const char* what) {
        std::string s;
        for (;;) {
            if (at_ >= d_.size()) fail(std::string(what) + " has no terminating NUL");
            char c = char(d_[at_++]);
            if (c == 0) return s;
            s += c;
        }
    }
    // A name that may be an ordinal instead: FFh, then the 16-bit number.
    std::string nameOrOrdinal(const char* what) {
        // At the end of the data this test is false and sz reports the failure. The bytes FFh 05h
        // 00h give "#5", and a lone zero byte gives the empty string.
        if (at_ < d_.size() && d_[at_] == 0xFF) {
            ++at_;
            return "#" + std::to_string(u16(what));
        }
        return sz(what);
    }
    void skip(std::size_t n, const char* what) {
        // Comparing with the bytes left avoids overflow in at_ + n. The subtraction cannot wrap
        // because at_ never passes the size.
        if (n > d_.size() - at_) fail(std::string(what) + " runs past the end of the template");
        at_ += n;
    }

private:
    // Both members are references, so the data and the name must outlive the reader.
    const std::vector<std::uint8_t>& d_;
    const std::string& name_;
    std::size_t at_ = 0;
};

// The predefined control classes, by the byte a compiled template names
// them with; the names are spelled as the script's controls are.
const char* predefinedClass(std::uint8_t code) {
    switch (code) {
    case 0x80: return "Button";
    case 0x81: return "Edit";
    case 0x82: return "Static";
    case 0x83: return "ListBox";
    case 0x84: return "ScrollBar";
    case 0x85: return "ComboBox";
    }
    return nullptr;
}

const char* predefinedByName(const std::string& name) {
    // The bounds must match the cases of predefinedClass: a code without a case would hand a null
    // pointer to upper.
    for (std::uint8_t code = 0x80; code <= 0x85; ++code)
        if (upper(name) == upper(predefinedClass(code))) return predefinedClass(code);
    return nullptr;
}

// Gives a predefined class its table spelling, so "BUTTON" becomes "Button"; other names come back
// unchanged.
std::string canonicalClass(const std::string& name) {
    const char* k = predefinedByName(name);
    return k ? k : name;
}

}  // namespace

DialogTemplate parseCompiledDialog(const std::vector<std::uint8_t>& data, const std::string& name) {
    TemplateReader r(data, name);
    DialogTemplate d;
    d.name = name;
    d.style = r.u32("the style");
    unsigned count = r.u8("the control count");
    // Coordinates are signed words, so FFFFh becomes -1 and not 65535.
    d.x = std::int16_t(r.u16("the position"));
    d.y = std::int16_t(r.u16("the position"));
    d.cx = std::int16_t(r.u16("the size"));
    d.cy = std::int16_t(r.u16("the size"));
    // Menu and class must be read even though only empty ones are accepted, since the caption
    // starts right after them.
    std::string menu = r.nameOrOrdinal("the menu name");
    if (!menu.empty()) r.fail("a menu (" + menu + ") in a dialog is not supported");
    std::string cls = r.nameOrOrdinal("the class name");
    if (!cls.empty()) r.fail("a private dialog class (" + cls + ") is not supported");
    d.caption = r.sz("the caption");
    d.hasCaption = !d.caption.empty();
    // The font fields are present only with this style bit. Reading them without it would consume
    // the first control's bytes.
    if (d.style & DS_SETFONT) {
        d.pointSize = r.u16("the font size");
        d.fontName = r.sz("the font name");
    }
    for (unsigned i = 0; i < count; ++i) {
        ControlTemplate c;
        c.x = std::int16_t(r.u16("a control's position"));
        c.y = std::int16_t(r.u16("a control's position"));
        c.cx = std::int16_t(r.u16("a control's size"));
        c.cy = std::int16_t(r.u16("a control's size"));
        c.id = std::int16_t(r.u16("a control's id"));
        c.style = r.u32("a control's style");
        std::uint8_t code = r.u8("a control's class");
        // The high bit marks a one-byte class code. Without it, the byte is already the first
        // character of a class name, or the terminator of an empty one.
        if (code & 0x80) {
            const char* k = predefinedClass(code);
            if (!k) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "control %u has the unknown class byte 0x%02X",
                              i + 1, code);
                r.fail(buf);
            }
            c.className = k;
        } else if (code == 0) {
            r.fail("control " + std::to_string(i + 1) + " has an empty class name");
        } else {
            // The first character was consumed as the class byte, so it is put back before the
            // rest: 42h followed by "utton" gives "Button".
            std::string name = std::string(1, char(code)) + r.sz("a control's class name");
            c.className = canonicalClass(name);
            // USER models the predefined classes only, as the script reader
            // accepts only those.
            if (c.className == name && !predefinedByName(name))
                r.fail("control " + std::to_string(i + 1) + " has the class \"" + name +
                       "\", which is not supported");
        }
        c.text = r.nameOrOrdinal("a control's text");
        // The length byte is read first, then that many bytes are passed over and not kept. A
        // length of 0 skips nothing, and the next control starts here.
        r.skip(r.u8("a control's creation data length"), "a control's creation data");
        d.controls.push_back(c);
    }
    return d;
}

// Handles dialogs and bitmaps and passes over other resource types. The first bad resource throws,
// so the caller gets no partial result.
ResourceScript compiledResources(const std::vector<CompiledResource>& resources) {
    ResourceScript out;
    for (const CompiledResource& res : resources) {
        if (res.type == kRtDialog) {
            // Names are compared without regard to case, so "About" and "ABOUT" collide.
            for (const DialogTemplate& o : out.dialogs)
                if (upper(o.name) == upper(res.name))
                    throw RcError("dialog " + res.name + " is in the module twice");
            out.dialogs.push_back(parseCompiledDialog(res.data, res.name));
        } else if (res.type == kRtBitmap) {
            BitmapResource b;
            b.name = res.name;
            b.data = res.data;
            b.dib = true;
            try {
                // The decoded result is dropped; the call matters only for the RcError it may
                // throw, which is rethrown with the bitmap's name in front.
                decodeMonoDib(b.data);  // refuse a bitmap the GDI model cannot load
            } catch (const RcError& e) {
                throw RcError("bitmap " + res.name + ": " + e.what());
            }
            out.bitmaps.push_back(std::move(b));
        }
    }
    return out;
}

// ------------------------------------------------------ module registry
namespace {

// A function-local static is built on first use, so the registry is ready even if called during
// another file's static initialization.
std::map<HINSTANCE, ResourceScript>& modules() {
    static std::map<HINSTANCE, ResourceScript> m;
    return m;
}

}  // namespace

// Stores a copy, replacing whatever the instance had registered before.
void setModuleResources(HINSTANCE hInstance, const ResourceScript& resources) {
    modules()[hInstance] = resources;
}

void clearModuleResources(HINSTANCE hInstance) { modules().erase(hInstance); }

// The reference points into the registry: registering other instances leaves it valid, but
// clearing this instance leaves it dangling.
const ResourceScript& resourcesFor(HINSTANCE hInstance) {
    // An instance that registered nothing has no resources: its DialogBox
    // and LoadBitmap find no template, as FindResource would not.
    static const ResourceScript none;
    auto it = modules().find(hInstance);
    return it != modules().end() ? it->second : none;
}

}  // namespace win31
