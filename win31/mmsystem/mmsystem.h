// MMSYSTEM's side of the simulated Windows beyond the calls themselves: the
// start of timeGetTime, the function callbacks of host-side programs, and
// the record of every DriverCallback for tests to look at.  One MMSYSTEM
// exists per process; win31::resetWindows() (win31/session.h) puts it back
// to its boot state with the other modules.  The calls programs make are
// in win31/mmsystem/midi.h; DriverCallback and timeGetTime, which the
// driver calls, are the seam's (platform/windows.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/types.h"

namespace win31 {

// timeGetTime() = start + virtual milliseconds since the machine started,
// modulo 2^32; set the start close to 0xFFFFFFFF to run a test across the
// wrap.
void setTimeStart(DWORD startMs);
DWORD timeStart();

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
// The state behind the calls above, shared by MMSYSTEM's implementation;
// not for tests.
namespace detail {

struct MmsystemState {
    DWORD timeStart = 0;
    std::vector<DriverCallbackCall> callbackCalls;
    std::size_t callbackRecordLimit = 65536;
    std::uint64_t callbackCount = 0;
    // Times the record has been emptied (clearDriverCallbackCalls, and
    // resetWindows, which carries it over): a DriverCallback call that sees
    // it move while its callback runs no longer has its entry there.
    std::uint64_t callbackRecordClears = 0;
};
// In line: every DriverCallback and timeGetTime looks at it.
inline MmsystemState& mmsystemState() {
    static MmsystemState s;
    return s;
}
// The current timeGetTime value without charging anything.
DWORD currentMilliseconds();
// Back to boot state (resetWindows).
void resetMmsystem();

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
}  // namespace detail

}  // namespace win31
