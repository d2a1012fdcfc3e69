// The simulated Windows around the driver: the settings a test or kelmidsim
// chooses (Windows directory, version, the start of timeGetTime) and what the
// KERNEL, USER and MMSYSTEM services of platform/windows.h leave behind for
// tests to look at (procedure instances, DefDriverProc calls, callbacks,
// application windows and task queues).
//
// One simulated Windows exists per process; resetWindows() puts it back to
// its boot state.  The Windows directory is deliberately not defaulted: a
// profile call before setWindowsDirectory() stops the run (sim::Fault)
// rather than reading or writing INI files in whatever directory the
// process happens to run in.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace win31 {

// ------------------------------------------------------------- settings
// Everything back to boot state: version 3.10 on DOS 5.00, timeGetTime
// starting at 0, no Windows directory, no procedure instances, no recorded
// calls, no callbacks, no application windows or tasks, no write hook.
void resetWindows();

// The directory that holds SYSTEM.INI and the other profile files.
void setWindowsDirectory(const std::string& dir);
const std::string& windowsDirectory();

// GetVersion: low word = Windows major | minor << 8 (3.10 -> 0x0A03),
// high word = DOS major << 8 | minor (5.00 -> 0x0500).
void setWindowsVersion(BYTE major, BYTE minor);
void setDosVersion(BYTE major, BYTE minor);

// timeGetTime() = start + virtual milliseconds since the machine started,
// modulo 2^32; set the start close to 0xFFFFFFFF to run a test across the
// wrap.
void setTimeStart(DWORD startMs);
DWORD timeStart();

// ------------------------------------------------------ KERNEL records
struct LocalInitCall {
    WORD segment;
    WORD start;
    WORD end;
};
const std::vector<LocalInitCall>& localInitCalls();

// Every WritePrivateProfileString call that failed (answered FALSE), in
// order.  The driver ignores the result of most of its writes; this is how
// a caller learns that settings were not saved.
struct ProfileWriteFailure {
    std::string file;
    std::string section;
    std::string key;  // empty: the whole section was to be deleted
};
const std::vector<ProfileWriteFailure>& profileWriteFailures();

// Procedure instances made with MakeProcInstance and not yet freed, over
// all procedures.  A dialog that forgets FreeProcInstance leaves this above
// its count before the dialog.
int liveProcInstances();
// MakeProcInstance calls ever made (freed or not).
int procInstancesMade();

// ------------------------------------------------------- USER records
struct DefDriverProcCall {
    DWORD dwDriverID;
    HDRVR hDriver;
    UINT message;
    LPARAM lParam1;
    LPARAM lParam2;
    LRESULT result;
};
const std::vector<DefDriverProcCall>& defDriverProcCalls();

// ------------------------------------------------------------ MMSYSTEM
// A host-side application's function callback, called as MMSYSTEM calls a
// DCB_FUNCTION callback: (hDevice, message, dwUser, dwParam1, dwParam2).
using FunctionCallback =
    std::function<void(HANDLE hDevice, UINT message, DWORD dwUser, DWORD dwParam1, DWORD dwParam2)>;
// Registers fn and returns the far code address an application passes as
// dwCallback with CALLBACK_FUNCTION.  The address is never 0 and never that
// of a data block.  DriverCallback on an address that is not registered is
// a call into nowhere and stops the run.
DWORD registerFunctionCallback(FunctionCallback fn);
void unregisterFunctionCallback(DWORD address);
bool isFunctionCallback(DWORD address);

// A message in an application window's or task's queue, as PostMessage and
// PostAppMessage leave it there.
struct QueuedMessage {
    WORD target;  // the HWND or the task handle
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // timeGetTime when it was posted (no cost charged)
};

// Application windows (the windows of host-side test programs).  Their
// handles start at kAppWindowBase, well above the dialog and control
// windows of the simulated USER, so the two never collide.
constexpr HWND kAppWindowBase = 0xC000;
HWND createAppWindow();
void destroyAppWindow(HWND hwnd);
bool isAppWindow(HWND hwnd);
// Messages waiting for the window, oldest first; take them off with
// popAppMessage (false when the queue is empty).
const std::deque<QueuedMessage>& appWindowQueue(HWND hwnd);
bool popAppMessage(HWND hwnd, QueuedMessage* out);

// Application tasks, for CALLBACK_TASK: their handles start at kAppTaskBase.
constexpr WORD kAppTaskBase = 0xD000;
WORD createAppTask();
void destroyAppTask(WORD htask);
bool isAppTask(WORD htask);
const std::deque<QueuedMessage>& appTaskQueue(WORD htask);
bool popTaskMessage(WORD htask, QueuedMessage* out);

// Every DriverCallback call, in order: what it was asked and what it did.
struct DriverCallbackCall {
    DWORD dwCallback;
    UINT flags;  // as passed: callback type and DCB_NOSWITCH
    HANDLE hDevice;
    UINT message;
    DWORD dwUser;
    DWORD dwParam1;
    DWORD dwParam2;
    BOOL result;
    bool interruptsWereEnabled;  // the processor's flag at the call
};
const std::vector<DriverCallbackCall>& driverCallbackCalls();
void clearDriverCallbackCalls();
// Long runs (a whole MIDI file) make many callbacks; the record keeps the
// first `limit` of them and counts the rest.
void setDriverCallbackRecordLimit(std::size_t limit);
std::uint64_t driverCallbackCount();

// ------------------------------------------------------------ internals
// The state behind the calls above, shared by the host implementations of
// KERNEL, USER and MMSYSTEM; not for tests.
namespace detail {
struct ProcInstance {
    bool callable;       // an engine's callable: key is its far address
    std::uintptr_t key;  // else the host build's function pointer
    int count;
};
struct WindowsState {
    std::string windowsDirectory;
    BYTE winMajor = 3;
    BYTE winMinor = 10;
    BYTE dosMajor = 5;
    BYTE dosMinor = 0;
    DWORD timeStart = 0;
    std::vector<LocalInitCall> localInits;
    std::vector<ProfileWriteFailure> profileWriteFailures;
    std::vector<ProcInstance> procInstances;
    int procInstancesMade = 0;
    std::vector<DefDriverProcCall> defDriverProcCalls;
    std::vector<DriverCallbackCall> callbackCalls;
    std::size_t callbackRecordLimit = 65536;
    std::uint64_t callbackCount = 0;
    // Times the record has been emptied (clearDriverCallbackCalls, and
    // resetWindows, which carries it over): a DriverCallback call that sees
    // it move while its callback runs no longer has its entry there.
    std::uint64_t callbackRecordClears = 0;
};
// In line: every DriverCallback and timeGetTime looks at it.
inline WindowsState& windowsState() {
    static WindowsState s;
    return s;
}
// The current timeGetTime value without charging anything.
DWORD currentMilliseconds();

// The registered function callbacks, indexed by registration number (the
// number the far address is made from), so that DriverCallback finds one
// in a few instructions.  A slot outlives its registration while a call of
// it is under way: a callback may unregister itself, or another one, or
// reset the simulated Windows, and still return normally.
struct CallbackSlot {
    FunctionCallback fn;
    unsigned calls = 0;  // DriverCallback calls of it under way
    bool live = true;    // false: taken out of the table during a call
};
struct CallbackTable {
    std::vector<std::unique_ptr<CallbackSlot>> slots;  // null: unregistered
    // Slots taken out of the table (unregistered, or by resetWindows) while
    // they were being called; each goes when its last call returns.
    std::vector<std::unique_ptr<CallbackSlot>> retired;
};
inline CallbackTable& callbackTable() {
    static CallbackTable t;
    return t;
}
// Far addresses: global-table selectors (table bit clear, privilege 3) from
// kCallbackSelectorTop down, 8 apart; in each, kCallbacksPerSelector
// offsets kCallbackSpacing apart from kCallbackSpacing up (the last one
// wraps to offset 0).  Registration n gets selector top - 8 * (n / per
// selector) and offset spacing * (n % per selector + 1).
constexpr WORD kCallbackSelectorTop = 0xFFE3;
constexpr WORD kCallbackSpacing = 0x10;
constexpr DWORD kCallbacksPerSelector = 0x1000;
// The registration number whose address `address` is, if it is one of
// that form (registered or not).
inline bool callbackNumber(DWORD address, std::size_t* n) {
    DWORD off = address & 0xFFFF;
    // Wraps into the high word for a selector above the top one.
    DWORD below = kCallbackSelectorTop - (address >> 16);
    if (((below & 0xFFFF0007u) | (off % kCallbackSpacing)) != 0) return false;
    *n = static_cast<std::size_t>(below >> 3) * kCallbacksPerSelector +
         ((off / kCallbackSpacing - 1) & (kCallbacksPerSelector - 1));
    return true;
}
// For DriverCallback: the registered function at `address` (null: none).
inline CallbackSlot* findFunctionCallback(DWORD address) {
    std::size_t n;
    const CallbackTable& t = callbackTable();
    return callbackNumber(address, &n) && n < t.slots.size() ? t.slots[n].get() : nullptr;
}
// The end of the last call under way of a slot taken out of the table
// meanwhile: the slot and its function go.
void releaseCallbackSlot(CallbackSlot* slot);
bool postToAppWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
bool postToAppTask(WORD htask, UINT message, WPARAM wParam, LPARAM lParam);
}  // namespace detail

}  // namespace win31
