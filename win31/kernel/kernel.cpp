// KERNEL services of the simulated Windows: the profile calls, the version,
// the local heap, string copies and procedure instances, and the settings
// and records of win31/kernel/kernel.h.
#include <cstring>
#include <string>

#include "platform/windows.h"
#include "sim/machine.h"
#include "win31/kernel/kernel.h"
#include "win31/kernel/profile.h"
#include "win31/user/user_guest.h"

namespace {

[[noreturn]] void stop(const std::string& message) {
    if (sim::Machine::hasCurrent()) sim::Machine::current().fault(message);
    throw sim::Fault{message};
}

// Copies text into the caller's buffer of `size` bytes the way the profile
// calls do: truncated to size - 1 characters and always terminated.
int copyOut(const std::string& text, LPSTR buffer, int size) {
    std::size_t n = text.size();
    if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

// A list of names, each terminated, the list ended by one more NUL.  When it
// does not fit, what fits is kept, both terminators are put at the end and
// the result is size - 2, as Windows does.
int copyList(const std::vector<std::string>& names, LPSTR buffer, int size) {
    std::string all;
    for (const std::string& n : names) {
        all += n;
        all += '\0';
    }
    if (all.size() + 1 <= static_cast<std::size_t>(size)) {
        std::memcpy(buffer, all.data(), all.size());
        buffer[all.size()] = '\0';
        if (all.empty() && size > 1) buffer[1] = '\0';
        return static_cast<int>(all.size());
    }
    if (size < 2) {
        buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, all.data(), static_cast<std::size_t>(size - 2));
    buffer[size - 2] = '\0';
    buffer[size - 1] = '\0';
    return size - 2;
}

bool readProfile(LPCSTR file, std::string* text) {
    if (!file) return false;
    return win31::profile::readFile(file, text) == win31::profile::FileState::Readable;
}

}  // namespace

// ------------------------------------------------------------ profiles

UINT GetPrivateProfileInt(LPCSTR section, LPCSTR key, int defaultValue, LPCSTR file) {
    std::string text;
    std::string value;
    if (!section || !key || !readProfile(file, &text) ||
        !win31::profile::readValue(text, section, key, &value))
        return static_cast<UINT>(defaultValue);
    return win31::profile::parseInt(value);
}

int GetPrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, int size,
                            LPCSTR file) {
    if (!buffer || size <= 0) return 0;
    std::string text;
    bool readable = readProfile(file, &text);
    if (!section) return copyList(win31::profile::listSections(text), buffer, size);
    if (!key) return copyList(win31::profile::listKeys(text, section), buffer, size);
    std::string value;
    if (readable && win31::profile::readValue(text, section, key, &value))
        return copyOut(value, buffer, size);
    return copyOut(defaultValue ? defaultValue : "", buffer, size);
}

namespace {

BOOL writeProfile(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    if (!section || !file) return FALSE;
    std::string text;
    win31::profile::FileState st = win31::profile::readFile(file, &text);
    if (st == win31::profile::FileState::Unreadable) return FALSE;
    bool deleting = !key || !value;
    if (st == win31::profile::FileState::Missing && deleting) return TRUE;
    std::string before = text;
    bool ok;
    if (!key)
        ok = win31::profile::deleteSection(&text, section);
    else if (!value)
        ok = win31::profile::deleteKey(&text, section, key);
    else
        ok = win31::profile::setValue(&text, section, key, value);
    if (!ok) return FALSE;
    if (st == win31::profile::FileState::Readable && text == before) return TRUE;
    return win31::profile::replaceFile(file, text) ? TRUE : FALSE;
}

}  // namespace

BOOL WritePrivateProfileString(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    BOOL ok = writeProfile(section, key, value, file);
    if (!ok)
        win31::detail::kernelState().profileWriteFailures.push_back(
            {file ? file : "", section ? section : "", key ? key : ""});
    return ok;
}

// -------------------------------------------------------------- others

DWORD GetVersion(void) {
    const win31::detail::KernelState& s = win31::detail::kernelState();
    WORD windows = static_cast<WORD>(s.winMajor | (s.winMinor << 8));
    WORD dos = static_cast<WORD>((s.dosMajor << 8) | s.dosMinor);
    return static_cast<DWORD>(MAKELONG(windows, dos));
}

BOOL LocalInit(WORD segment, WORD start, WORD end) {
    win31::detail::kernelState().localInits.push_back({segment, start, end});
    return TRUE;
}

LPSTR lstrcpy(LPSTR dst, LPCSTR src) {
    if (!dst || !src) stop("KERNEL: lstrcpy with a null pointer");
    std::memmove(dst, src, std::strlen(src) + 1);
    return dst;
}

LPSTR lstrcat(LPSTR dst, LPCSTR src) {
    if (!dst || !src) stop("KERNEL: lstrcat with a null pointer");
    std::memmove(dst + std::strlen(dst), src, std::strlen(src) + 1);
    return dst;
}

// On the target a procedure instance is a thunk that loads the caller's data
// segment; here the procedure itself serves, and the instances are counted
// per procedure so that a missing FreeProcInstance shows.
// A procedure given by the engine is counted by its far address, so the
// binary's MakeProcInstance and FreeProcInstance pair up as the host
// build's do.
namespace {
std::uintptr_t instanceKey(const win31::Procedure& proc) {
    return proc.isCallable() ? std::uintptr_t(proc.farAddress())
                             : reinterpret_cast<std::uintptr_t>(proc.pointer());
}
}  // namespace

win31::Procedure win31::makeProcInstance(const Procedure& proc, HINSTANCE hInstance) {
    if (!proc) return Procedure();
    win31::detail::KernelState& s = win31::detail::kernelState();
    std::uintptr_t key = instanceKey(proc);
    ++s.procInstancesMade;
    for (win31::detail::ProcInstance& p : s.procInstances) {
        if (p.callable == proc.isCallable() && p.key == key) {
            ++p.count;
            return proc;
        }
    }
    s.procInstances.push_back({proc.isCallable(), key, 1});
    return proc;
}

void win31::freeProcInstance(const Procedure& proc) {
    win31::detail::KernelState& s = win31::detail::kernelState();
    std::uintptr_t key = instanceKey(proc);
    for (win31::detail::ProcInstance& p : s.procInstances) {
        if (p.callable == proc.isCallable() && p.key == key && p.count > 0) {
            --p.count;
            return;
        }
    }
    stop("KERNEL: FreeProcInstance of a procedure instance that is not live");
}

FARPROC MakeProcInstance(FARPROC proc, HINSTANCE hInstance) {
    if (!proc) return nullptr;
    return win31::makeProcInstance(win31::Procedure(proc), hInstance).pointer();
}

void FreeProcInstance(FARPROC proc) { win31::freeProcInstance(win31::Procedure(proc)); }

// ------------------------------------------------- settings and records
namespace win31 {

namespace detail {

KernelState& kernelState() {
    static KernelState s;
    return s;
}

void resetKernel() { kernelState() = KernelState(); }

}  // namespace detail

void setWindowsDirectory(const std::string& dir) { detail::kernelState().windowsDirectory = dir; }
const std::string& windowsDirectory() { return detail::kernelState().windowsDirectory; }

void setWindowsVersion(BYTE major, BYTE minor) {
    detail::kernelState().winMajor = major;
    detail::kernelState().winMinor = minor;
}

void setDosVersion(BYTE major, BYTE minor) {
    detail::kernelState().dosMajor = major;
    detail::kernelState().dosMinor = minor;
}

const std::vector<LocalInitCall>& localInitCalls() { return detail::kernelState().localInits; }

const std::vector<ProfileWriteFailure>& profileWriteFailures() {
    return detail::kernelState().profileWriteFailures;
}

int liveProcInstances() {
    int n = 0;
    for (const detail::ProcInstance& p : detail::kernelState().procInstances) n += p.count;
    return n;
}

int procInstancesMade() { return detail::kernelState().procInstancesMade; }

}  // namespace win31
