// The about box, opened from the setup dialog.  The setup dialog is hidden
// while it is open, and the box closes only through its OK button.
#include "core/module.h"
#include "core/state.h"
#include "platform/windows.h"
#include "ui/ui.h"

#define ABOUT_LOGO "HARLENLOGO_BMP"
#define ABOUT_VERSION_FORMAT "Version %X.%02X"
// The same version the devices report in their capabilities.
#define DRIVER_VERSION_MAJOR HIBYTE(KELMID_DRIVER_VERSION)
#define DRIVER_VERSION_MINOR LOBYTE(KELMID_DRIVER_VERSION)
#define ABOUT_TEXT_SIZE 32

BOOL KELMID_CALLBACK AboutDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        CenterOverParent(hDlg);
        ShowWindow(GetParent(hDlg), SW_HIDE);
        char text[ABOUT_TEXT_SIZE];
        wsprintf(text, ABOUT_VERSION_FORMAT, DRIVER_VERSION_MAJOR, DRIVER_VERSION_MINOR);
        SetWindowText(GetDlgItem(hDlg, IDC_ABOUT_VERSION), text);
        return 1;
    }
    case WM_PAINT:
        // The logo fills the left part, which the controls leave free; the
        // default painting of the controls follows.
        PaintBitmap(hDlg, ABOUT_LOGO, 0, 0);
        return 0;
    case WM_COMMAND:
        // Esc (IDCANCEL) and everything else is ignored.
        if (wParam == IDOK) {
            ShowWindow(GetParent(GetParent(hDlg)), SW_SHOW);
            ShowWindow(GetParent(hDlg), SW_SHOW);
            EndDialog(hDlg, 0);
        }
        return 1;
    }
    return 0;
}
