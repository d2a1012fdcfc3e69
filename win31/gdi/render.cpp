// Pictures of the simulated screen in the look of Windows 3.1: gray dialog
// faces, 3-D push buttons (the default one with a heavier frame), check
// boxes, drop-down lists, scroll bars, group boxes, read-only edit fields,
// static texts, the dark blue caption bar with its centred white title, and
// whatever the driver blitted onto the client area.
//
// Text uses the bitmap fonts of fonts-wine through FreeType: 8-point MS Sans
// Serif (sserife.fon, the 13-pixel face) for dialogs, the System font
// (vgasys.fon) for captions and message boxes.  KELMID_FONT_DIR overrides
// where they are looked for.  Without the fonts, text is left out and the
// metrics fall back to the fonts' known sizes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "win31/user/user_internal.h"

#if KELMID_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif
#if KELMID_HAVE_PNG
#include <png.h>
#endif

namespace win31 {
namespace detail {

namespace {

constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kWhite = 0xFFFFFF;
// Windows 3.1's "Windows Default" colour scheme: dialogs on the window
// colour (white; the grey 3-D dialog face came later), grey button faces
// and scroll bars, a grey desktop.
constexpr std::uint32_t kFace = 0xC0C0C0;        // button face
constexpr std::uint32_t kDialogFace = 0xFFFFFF;  // a dialog's background: the window colour
constexpr std::uint32_t kShadow = 0x808080;
constexpr std::uint32_t kCaption = 0x000080;
constexpr std::uint32_t kDesktop = 0xA0A0A4;
constexpr std::uint32_t kGrayText = 0x808080;

struct Glyph {
    int width = 0, height = 0, left = 0, top = 0, advance = 0;
    std::vector<std::uint8_t> bits;
};

struct LoadedFont {
    bool ok = false;
    int height = 0;
    int ascent = 0;
    std::map<unsigned char, Glyph> glyphs;
    int fallbackAdvance = 6;
};

std::string fontDir() {
    const char* e = std::getenv("KELMID_FONT_DIR");
    return e && *e ? std::string(e) : std::string("/usr/share/wine/fonts");
}

#if KELMID_HAVE_FREETYPE
// Loads every glyph of the face of `file` whose fixed size is `pixelHeight`.
LoadedFont loadFon(const std::string& file, int pixelHeight) {
    LoadedFont out;
    FT_Library lib;
    if (FT_Init_FreeType(&lib)) return out;
    std::string path = fontDir() + "/" + file;
    for (long index = 0;; ++index) {
        FT_Face face;
        if (FT_New_Face(lib, path.c_str(), index, &face)) break;
        long faces = face->num_faces;
        bool fits = face->num_fixed_sizes > 0 && face->available_sizes[0].height == pixelHeight;
        if (fits && face->num_charmaps > 0) {
            // A .fon face has one charmap that FreeType does not select by itself.
            FT_Set_Charmap(face, face->charmaps[0]);
            FT_Select_Size(face, 0);
            out.ok = true;
            out.height = int(face->size->metrics.height >> 6);
            out.ascent = int(face->size->metrics.ascender >> 6);
            for (int c = 32; c < 256; ++c) {
                if (FT_Load_Char(face, FT_ULong(c), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO)) continue;
                FT_GlyphSlot g = face->glyph;
                Glyph gl;
                gl.width = int(g->bitmap.width);
                gl.height = int(g->bitmap.rows);
                gl.left = g->bitmap_left;
                gl.top = g->bitmap_top;
                gl.advance = int(g->advance.x >> 6);
                gl.bits.assign(std::size_t(gl.width) * gl.height, 0);
                for (int y = 0; y < gl.height; ++y)
                    for (int x = 0; x < gl.width; ++x) {
                        const unsigned char* row = g->bitmap.buffer + y * g->bitmap.pitch;
                        bool on = g->bitmap.pixel_mode == FT_PIXEL_MODE_MONO
                                      ? ((row[x >> 3] >> (7 - (x & 7))) & 1)
                                      : row[x] > 127;
                        gl.bits[std::size_t(y) * gl.width + x] = on ? 1 : 0;
                    }
                out.glyphs[static_cast<unsigned char>(c)] = std::move(gl);
            }
        }
        FT_Done_Face(face);
        if (out.ok || index + 1 >= faces) break;
    }
    FT_Done_FreeType(lib);
    return out;
}
#else
LoadedFont loadFon(const std::string&, int) { return LoadedFont(); }
#endif

const LoadedFont& loaded(Font f) {
    static const LoadedFont dialog = [] {
        LoadedFont l = loadFon("sserife.fon", 13);
        if (!l.ok) {
            l.height = 13;
            l.ascent = 11;
            l.fallbackAdvance = 6;
        }
        return l;
    }();
    static const LoadedFont system = [] {
        LoadedFont l = loadFon("vgasys.fon", 16);
        if (!l.ok) {
            l.height = 16;
            l.ascent = 13;
            l.fallbackAdvance = 8;
        }
        return l;
    }();
    return f == Font::Dialog ? dialog : system;
}

int advanceOf(const LoadedFont& lf, unsigned char c) {
    if (!lf.ok) return lf.fallbackAdvance;
    auto it = lf.glyphs.find(c);
    if (it == lf.glyphs.end()) it = lf.glyphs.find('?');
    return it == lf.glyphs.end() ? lf.fallbackAdvance : it->second.advance;
}

// Texts of buttons and static controls mark a mnemonic with '&'.
std::string stripPrefix(const std::string& s, int* underline) {
    std::string out;
    if (underline) *underline = -1;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&' && i + 1 < s.size()) {
            ++i;
            if (s[i] != '&' && underline) *underline = int(out.size());
        }
        out += s[i];
    }
    return out;
}

}  // namespace

int textWidth(Font font, const std::string& text) {
    const LoadedFont& lf = loaded(font);
    int w = 0;
    for (char c : stripPrefix(text, nullptr)) w += advanceOf(lf, static_cast<unsigned char>(c));
    return w;
}
int fontHeight(Font font) { return loaded(font).height; }
int averageCharWidth(Font font) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    return (textWidth(font, kLetters) + 26) / 52;
}
bool fontAvailable(Font font) { return loaded(font).ok; }

namespace {

struct Canvas {
    Image img;
    RECT clip{};  // drawing is limited to this, in canvas pixels

    Canvas(int w, int h, std::uint32_t fill) {
        img.width = w;
        img.height = h;
        img.pixels.assign(std::size_t(w) * h, fill);
        clip = RECT{0, 0, SHORT(w), SHORT(h)};
    }
    void px(int x, int y, std::uint32_t c) {
        if (x < clip.left || y < clip.top || x >= clip.right || y >= clip.bottom) return;
        if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
        img.pixels[std::size_t(y) * img.width + x] = c;
    }
    void fill(int l, int t, int r, int b, std::uint32_t c) {
        for (int y = t; y < b; ++y)
            for (int x = l; x < r; ++x) px(x, y, c);
    }
    void hline(int l, int r, int y, std::uint32_t c) { fill(l, y, r, y + 1, c); }
    void vline(int x, int t, int b, std::uint32_t c) { fill(x, t, x + 1, b, c); }
    void frame(int l, int t, int r, int b, std::uint32_t c) {
        hline(l, r, t, c);
        hline(l, r, b - 1, c);
        vline(l, t, b, c);
        vline(r - 1, t, b, c);
    }
    // One line of text with its top at y.
    void text(Font font, int x, int y, const std::string& s, std::uint32_t color) {
        const LoadedFont& lf = loaded(font);
        int underline = -1;
        std::string t = stripPrefix(s, &underline);
        int pen = x;
        for (std::size_t i = 0; i < t.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(t[i]);
            int adv = advanceOf(lf, c);
            if (lf.ok) {
                auto it = lf.glyphs.find(c);
                if (it != lf.glyphs.end()) {
                    const Glyph& g = it->second;
                    int gx = pen + g.left, gy = y + lf.ascent - g.top;
                    for (int j = 0; j < g.height; ++j)
                        for (int k = 0; k < g.width; ++k)
                            if (g.bits[std::size_t(j) * g.width + k]) px(gx + k, gy + j, color);
                }
            }
            if (int(i) == underline) hline(pen, pen + adv, y + lf.ascent + 1, color);
            pen += adv;
        }
    }
};

// Breaks text into lines at '\n' and, when `wrap`, between words to fit `width`.
std::vector<std::string> layoutLines(Font font, const std::string& text, int width, bool wrap) {
    std::vector<std::string> out;
    std::string para;
    auto flush = [&](const std::string& p) {
        if (!wrap) {
            out.push_back(p);
            return;
        }
        std::string line;
        std::size_t i = 0;
        if (p.empty()) {
            out.push_back("");
            return;
        }
        while (i < p.size()) {
            std::size_t j = p.find(' ', i);
            std::string word = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
            std::string candidate = line.empty() ? word : line + " " + word;
            if (!line.empty() && textWidth(font, candidate) > width) {
                out.push_back(line);
                line = word;
            } else {
                line = candidate;
            }
            if (j == std::string::npos) break;
            i = j + 1;
            // Leading spaces of the text are kept, as Windows keeps them.
            while (line.empty() && i < p.size() && p[i] == ' ') {
                line += ' ';
                ++i;
            }
        }
        out.push_back(line);
    };
    for (char c : text) {
        if (c == '\n') {
            flush(para);
            para.clear();
        } else if (c != '\r') {
            para += c;
        }
    }
    flush(para);
    return out;
}

void drawTextBox(Canvas& cv, Font font, const RECT& r, const std::string& text, int align,
                 bool wrap, bool vcenter, std::uint32_t color) {
    RECT saved = cv.clip;
    cv.clip = RECT{SHORT(std::max<int>(saved.left, r.left)), SHORT(std::max<int>(saved.top, r.top)),
                   SHORT(std::min<int>(saved.right, r.right)),
                   SHORT(std::min<int>(saved.bottom, r.bottom))};
    int width = r.right - r.left;
    std::vector<std::string> lines = layoutLines(font, text, width, wrap);
    int lh = fontHeight(font);
    int y = r.top;
    if (vcenter) y = r.top + ((r.bottom - r.top) - int(lines.size()) * lh) / 2;
    for (const std::string& l : lines) {
        int w = textWidth(font, l);
        int x = align == 1 ? r.left + (width - w) / 2 : align == 2 ? r.right - w : r.left;
        cv.text(font, x, y, l, color);
        y += lh;
    }
    cv.clip = saved;
}

// A raised 3-D face: white top-left, gray bottom-right.
void bevel(Canvas& cv, int l, int t, int r, int b, int depth) {
    for (int i = 0; i < depth; ++i) {
        cv.hline(l + i, r - i, t + i, kWhite);
        cv.vline(l + i, t + i, b - i, kWhite);
        cv.hline(l + i, r - i, b - 1 - i, kShadow);
        cv.vline(r - 1 - i, t + i, b - i, kShadow);
    }
}

void arrow(Canvas& cv, int cx, int cy, bool up, int size, std::uint32_t color) {
    for (int i = 0; i < size; ++i) {
        int y = up ? cy - size / 2 + i : cy + size / 2 - i;
        cv.hline(cx - i, cx + i + 1, y, color);
    }
}

void drawButton(Canvas& cv, const Window& c, RECT r) {
    int l = r.left, t = r.top, rr = r.right, b = r.bottom;
    bool def = (c.style & 0x0F) == BS_DEFPUSHBUTTON;
    cv.fill(l, t, rr, b, kFace);
    cv.frame(l, t, rr, b, kBlack);
    int inset = 1;
    if (def) {
        cv.frame(l + 1, t + 1, rr - 1, b - 1, kBlack);
        inset = 2;
    }
    // Rounded corners: the frame's corner pixels stay the dialog face.
    cv.px(l, t, kDialogFace);
    cv.px(rr - 1, t, kDialogFace);
    cv.px(l, b - 1, kDialogFace);
    cv.px(rr - 1, b - 1, kDialogFace);
    bevel(cv, l + inset, t + inset, rr - inset, b - inset, 2);
    RECT tr{SHORT(l + inset + 2), SHORT(t + inset), SHORT(rr - inset - 2), SHORT(b - inset)};
    drawTextBox(cv, c.font, tr, c.text, 1, false, true, c.enabled ? kBlack : kGrayText);
}

void drawCheckBox(Canvas& cv, const Window& c, RECT r) {
    const int box = 12;
    int top = r.top + ((r.bottom - r.top) - box) / 2;
    cv.fill(r.left, top, r.left + box, top + box, kWhite);
    cv.frame(r.left, top, r.left + box, top + box, kBlack);
    if (c.checked) {
        for (int i = 1; i < box - 1; ++i) {
            cv.px(r.left + i, top + i, kBlack);
            cv.px(r.left + box - 1 - i, top + i, kBlack);
        }
    }
    RECT tr{SHORT(r.left + box + 4), r.top, r.right, r.bottom};
    drawTextBox(cv, c.font, tr, c.text, 0, false, true, c.enabled ? kBlack : kGrayText);
}

void drawGroupBox(Canvas& cv, const Window& c, RECT r) {
    int mid = r.top + fontHeight(c.font) / 2;
    if (c.text.empty()) mid = r.top;
    cv.frame(r.left, mid, r.right, r.bottom, kBlack);
    if (!c.text.empty()) {
        int w = textWidth(c.font, c.text);
        cv.fill(r.left + 6, r.top, r.left + 10 + w, r.top + fontHeight(c.font), kDialogFace);
        cv.text(c.font, r.left + 8, r.top, c.text, c.enabled ? kBlack : kGrayText);
    }
}

void drawEdit(Canvas& cv, const Window& c, RECT r) {
    cv.fill(r.left, r.top, r.right, r.bottom, kWhite);
    if (c.style & WS_BORDER) cv.frame(r.left, r.top, r.right, r.bottom, kBlack);
    RECT tr{SHORT(r.left + 2), SHORT(r.top + 1), SHORT(r.right - 2), SHORT(r.bottom - 1)};
    int align = (c.style & 3) == 1 ? 1 : (c.style & 3) == 2 ? 2 : 0;
    drawTextBox(cv, c.font, tr, c.text, align, false, true, c.enabled ? kBlack : kGrayText);
}

void drawScrollBar(Canvas& cv, const Window& c, RECT r) {
    int l = r.left, t = r.top, rr = r.right, b = r.bottom;
    int w = rr - l;
    cv.fill(l, t, rr, b, kFace);
    cv.frame(l, t, rr, b, kBlack);
    int a = std::min(w, (b - t) / 2);
    std::uint32_t ink = c.enabled ? kBlack : kShadow;
    for (int k = 0; k < 2; ++k) {
        int bt = k == 0 ? t : b - a;
        cv.fill(l, bt, rr, bt + a, kFace);
        cv.frame(l, bt, rr, bt + a, kBlack);
        bevel(cv, l + 1, bt + 1, rr - 1, bt + a - 1, 1);
        arrow(cv, l + w / 2, bt + a / 2, k == 0, std::max(2, (w - 4) / 3), ink);
    }
    // The track between the arrows, with the thumb at the top end.
    if (b - t > 2 * a) cv.fill(l + 1, t + a, rr - 1, b - a, kFace);
}

void drawCombo(Canvas& cv, const Window& c, RECT r) {
    int l = r.left, t = r.top, rr = r.right, b = r.bottom;
    int bw = std::min(rr - l, b - t);
    cv.fill(l, t, rr, b, kWhite);
    cv.frame(l, t, rr, b, kBlack);
    int bl = rr - bw;
    cv.fill(bl, t, rr, b, kFace);
    cv.frame(bl, t, rr, b, kBlack);
    bevel(cv, bl + 1, t + 1, rr - 1, b - 1, 2);
    std::uint32_t ink = c.enabled ? kBlack : kShadow;
    int cx = bl + bw / 2, cy = t + (b - t) / 2 - 1;
    arrow(cv, cx, cy, false, 4, ink);
    cv.hline(cx - 3, cx + 4, cy + 4, ink);
    if (c.selection >= 0 && c.selection < int(c.items.size())) {
        RECT tr{SHORT(l + 3), SHORT(t + 1), SHORT(bl - 1), SHORT(b - 1)};
        drawTextBox(cv, c.font, tr, c.items[std::size_t(c.selection)], 0, false, true,
                    c.enabled ? kBlack : kGrayText);
    }
}

void drawIcon(Canvas& cv, const Window& c, RECT r) {
    int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2, rad = (r.right - r.left) / 2 - 1;
    if (c.text == "hand") {
        // Windows 3.1's stop sign: a red octagon, outlined, lettered STOP.
        auto inside = [&](int x, int y, int a) {
            return std::abs(x) <= a && std::abs(y) <= a &&
                   (std::abs(x) + std::abs(y)) * 1000 <= a * 1414;
        };
        for (int y = -rad; y <= rad; ++y)
            for (int x = -rad; x <= rad; ++x)
                if (inside(x, y, rad))
                    cv.px(cx + x, cy + y, inside(x, y, rad - 1) ? 0xFF0000 : kBlack);
        const std::string word = "STOP";
        int w = textWidth(Font::Dialog, word);
        cv.text(Font::Dialog, cx - w / 2, cy - fontHeight(Font::Dialog) / 2, word, kWhite);
        return;
    }
    std::uint32_t fillc = c.text == "exclamation" ? 0xFFFF00 : kWhite;
    for (int y = -rad; y <= rad; ++y)
        for (int x = -rad; x <= rad; ++x) {
            int d = x * x + y * y;
            if (d <= rad * rad) cv.px(cx + x, cy + y, d >= (rad - 1) * (rad - 1) ? kBlack : fillc);
        }
    std::string mark = c.text == "question" ? "?" : c.text == "exclamation" ? "!" : "i";
    std::uint32_t ink = c.text == "asterisk" ? 0x0000FF : kBlack;
    int w = textWidth(Font::System, mark);
    cv.text(Font::System, cx - w / 2, cy - fontHeight(Font::System) / 2, mark, ink);
}

void drawStatic(Canvas& cv, const Window& c, RECT r) {
    UINT type = c.style & 0x0F;
    if (type == 3) {
        drawIcon(cv, c, r);
        return;
    }
    int align = type == SS_CENTER ? 1 : type == SS_RIGHT ? 2 : 0;
    bool wrap = type != SS_LEFTNOWORDWRAP;
    drawTextBox(cv, c.font, r, c.text, align, wrap, false, c.enabled ? kBlack : kGrayText);
}

RECT shift(RECT r, int dx, int dy) {
    return RECT{SHORT(r.left + dx), SHORT(r.top + dy), SHORT(r.right + dx), SHORT(r.bottom + dy)};
}

void drawControl(Canvas& cv, const Window& c, int dx, int dy) {
    if (!c.visible) return;
    RECT r = shift(c.rect, dx, dy);
    if (c.className == "Button") {
        UINT type = c.style & 0x0F;
        if (type == BS_GROUPBOX)
            drawGroupBox(cv, c, r);
        else if (type == BS_AUTOCHECKBOX || type == 2 || type == 5 || type == 6)
            drawCheckBox(cv, c, r);
        else
            drawButton(cv, c, r);
    } else if (c.className == "Static") {
        drawStatic(cv, c, r);
    } else if (c.className == "Edit") {
        drawEdit(cv, c, r);
    } else if (c.className == "ScrollBar") {
        drawScrollBar(cv, c, r);
    } else if (c.className == "ComboBox") {
        drawCombo(cv, c, r);
    }
}

// Draws window `w` with its screen position moved by dx, dy.
void drawWindow(Canvas& cv, const Window& w, int dx, int dy) {
    RECT r = shift(w.rect, dx, dy);
    if (w.kind == Window::Plain) {
        cv.fill(r.left, r.top, r.right, r.bottom, kWhite);
        cv.frame(r.left, r.top, r.right, r.bottom, kBlack);
        return;
    }
    if (w.kind != Window::Dialog && w.kind != Window::Box) return;
    RECT c = shift(clientOf(w), dx, dy);
    bool caption = (w.style & WS_CAPTION) == WS_CAPTION;
    if (w.style & DS_MODALFRAME) {
        // The modal frame: a black outline around a band in the caption colour.
        cv.fill(r.left, r.top, r.right, r.bottom, kCaption);
        cv.frame(r.left, r.top, r.right, r.bottom, kBlack);
        cv.frame(c.left - 1, (caption ? c.top - kCaptionHeight : c.top) - 1, c.right + 1,
                 c.bottom + 1, kBlack);
    } else if (w.style & WS_BORDER) {
        cv.frame(r.left, r.top, r.right, r.bottom, kBlack);
    }
    if (caption) {
        int ct = c.top - kCaptionHeight;
        cv.fill(c.left, ct, c.right, c.top - 1, kCaption);
        cv.hline(c.left, c.right, c.top - 1, kBlack);
        RECT tr{c.left, SHORT(ct), c.right, SHORT(c.top - 1)};
        drawTextBox(cv, Font::System, tr, w.text, 1, false, true, kWhite);
    }
    cv.fill(c.left, c.top, c.right, c.bottom, kDialogFace);
    RECT saved = cv.clip;
    cv.clip = c;
    // What the driver blitted, under the controls: they paint after it.
    if (!w.layer.empty())
        for (int y = 0; y < w.layerHeight; ++y)
            for (int x = 0; x < w.layerWidth; ++x) {
                std::uint32_t p = w.layer[std::size_t(y) * w.layerWidth + x];
                if (p & 0xFF000000u) cv.px(c.left + x, c.top + y, p & 0xFFFFFF);
            }
    for (HWND h : w.children)
        if (const Window* k = find(h)) drawControl(cv, *k, dx, dy);
    cv.clip = saved;
}

}  // namespace
}  // namespace detail

using namespace detail;

Image renderWindow(HWND hwnd) {
    Window& w = window(hwnd);
    int width = std::max(1, w.rect.right - w.rect.left),
        height = std::max(1, w.rect.bottom - w.rect.top);
    Canvas cv(width, height, kFace);
    drawWindow(cv, w, -w.rect.left, -w.rect.top);
    return cv.img;
}

Image renderScreen() {
    UserState& s = state();
    Canvas cv(s.screenWidth, s.screenHeight, kDesktop);
    // Plain windows first, then the modal stack outermost first.
    for (auto& kv : s.windows)
        if (kv.second.kind == Window::Plain && kv.second.visible) drawWindow(cv, kv.second, 0, 0);
    for (HWND h : s.modal)
        if (const Window* w = find(h))
            if (w->visible) drawWindow(cv, *w, 0, 0);
    return cv.img;
}

bool writePng(const Image& image, const std::string& path, std::string* error) {
#if KELMID_HAVE_PNG
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (error) *error = "cannot open " + path + " for writing";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
        std::fclose(f);
        std::remove(path.c_str());
        if (error) *error = "libpng failed writing " + path;
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(std::size_t(image.width) * 3);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            std::uint32_t p = image.at(x, y);
            row[std::size_t(x) * 3] = png_byte(p >> 16);
            row[std::size_t(x) * 3 + 1] = png_byte(p >> 8);
            row[std::size_t(x) * 3 + 2] = png_byte(p);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (std::fclose(f) != 0) {
        if (error) *error = "cannot finish writing " + path;
        return false;
    }
    return true;
#else
    if (error) *error = "built without libpng";
    return false;
#endif
}

bool renderWindowToPng(HWND hwnd, const std::string& path, std::string* error) {
    if (!isWindow(hwnd)) {
        if (error) *error = "no such window";
        return false;
    }
    return writePng(renderWindow(hwnd), path, error);
}

}  // namespace win31
