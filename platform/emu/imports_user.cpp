// The USER calls that take a procedure of the binary: DialogBox and SetTimer.
#include "platform/emu/imports.h"

#include "platform/windows.h"

namespace emu {

DWORD serveDialogBox(Cpu::Call& c) {
    c.cpu().machine().fault("DialogBox with a procedure of the binary: host USER cannot call it yet");
}

DWORD serveSetTimer(Cpu::Call& c) {
    WORD hwnd = c.word(8), id = c.word(6), elapse = c.word(4);
    DWORD proc = c.dword(0);
    if (proc) c.cpu().machine().fault("SetTimer with a procedure of the binary: host USER cannot call it yet");
    return SetTimer(hwnd, id, elapse, nullptr);
}

}  // namespace emu
