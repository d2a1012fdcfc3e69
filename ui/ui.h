// The configuration dialogs and dialog placement.
#pragma once

#include "platform/types.h"
#include "platform/windows.h"

struct AdvancedWork {
    WORD portBase;
    WORD speedLimit;
    WORD persistence;
    WORD custom;
    WORD irq;
};
extern AdvancedWork advancedWork;
extern const char* const ModelNames[4];
extern BYTE comboPorts[8];
extern WORD comboSelection;

int RunSetupDialog(HWND hwndParent, HINSTANCE hInstance);
BOOL ConfigDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
BOOL AdvancedDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
void ShowPortSettings(HWND hDlg, WORD irq, WORD portBase, WORD custom);
BOOL AboutDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
void CenterOverParent(HWND hWnd);
void CenterOnScreen(HWND hWnd);

// Reset of the dialogs' static state to its load value (test fixtures).
void ResetDialogsForLoad(void);

// Draws the bitmap resource `name` of the module into hWnd's client area at
// x, y at its own size, and frees everything it took.  For WM_PAINT.
void PaintBitmap(HWND hWnd, LPCSTR name, int x, int y);

// Control ids of the driver's dialogs, as the resource script has them.
#define IDC_STATUS_TEXT 151
#define IDC_STATUS_LEFT 100
#define IDC_STATUS_MIDDLE 101
#define IDC_STATUS_RIGHT 102

#define IDC_CONFIG_PORT 108
#define IDC_CONFIG_WARNINGS 104
#define IDC_CONFIG_ADVANCED 100
#define IDC_CONFIG_ABOUT 101
#define IDC_CONFIG_STATUS 151

#define IDC_ADV_CUSTOM 104
#define IDC_ADV_BASE 151
#define IDC_ADV_IRQ 152
#define IDC_ADV_PERSIST 153
#define IDC_ADV_RATE 154
#define IDC_ADV_LIMIT 155
#define IDC_ADV_BASE_SCROLL 191
#define IDC_ADV_IRQ_SCROLL 192
#define IDC_ADV_PERSIST_SCROLL 193
#define IDC_ADV_LIMIT_SCROLL 194
#define IDC_ADV_RECOMMENDED 100

#define IDC_ABOUT_TITLE 151
#define IDC_ABOUT_LEGAL 114
#define IDC_ABOUT_VERSION 152
