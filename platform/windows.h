// The Windows 3.1 KERNEL, USER, GDI and MMSYSTEM calls the driver makes.
//
// They are declared by the backend's kelmid_sdk.h (platform/types.h): the
// real SDK headers on Win16, the host stand-in on the simulated PC, both
// with their Windows names and the target's widths.  Notes on the calls
// whose use here is not obvious:
//   WritePrivateProfileString: key NULL deletes the section, value NULL the
//     key; non-zero when the file was written.
//   GetVersion: low word major version in the low byte, minor in the high
//     byte (3.10 is 0x0A03); high word the DOS version.
//   wsprintf: Windows' own formatter, 16-bit arguments unless 'l' is given.
//   SendDlgItemMessage with a string of the driver's as lParam
//     (CB_ADDSTRING): on the target the far pointer simply is the lParam.
//   A timer procedure is called as proc(hwnd, WM_TIMER, idTimer, dwTime),
//     which is why one routine serves as both a dialog and a timer
//     procedure.
#pragma once

#include "platform/types.h"

// The procedure instance of one of the driver's own dialog or timer
// procedures (declared with KELMID_CALLBACK).  Taking DRVDLGPROC rather
// than the SDK's untyped FARPROC is what lets the Win16 build refuse a
// procedure that was declared without the macro.
inline FARPROC DialogProcInstance(DRVDLGPROC proc, HINSTANCE hInstance) {
    return MakeProcInstance((FARPROC)proc, hInstance);
}
