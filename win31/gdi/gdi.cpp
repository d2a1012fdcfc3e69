// The simulated GDI: window and memory device contexts, monochrome bitmaps
// loaded from the driver's resources, and SRCCOPY blits onto a window's
// client area.  Every object is counted while it lives, so a dialog that
// forgets to release a DC or delete a bitmap shows up in a test.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "win31/user/rc.h"
#include "win31/user/user_internal.h"

namespace win31 {
namespace detail {

void resetGdi() {
    UserState& s = state();
    s.dcs.clear();
    s.bitmaps.clear();
    s.nextDc = 0x8000;
    s.nextBitmap = 0x9000;
    // The 1 x 1 monochrome bitmap every memory DC starts with.
    Bitmap stock;
    stock.width = 1;
    stock.height = 1;
    stock.bits.assign(1, 1);
    stock.stock = true;
    s.stockBitmap = s.nextBitmap++;
    s.bitmaps[s.stockBitmap] = stock;
}

}  // namespace detail

using namespace detail;

GdiCounts gdiLiveObjects() {
    GdiCounts c;
    UserState& s = state();
    for (const auto& kv : s.dcs) {
        if (kv.second.memory)
            ++c.memoryDCs;
        else
            ++c.windowDCs;
    }
    for (const auto& kv : s.bitmaps)
        if (!kv.second.stock) ++c.bitmaps;
    return c;
}

int blitsToWindow(HWND hwnd) {
    Window* w = find(hwnd);
    return w ? w->blits : 0;
}

}  // namespace win31

using namespace win31;
using namespace win31::detail;

namespace {

[[noreturn]] void gdiFail(const std::string& message) {
    if (sim::Machine::hasCurrent()) sim::Machine::current().fault(message);
    throw sim::Fault{message};
}

DC* findDc(HDC hdc) {
    auto& dcs = state().dcs;
    auto it = dcs.find(hdc);
    return it == dcs.end() ? nullptr : &it->second;
}

Bitmap* findBitmap(HBITMAP h) {
    auto& b = state().bitmaps;
    auto it = b.find(h);
    return it == b.end() ? nullptr : &it->second;
}

HDC newDc(const DC& dc) {
    UserState& s = state();
    if (s.nextDc > 0x8FFF) gdiFail("GDI: out of device contexts");
    HDC h = s.nextDc++;
    s.dcs[h] = dc;
    return h;
}

}  // namespace

HDC GetDC(HWND hWnd) {
    if (hWnd && !find(hWnd)) return 0;
    DC dc;
    dc.window = hWnd ? hWnd : state().desktop;
    return newDc(dc);
}

int ReleaseDC(HWND hWnd, HDC hdc) {
    DC* dc = findDc(hdc);
    if (!dc || dc->memory) return 0;
    HWND want = hWnd ? hWnd : state().desktop;
    if (dc->window != want && dc->window != 0) return 0;
    state().dcs.erase(hdc);
    return 1;
}

HBITMAP LoadBitmap(HINSTANCE hInstance, LPCSTR name) {
    if (!name) return 0;
    const BitmapResource* r = resourcesFor(hInstance).findBitmap(name);
    if (!r) return 0;
    MonoBitmap m = decodeMonoBitmap(*r);
    UserState& s = state();
    if (s.nextBitmap > 0x9FFF) gdiFail("GDI: out of bitmap handles");
    Bitmap b;
    b.width = m.width;
    b.height = m.height;
    b.bits = std::move(m.bits);
    HBITMAP h = s.nextBitmap++;
    s.bitmaps[h] = std::move(b);
    return h;
}

int GetObject(HGDIOBJ object, int size, void* buffer) {
    Bitmap* b = findBitmap(object);
    if (!b || size < 0) return 0;
    BITMAP bm{};
    bm.bmType = 0;
    bm.bmWidth = SHORT(b->width);
    bm.bmHeight = SHORT(b->height);
    bm.bmWidthBytes = SHORT(((b->width + 15) / 16) * 2);  // rows are word-aligned
    bm.bmPlanes = 1;
    bm.bmBitsPixel = 1;
    bm.bmBits = 0;
    int n = std::min<int>(size, int(sizeof bm));
    if (buffer && n > 0) std::memcpy(buffer, &bm, std::size_t(n));
    return n;
}

HDC CreateCompatibleDC(HDC hdc) {
    if (hdc && !findDc(hdc)) return 0;
    DC dc;
    dc.memory = true;
    dc.bitmap = state().stockBitmap;
    return newDc(dc);
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
    DC* dc = findDc(hdc);
    Bitmap* b = findBitmap(object);
    if (!dc || !b) return 0;
    if (!dc->memory) gdiFail("GDI: selecting a bitmap into a window DC");
    if (b->selectedInto && b->selectedInto != hdc) return 0;  // one DC at a time
    HBITMAP old = dc->bitmap;
    if (Bitmap* ob = findBitmap(old)) ob->selectedInto = 0;
    dc->bitmap = object;
    if (!b->stock) b->selectedInto = hdc;
    return old;
}

BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int xSrc, int ySrc, DWORD rop) {
    if (rop != DWORD(SRCCOPY)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "BitBlt: raster operation 0x%08X is not modelled",
                      unsigned(rop));
        gdiFail(buf);
    }
    DC* d = findDc(dst);
    DC* s = findDc(src);
    if (!d || !s) return FALSE;
    if (!s->memory) gdiFail("BitBlt: copying from a window DC is not modelled");
    Bitmap* from = findBitmap(s->bitmap);
    if (!from) return FALSE;
    auto srcBit = [&](int sx, int sy, int& bit) {
        if (sx < 0 || sy < 0 || sx >= from->width || sy >= from->height) return false;
        bit = from->bits[std::size_t(sy) * from->width + sx];
        return true;
    };
    if (d->memory) {
        Bitmap* to = findBitmap(d->bitmap);
        if (!to) return FALSE;
        for (int j = 0; j < height; ++j)
            for (int i = 0; i < width; ++i) {
                int bit, tx = x + i, ty = y + j;
                if (tx < 0 || ty < 0 || tx >= to->width || ty >= to->height) continue;
                if (srcBit(xSrc + i, ySrc + j, bit))
                    to->bits[std::size_t(ty) * to->width + tx] = std::uint8_t(bit);
            }
        return TRUE;
    }
    Window* w = find(d->window);
    if (!w) return FALSE;  // the window went away; the DC itself is still counted
    if (w->kind == Window::Desktop) return TRUE;  // nothing keeps the screen's pixels
    if (w->layer.empty()) eraseLayer(*w);
    // A monochrome source lands on a colour DC as text colour (black) for 0
    // and background colour (white) for 1.  A window DC clips to the client area.
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i) {
            int bit, tx = x + i, ty = y + j;
            if (tx < 0 || ty < 0 || tx >= w->layerWidth || ty >= w->layerHeight) continue;
            if (srcBit(xSrc + i, ySrc + j, bit))
                w->layer[std::size_t(ty) * w->layerWidth + tx] =
                    0xFF000000u | (bit ? 0xFFFFFFu : 0);
        }
    ++w->blits;
    return TRUE;
}

BOOL DeleteDC(HDC hdc) {
    DC* dc = findDc(hdc);
    if (!dc || !dc->memory) return FALSE;
    if (Bitmap* b = findBitmap(dc->bitmap)) b->selectedInto = 0;
    state().dcs.erase(hdc);
    return TRUE;
}

BOOL DeleteObject(HGDIOBJ object) {
    Bitmap* b = findBitmap(object);
    if (!b) return FALSE;
    if (b->stock) return TRUE;  // stock objects are never deleted
    // Windows refuses to delete a bitmap still selected into a DC, and the
    // bitmap stays alive: exactly the leak the counters are there to show.
    if (b->selectedInto) return FALSE;
    state().bitmaps.erase(object);
    return TRUE;
}
