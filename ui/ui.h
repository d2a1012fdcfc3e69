// The configuration dialogs and dialog placement.
#pragma once

#include "platform/types.h"
#include "platform/windows.h"
#include "ui/DIALOG.H"

struct AdvancedWork {
    WORD portBase;
    WORD speedLimit;
    WORD persistence;
    WORD custom;
    WORD irq;
};
extern AdvancedWork advancedWork;
// By model index: 0 (none identified) and the three models.
#define MODEL_COUNT 4
extern const char* const ModelNames[MODEL_COUNT];
extern BYTE comboPorts[8];
extern WORD comboSelection;

int RunSetupDialog(HWND hwndParent, HINSTANCE hInstance);
BOOL KELMID_CALLBACK ConfigDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
BOOL KELMID_CALLBACK AdvancedDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
void ShowPortSettings(HWND hDlg, WORD irq, WORD portBase, WORD custom);
BOOL KELMID_CALLBACK AboutDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
void CenterOverParent(HWND hWnd);
void CenterOnScreen(HWND hWnd);

// Runs the module's dialog template `name` modally under `owner` (0: none),
// with `procedure` called through a procedure instance that lives exactly
// as long as the dialog; gives the dialog's result.
int RunDialog(HINSTANCE hInstance, LPCSTR name, HWND owner, DRVDLGPROC procedure);

// Draws the bitmap resource `name` of the module into hWnd's client area at
// x, y at its own size, and frees everything it took.  For WM_PAINT.
void PaintBitmap(HWND hWnd, LPCSTR name, int x, int y);
