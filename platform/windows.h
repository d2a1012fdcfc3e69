// The Windows 3.1 KERNEL, USER, GDI and MMSYSTEM calls the driver makes,
// with their Windows names and the target's widths.
#pragma once

#include "platform/types.h"

// -------------------------------------------------------------- KERNEL
UINT GetPrivateProfileInt(LPCSTR section, LPCSTR key, int defaultValue, LPCSTR file);
int GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                            int size, LPCSTR file);
// key NULL deletes the section, value NULL deletes the key.  Non-zero when
// the file was written.
BOOL WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file);

// Low word: major version in the low byte, minor in the high byte (3.10 is
// 0x0A03); high word: the DOS version.
DWORD GetVersion(void);
BOOL LocalInit(WORD segment, WORD start, WORD end);
LPSTR lstrcpy(LPSTR dst, LPCSTR src);
LPSTR lstrcat(LPSTR dst, LPCSTR src);

// Dialog, window and timer procedures of the driver.  A timer procedure is
// called as proc(hwnd, WM_TIMER, idTimer, dwTime), which is why one routine
// can serve as both a dialog and a timer procedure.
typedef BOOL (*DLGPROC)(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
typedef DLGPROC FARPROC;
FARPROC MakeProcInstance(FARPROC proc, HINSTANCE hInstance);
void FreeProcInstance(FARPROC proc);

// ---------------------------------------------------------------- USER
LRESULT DefDriverProc(DWORD dwDriverID, HDRVR hDriver, UINT message, LPARAM lParam1,
                      LPARAM lParam2);
int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT style);
// Windows' own formatter: %d %u %x %X %s %c with '-', '0', width and 'l'
// (long) modifiers; 16-bit arguments unless 'l' is given.  Returns the
// length of the result (the terminator not counted).
int wsprintf(LPSTR buffer, LPCSTR format, ...);

int DialogBox(HINSTANCE hInstance, LPCSTR templateName, HWND owner, FARPROC dialogProc);
void EndDialog(HWND hDlg, int result);
HWND GetDlgItem(HWND hDlg, int id);
void SetWindowText(HWND hWnd, LPCSTR text);
BOOL EnableWindow(HWND hWnd, BOOL enable);
void CheckDlgButton(HWND hDlg, int id, UINT check);
BOOL ShowWindow(HWND hWnd, int command);
LRESULT SendDlgItemMessage(HWND hDlg, int id, UINT message, WPARAM wParam, LPARAM lParam);
// The same call for messages whose lParam points to a string of the
// driver's (CB_ADDSTRING); on the target the pointer simply is the lParam.
LRESULT SendDlgItemMessage(HWND hDlg, int id, UINT message, WPARAM wParam, LPCSTR text);
UINT SetTimer(HWND hWnd, UINT id, UINT elapse, FARPROC timerProc);
BOOL KillTimer(HWND hWnd, UINT id);
BOOL PostMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
SHORT GetKeyState(int virtualKey);
HWND GetParent(HWND hWnd);
void GetWindowRect(HWND hWnd, RECT* rect);
HWND GetDesktopWindow(void);
BOOL MoveWindow(HWND hWnd, int x, int y, int width, int height, BOOL repaint);
HDC GetDC(HWND hWnd);
int ReleaseDC(HWND hWnd, HDC hdc);
HBITMAP LoadBitmap(HINSTANCE hInstance, LPCSTR name);

// ----------------------------------------------------------------- GDI
int GetObject(HGDIOBJ object, int size, void* buffer);
HDC CreateCompatibleDC(HDC hdc);
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object);
BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int xSrc, int ySrc,
            DWORD rop);
BOOL DeleteDC(HDC hdc);
BOOL DeleteObject(HGDIOBJ object);

// ------------------------------------------------------------- MMSYSTEM
BOOL DriverCallback(DWORD dwCallback, UINT flags, HANDLE hDevice, UINT message, DWORD dwUser,
                    DWORD dwParam1, DWORD dwParam2);
DWORD timeGetTime(void);
