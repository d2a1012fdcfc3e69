// The USER calls that take a procedure of the binary (DialogBox, SetTimer,
// MakeProcInstance, FreeProcInstance), served by host USER with the
// procedure as a callable that runs it through the engine, and the
// module's resources handed to USER for its instance.
#include <string>

#include "win31/user/user_guest.h"
#include "x86/imports.h"
#include "x86/module_resources.h"
#include "x86/ne_resources.h"

namespace x86 {

GuestProc guestProc(Cpu& cpu, DWORD address) {
    Cpu* c = &cpu;
    return [c, address](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> BOOL {
        DWORD l = static_cast<DWORD>(lParam);
        return static_cast<BOOL>(
            c->callFar(address, {hwnd, message, wParam, HIWORD(l), LOWORD(l)}) & 0xFFFF);
    };
}

namespace {

win31::Procedure procedure(Cpu& cpu, DWORD address) {
    if (!address) return win31::Procedure();
    return win31::Procedure(guestProc(cpu, address), address);
}

// A resource name as the binary passes it: a string, or an integer id in
// the offset of a null selector ("#12").
std::string resourceName(Cpu::Call& c, FARPTR p) {
    if (SELECTOROF(p) == 0) return "#" + std::to_string(OFFSETOF(p));
    return c.cpu().memory().string(p);
}

}  // namespace

// DialogBox(HINSTANCE, LPCSTR template, HWND owner, DLGPROC): pascal.
DWORD serveDialogBox(Cpu::Call& c) {
    HINSTANCE hInstance = c.word(10);
    FARPTR name = c.dword(6);
    HWND owner = c.word(4);
    DWORD proc = c.dword(0);
    return static_cast<WORD>(
        win31::dialogBox(hInstance, resourceName(c, name), owner, procedure(c.cpu(), proc)));
}

// SetTimer(HWND, UINT id, UINT elapse, TIMERPROC): pascal.
DWORD serveSetTimer(Cpu::Call& c) {
    return win31::setTimer(c.word(8), c.word(6), c.word(4), procedure(c.cpu(), c.dword(0)));
}

DWORD serveKillTimer(Cpu::Call& c) {
    return static_cast<WORD>(win31::killTimer(c.word(2), c.word(0)));
}

// MakeProcInstance(FARPROC, HINSTANCE): a library's exported procedure
// loads its own data segment, so the instance is the procedure itself,
// counted as the host build's are.
DWORD serveMakeProcInstance(Cpu::Call& c) {
    DWORD proc = c.dword(2);
    if (!proc) return 0;
    win31::makeProcInstance(procedure(c.cpu(), proc), c.word(0));
    return proc;
}

DWORD serveFreeProcInstance(Cpu::Call& c) {
    DWORD proc = c.dword(0);
    if (proc) win31::freeProcInstance(procedure(c.cpu(), proc));
    return 0;
}

void registerModuleResources(HINSTANCE hInstance, const ne::File& file) {
    win31::setModuleResources(hInstance, win31::compiledResources(x86::compiledResourcesOf(file)));
}

void unregisterModuleResources(HINSTANCE hInstance) { win31::clearModuleResources(hInstance); }

}  // namespace x86
