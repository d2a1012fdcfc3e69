// Running and placement of the driver's dialogs, and the bitmap painting the
// setup and about dialogs share.
#include "core/state.h"
#include "platform/windows.h"
#include "ui/ui.h"

// Nothing is put closer than this to the top or left edge of the screen.
#define PLACE_MARGIN 5

// The window goes a little above the middle of the window it is placed
// over: its top lies 5/8 of its height above that window's middle.  All
// values are 16-bit screen coordinates; the outer window's halves use an
// arithmetic shift (it may lie partly off the screen), the window's own
// sizes a logical one.
#define PLACE_RISE_EIGHTHS 5
#define PLACE_EIGHTHS_SHIFT 3

static void CenterOver(HWND hWnd, HWND outerWnd) {
    RECT window;
    RECT outer;
    GetWindowRect(hWnd, &window);
    GetWindowRect(outerWnd, &outer);

    SHORT width = (SHORT)(window.right - window.left);
    SHORT height = (SHORT)(window.bottom - window.top);
    SHORT outerWidth = (SHORT)(outer.right - outer.left);
    SHORT outerHeight = (SHORT)(outer.bottom - outer.top);

    SHORT x = (SHORT)(outer.left + (outerWidth >> 1) - ((WORD)width >> 1));
    WORD rise = (WORD)((WORD)(PLACE_RISE_EIGHTHS * (WORD)height) >> PLACE_EIGHTHS_SHIFT);
    SHORT y = (SHORT)(outer.top + (outerHeight >> 1) - rise);
    if (y < PLACE_MARGIN) y = PLACE_MARGIN;
    if (x < PLACE_MARGIN) x = PLACE_MARGIN;

    MoveWindow(hWnd, x, y, width, height, FALSE);
}

int RunDialog(HINSTANCE hInstance, LPCSTR name, HWND owner, DRVDLGPROC procedure) {
    FARPROC instance = DialogProcInstance(procedure, hInstance);
    int result = DialogBox(hInstance, name, owner, instance);
    FreeProcInstance(instance);
    return result;
}

void CenterOverParent(HWND hWnd) { CenterOver(hWnd, GetParent(hWnd)); }

void CenterOnScreen(HWND hWnd) { CenterOver(hWnd, GetDesktopWindow()); }

void PaintBitmap(HWND hWnd, LPCSTR name, int x, int y) {
    HDC hdc = GetDC(hWnd);
    HBITMAP bitmap = LoadBitmap(gState.hInstance, name);
    if (bitmap != 0) {
        BITMAP info;
        GetObject(bitmap, sizeof(info), &info);
        HDC memory = CreateCompatibleDC(hdc);
        HGDIOBJ previous = SelectObject(memory, bitmap);
        BitBlt(hdc, x, y, info.bmWidth, info.bmHeight, memory, 0, 0, SRCCOPY);
        SelectObject(memory, previous);
        DeleteDC(memory);
        DeleteObject(bitmap);
    }
    ReleaseDC(hWnd, hdc);
}
