// State of the simulated USER and GDI, shared by user.cpp, gdi.cpp and
// render.cpp.  Not for tests or tools: they use user_host.h.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "sim/machine.h"
#include "win31/user/user_guest.h"
#include "win31/user/user_host.h"

namespace win31 {
namespace detail {

enum class Font { Dialog, System };

struct Window {
    HWND hwnd = 0;
    HWND parent = 0;  // a control's dialog, a popup's owner
    enum Kind { Desktop, Plain, Dialog, Box, Control } kind = Plain;
    std::string className;
    std::string text;
    int id = 0;  // signed 16-bit control id
    std::uint32_t style = 0;
    RECT rect{};  // screen pixels, frame included
    bool visible = false;
    bool enabled = true;
    int checked = 0;
    std::vector<std::string> items;
    int selection = -1;
    std::vector<HWND> children;
    Font font = Font::Dialog;

    // Dialogs and boxes.
    Procedure proc;  // the host build's pointer or the engine's callable
    std::string templateName;
    bool ended = false;
    int result = 0;
    bool needsPaint = false;
    std::size_t appearance = 0;  // index into appearances
    bool ownerWasEnabled = true;
    UINT boxStyle = 0;

    // What the driver blitted onto the client area since the last erase:
    // 0xFF000000 | rgb where drawn, 0 where not.
    int layerWidth = 0;
    int layerHeight = 0;
    std::vector<std::uint32_t> layer;
    int blits = 0;
};

struct Posted {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

struct Timer {
    HWND hwnd;
    UINT id;
    UINT elapse;
    Procedure proc;  // none: WM_TIMER goes to the window's procedure
    sim::EventId event;
    sim::Time due;
    bool pending;         // WM_TIMER waiting to be dispatched
    std::uint64_t order;  // when it became pending, for dispatch order
};

struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bits;  // one byte per pixel, 0 or 1
    bool stock = false;
    HDC selectedInto = 0;
};

struct DC {
    HWND window = 0;  // window DC; 0 for a memory DC
    bool memory = false;
    HBITMAP bitmap = 0;  // memory DC: the selected bitmap
};

struct UserState {
    std::uint64_t session = 0;        // bumped by reset: stale timer events do nothing
    std::uint64_t machineSerial = 0;  // the machine this session runs on

    std::map<HWND, Window> windows;
    HWND nextHwnd = 0x1000;
    HWND desktop = 0;
    int screenWidth = 640;
    int screenHeight = 480;

    std::deque<OperatorStep> steps;
    bool autoAnswer = false;
    std::uint32_t idleLimitMs = 10 * 60 * 1000;
    std::set<int> keysDown;

    std::vector<Appearance> appearances;
    AppearanceHook hook;
    AppearanceHook closingHook;
    std::vector<HWND> modal;
    std::deque<Posted> posted;

    std::vector<Timer> timers;
    int timerLimit = 16;
    UINT nextTimerId = 1;
    std::uint64_t timerOrder = 0;

    std::map<HDC, DC> dcs;
    HDC nextDc = 0x8000;
    std::map<HBITMAP, Bitmap> bitmaps;
    HBITMAP nextBitmap = 0x9000;
    HBITMAP stockBitmap = 0;
};

UserState& state();
Window* find(HWND hwnd);
Window& window(HWND hwnd);  // faults on a bad handle
RECT clientOf(const Window& w);
// Lays the layer out for the window's client size (cleared).
void eraseLayer(Window& w);

// Text metrics of the fonts the renderer draws with (fallbacks when the
// font files are missing), used to lay message boxes out.
int textWidth(Font font, const std::string& text);
int fontHeight(Font font);
int averageCharWidth(Font font);
bool fontAvailable(Font font);

// GDI state is dropped with USER's on reset.
void resetGdi();

}  // namespace detail
}  // namespace win31
