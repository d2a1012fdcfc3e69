// MMSYSTEM services the driver calls: DriverCallback and timeGetTime.
#include "platform/windows.h"
#include "sim/machine.h"
#include "win31/windows_env.h"

namespace {

// For the length of a function callback's call: the application's frame on
// the machine's back trace (as sim::FrameScope pushes it, in line), and the
// slot held so that the callback may unregister itself meanwhile.
class CallbackCall {
public:
    CallbackCall(sim::Machine* m, win31::detail::CallbackSlot* slot, UINT message, DWORD dwParam1)
        : machine_(m), slot_(slot) {
        ++slot_->calls;
        if (machine_) machine_->pushFrame("application callback", message, dwParam1);
    }
    ~CallbackCall() {
        if (machine_ && sim::Machine::hasCurrent() && &sim::Machine::current() == machine_)
            machine_->popFrame();
        if (--slot_->calls == 0 && !slot_->live) win31::detail::releaseCallbackSlot(slot_);
    }
    CallbackCall(const CallbackCall&) = delete;
    CallbackCall& operator=(const CallbackCall&) = delete;

private:
    sim::Machine* machine_;
    win31::detail::CallbackSlot* slot_;
};

[[noreturn]] void noSuchCallback(sim::Machine* m, DWORD dwCallback) {
    char text[96];
    wsprintf(text, "MMSYSTEM: DriverCallback to %04X:%04X, which is no callback",
             HIWORD(dwCallback), LOWORD(dwCallback));
    if (m) m->fault(text);
    throw sim::Fault{text};
}

}  // namespace

// dwCallback is read by the callback type in the low bits of flags:
// DCB_FUNCTION calls the application's function with (hDevice, message,
// dwUser, dwParam1, dwParam2); DCB_WINDOW posts (message, hDevice, dwParam1)
// to the window whose handle is the low word of dwCallback; DCB_TASK posts
// the same to the task's queue.  DCB_NOSWITCH is accepted with any type; a
// host-side call never switches stacks, so it is only recorded.  The result
// is FALSE when nothing was called or posted (no callback, an unknown window
// or task, an unknown type).  A function address that no application
// registered is a jump into nowhere and stops the run.
BOOL DriverCallback(DWORD dwCallback, UINT flags, HANDLE hDevice, UINT message, DWORD dwUser,
                    DWORD dwParam1, DWORD dwParam2) {
    win31::detail::WindowsState& s = win31::detail::windowsState();
    sim::Machine* m = sim::Machine::hasCurrent() ? &sim::Machine::current() : nullptr;
    bool interrupts = m && m->interruptsEnabled();
    ++s.callbackCount;
    // Our entry in the record, to take the result, while the record has not
    // been cleared since (none past the limit: a count no record reaches).
    std::size_t index = s.callbackCalls.size();
    std::uint64_t clears = s.callbackRecordClears;
    if (index < s.callbackRecordLimit)
        s.callbackCalls.push_back(
            {dwCallback, flags, hDevice, message, dwUser, dwParam1, dwParam2, FALSE, interrupts});
    else
        clears = ~std::uint64_t(0);
    BOOL result = FALSE;
    switch (flags & DCB_TYPEMASK) {
    case DCB_FUNCTION: {
        if (!dwCallback) break;
        win31::detail::CallbackSlot* slot = win31::detail::findFunctionCallback(dwCallback);
        if (!slot) noSuchCallback(m, dwCallback);
        CallbackCall call(m, slot, message, dwParam1);
        slot->fn(hDevice, message, dwUser, dwParam1, dwParam2);
        result = TRUE;
        break;
    }
    case DCB_WINDOW:
        result = win31::detail::postToAppWindow(LOWORD(dwCallback), message, hDevice,
                                                static_cast<LPARAM>(dwParam1))
                     ? TRUE
                     : FALSE;
        break;
    case DCB_TASK:
        result = win31::detail::postToAppTask(LOWORD(dwCallback), message, hDevice,
                                              static_cast<LPARAM>(dwParam1))
                     ? TRUE
                     : FALSE;
        break;
    default: break;
    }
    // A callback may have cleared the record meanwhile, and filled it again
    // with calls of its own.
    if (clears == s.callbackRecordClears) s.callbackCalls[index].result = result;
    return result;
}

// Milliseconds of virtual time from the settable start, modulo 2^32.  The
// call costs what the machine profile says; the time is read after that
// cost, and the end of the call is a check point, so an interrupt may come
// in before the caller sees the value (as it can on the target).
DWORD timeGetTime(void) {
    if (!sim::Machine::hasCurrent()) throw sim::Fault{"timeGetTime: no simulated machine"};
    sim::Machine& m = sim::Machine::current();
    m.charge(m.profile().timeGetTimeCall);
    // As currentMilliseconds() has it, read after the cost.
    sim::Time ms = m.now() / sim::kMillisecond;
    DWORD now = static_cast<DWORD>(win31::detail::windowsState().timeStart + ms);
    // The value holds until the next millisecond of virtual time: a loop
    // waiting for it to move may be skipped up to there.
    m.notePollOfClock(now, (ms + 1) * sim::kMillisecond);
    m.checkPoint();
    return now;
}
