// The binary's imports: every KERNEL, USER, GDI and MMSYSTEM call it may
// make, served by the host services (platform/windows.h, platform/farmem.h)
// with its pascal or cdecl arguments read from the guest stack, strings
// read from far memory and buffers written back there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "x86/cpu.h"

namespace x86 {

// Calls of a guest procedure (a dialog or timer procedure of the binary) as
// host USER makes them: far pascal (hwnd, message, wParam, lParam) -> BOOL.
typedef std::function<BOOL(HWND, UINT, WPARAM, LPARAM)> GuestProc;
GuestProc guestProc(Cpu& cpu, DWORD address);

// The far address the binary's import of module.ordinal (or module.name,
// when name is given and ordinal is 0) is fixed up to: a stub of the
// engine.  A procedure the engine does not know gets a stub too, which
// faults naming it when called, not at load.
DWORD importAddress(Cpu& cpu, const std::string& module, std::uint16_t ordinal,
                    const std::string& name);

// KERNEL's constants (__AHINCR, __AHSHIFT, __0040H, __WINFLAGS): true with
// the value for one of them.
bool kernelConstant(Cpu& cpu, const std::string& module, std::uint16_t ordinal,
                    const std::string& name, WORD* value);

// WF_PMODE | WF_ENHANCED | WF_CPU486: what __WINFLAGS says on the simulated PC.
constexpr WORD kWinFlags = 0x0001 | 0x0020 | 0x0008;

}  // namespace x86
