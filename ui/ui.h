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
