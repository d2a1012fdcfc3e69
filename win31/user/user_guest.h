// USER and GDI for a driver that runs as a binary on the simulated PC: the
// x86 engine's import thunks call these for DialogBox, SetTimer, KillTimer
// and MakeProcInstance / FreeProcInstance; and the resources each module
// registers for its instance (a binary's own, or the host build's script).
//
// The seam's functions (platform/windows.h) are thin wrappers over the same
// entry points, so the host build and the binary go through one USER: the
// same window tree, the same messages in the same order, the same pictures.
// Strings here are host strings; the engine reads the guest's far pointers
// into them before it calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "win31/user/rc.h"

namespace win31 {

// A dialog or timer procedure as USER holds and calls it: the host build's
// function pointer, or a host callable (the engine's: it calls a far pascal
// routine at a guest address).  USER calls either one at the same places,
// with the same arguments.  An empty Procedure is no procedure at all, as a
// null FARPROC is.
class Procedure {
public:
    using Callable = std::function<BOOL(HWND, UINT, WPARAM, LPARAM)>;

    Procedure() {}
    Procedure(DLGPROC pointer) : pointer_(pointer) {}  // NOLINT: a FARPROC is a procedure
    // `farAddress` (selector:offset) is the procedure's identity: two
    // callables for the same address are the same procedure, for
    // FreeProcInstance and for the record.  A null callable is no procedure.
    Procedure(Callable callable, std::uint32_t farAddress);

    explicit operator bool() const { return pointer_ != nullptr || static_cast<bool>(callable_); }
    BOOL operator()(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) const;

    DLGPROC pointer() const { return pointer_; }  // null for a callable
    bool isCallable() const { return static_cast<bool>(callable_); }
    std::uint32_t farAddress() const { return farAddress_; }  // 0 for a pointer
    // Same pointer, or callables for the same far address.
    bool sameAs(const Procedure& other) const;

private:
    DLGPROC pointer_ = nullptr;
    Callable callable_;
    std::uint32_t farAddress_ = 0;
};

// DialogBox, SetTimer and KillTimer as the seam's functions are, with the
// procedure as a Procedure.  dialogBox: -1 when there is no such template
// for `hInstance` (its module's resources, else the resource script) or the
// owner is not a window.
int dialogBox(HINSTANCE hInstance, const std::string& templateName, HWND owner,
              const Procedure& proc);
UINT setTimer(HWND hWnd, UINT id, UINT elapse, const Procedure& proc);
BOOL killTimer(HWND hWnd, UINT id);
// MakeProcInstance gives back the procedure itself and counts the instance
// (win31::liveProcInstances); FreeProcInstance of one that is not live stops
// the run, as for the host build's pointers.
Procedure makeProcInstance(const Procedure& proc, HINSTANCE hInstance);
void freeProcInstance(const Procedure& proc);

// ------------------------------------------------------- module resources
// A resource as a compiled module holds it: integer type (RT_DIALOG 5,
// RT_BITMAP 2, RT_VERSION 16, ...) or a type name, the name ("#12" for an
// integer name, as FindResource spells one), and its bytes.
struct CompiledResource {
    std::uint16_t type = 0;  // 0: named type, see typeName
    std::string typeName;
    std::string name;
    std::vector<std::uint8_t> data;
};
enum : std::uint16_t { kRtBitmap = 2, kRtDialog = 5, kRtVersion = 16 };

// The dialogs (compiled DLGTEMPLATE) and bitmaps (DIBs, no file header) of a
// module, as USER and GDI use them.  Other types are not used by USER and
// are left out.  Throws RcError naming the resource when one is malformed.
ResourceScript compiledResources(const std::vector<CompiledResource>& resources);
// One Windows 3.x dialog template in its compiled form.  Throws RcError
// with the offset when the bytes do not hold one.
DialogTemplate parseCompiledDialog(const std::vector<std::uint8_t>& data, const std::string& name);

// From now on DialogBox and LoadBitmap for `hInstance` use these resources,
// until cleared (the module's unload).  Every module registers its own when
// it loads; an instance that registered none has no resources.  They
// outlive resetUser(): they belong to the module, not to a session.
void setModuleResources(HINSTANCE hInstance, const ResourceScript& resources);
void clearModuleResources(HINSTANCE hInstance);
// The resources DialogBox and LoadBitmap use for `hInstance`.
const ResourceScript& resourcesFor(HINSTANCE hInstance);

}  // namespace win31
