// The simulated Windows' settings, records and application-side queues.
#include "win31/windows_env.h"

#include <map>
#include <memory>

#include "sim/machine.h"
#include "win31/kernel/profile.h"

namespace win31 {

namespace {

constexpr std::size_t kCallbackRecordReserve = 1024;

// A handle exists exactly as long as it has an entry in its map; an entry with an empty queue is
// still a live window or task. The next numbers only go up, so a destroyed handle's value is not
// given out again before resetWindows().
struct QueueOwners {
    std::map<WORD, std::deque<QueuedMessage>> windows;
    std::map<WORD, std::deque<QueuedMessage>> tasks;
    WORD nextWindow = kAppWindowBase;
    WORD nextTask = kAppTaskBase;
};

QueueOwners& queues() {
    static QueueOwners q;
    return q;
}

// Stands in for the queue of an unknown handle, so the lookups can return a reference without
// adding an entry to the map.
const std::deque<QueuedMessage>& emptyQueue() {
    static const std::deque<QueuedMessage> empty;
    return empty;
}

}  // namespace

namespace detail {

// Whole milliseconds of machine time on top of timeStart: with a start of 5000 and 2.5 ms gone it
// gives 5002. The cast to DWORD lets the sum wrap round as a 32-bit tick count does.
DWORD currentMilliseconds() {
    DWORD start = windowsState().timeStart;
    if (!sim::Machine::hasCurrent()) return start;
    return static_cast<DWORD>(start + sim::Machine::current().now() / sim::kMillisecond);
}

}  // namespace detail

void resetWindows() {
    // Read before the state is overwritten and put back one higher, so the count of clears keeps
    // rising across resets instead of falling back to its initial value.
    std::uint64_t clears = detail::windowsState().callbackRecordClears;
    detail::windowsState() = detail::WindowsState();
    detail::windowsState().callbackRecordClears = clears + 1;
    // Room for a run's first callbacks at once rather than growing from one.
    detail::windowsState().callbackCalls.reserve(kCallbackRecordReserve);
    // Numbering starts again at the bases too, so a handle kept from before the reset can come to
    // name a new window or task.
    queues() = QueueOwners();
    // A callback being called keeps its function until it returns.
    detail::CallbackTable& t = detail::callbackTable();
    for (std::unique_ptr<detail::CallbackSlot>& slot : t.slots) {
        if (slot && slot->calls != 0) {
            slot->live = false;
            t.retired.push_back(std::move(slot));
        }
    }
    // Swapping leaves t.slots empty before the old slots are destroyed with the temporary, so a
    // function's captures that look at the table then find no half-cleared entries. Callback
    // numbers, and with them the addresses, start again from 0.
    std::vector<std::unique_ptr<detail::CallbackSlot>>().swap(t.slots);
    profile::setWriteHook(nullptr);
}

void setWindowsDirectory(const std::string& dir) { detail::windowsState().windowsDirectory = dir; }
const std::string& windowsDirectory() { return detail::windowsState().windowsDirectory; }

void setWindowsVersion(BYTE major, BYTE minor) {
    detail::windowsState().winMajor = major;
    detail::windowsState().winMinor = minor;
}

void setDosVersion(BYTE major, BYTE minor) {
    detail::windowsState().dosMajor = major;
    detail::windowsState().dosMinor = minor;
}

// Takes effect at once, even in mid-run: currentMilliseconds() adds it to the elapsed time on each
// call.
void setTimeStart(DWORD startMs) { detail::windowsState().timeStart = startMs; }
DWORD timeStart() { return detail::windowsState().timeStart; }

const std::vector<LocalInitCall>& localInitCalls() { return detail::windowsState().localInits; }

const std::vector<ProfileWriteFailure>& profileWriteFailures() {
    return detail::windowsState().profileWriteFailures;
}

// Adds up the counts rather than the entries, so an entry with a count of 2 counts as two.
int liveProcInstances() {
    int n = 0;
    for (const detail::ProcInstance& p : detail::windowsState().procInstances) n += p.count;
    return n;
}

int procInstancesMade() { return detail::windowsState().procInstancesMade; }

const std::vector<DefDriverProcCall>& defDriverProcCalls() {
    return detail::windowsState().defDriverProcCalls;
}

// ------------------------------------------------------------- callbacks

// Function callbacks get far code addresses in selectors of their own,
// global-table ones: far memory's blocks and the machine's code entries all
// live in the local table, so an application's callback is never mistaken
// for either.
DWORD registerFunctionCallback(FunctionCallback fn) {
    detail::CallbackTable& t = detail::callbackTable();
    // The slot's index is the callback's number, from which the address is worked out; the table
    // therefore must not be compacted while addresses are in use.
    std::size_t n = t.slots.size();
    // Selectors from the top one down to 0003h; past that they would wrap
    // round to addresses given out before.
    if (n / detail::kCallbacksPerSelector > (detail::kCallbackSelectorTop >> 3))
        throw sim::Fault{"MMSYSTEM: out of function callback addresses"};
    // Steps of 8 move to the next descriptor down and leave the selector's low three bits as they
    // are in kCallbackSelectorTop.
    WORD selector =
        static_cast<WORD>(detail::kCallbackSelectorTop - 8 * (n / detail::kCallbacksPerSelector));
    // The + 1 keeps offset 0 out of use: number 0 gets kCallbackSpacing, and number
    // kCallbacksPerSelector gets the same offset one selector lower.
    WORD offset =
        static_cast<WORD>(detail::kCallbackSpacing * (n % detail::kCallbacksPerSelector + 1));
    t.slots.push_back(std::make_unique<detail::CallbackSlot>());
    t.slots.back()->fn = std::move(fn);
    return MAKEFARPTR(selector, offset);
}

// An address that is unknown or already unregistered is ignored. The emptied slot stays in the
// table as null, so the other callbacks keep their numbers and this address is not handed out
// again before a reset.
void unregisterFunctionCallback(DWORD address) {
    detail::CallbackTable& t = detail::callbackTable();
    std::size_t n;
    if (!detail::callbackNumber(address, &n) || n >= t.slots.size() || !t.slots[n]) return;
    std::unique_ptr<detail::CallbackSlot>& slot = t.slots[n];
    if (slot->calls != 0) {
        // Called right now (perhaps it unregisters itself): it goes when the
        // call returns.
        slot->live = false;
        t.retired.push_back(std::move(slot));
    }
    // Destroys an idle callback's function; after the move above the slot is already null and this
    // does nothing.
    slot.reset();
}

bool isFunctionCallback(DWORD address) { return detail::findFunctionCallback(address) != nullptr; }

namespace detail {
// Finds the slot by identity among the retired ones. A slot that is not there, such as one still
// registered, is left alone.
void releaseCallbackSlot(CallbackSlot* slot) {
    std::vector<std::unique_ptr<CallbackSlot>>& retired = callbackTable().retired;
    for (std::size_t i = 0; i < retired.size(); ++i) {
        if (retired[i].get() == slot) {
            // Out of the list first: the function's captures may go on to
            // look at the table when they are destroyed.
            std::unique_ptr<CallbackSlot> gone = std::move(retired[i]);
            retired.erase(retired.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

bool postToAppWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto it = queues().windows.find(hwnd);
    if (it == queues().windows.end()) return false;
    // The time stamp is that of posting, not of the later pop.
    it->second.push_back({hwnd, message, wParam, lParam, currentMilliseconds()});
    return true;
}

bool postToAppTask(WORD htask, UINT message, WPARAM wParam, LPARAM lParam) {
    auto it = queues().tasks.find(htask);
    if (it == queues().tasks.end()) return false;
    // The task handle goes where a window's message has its window handle.
    it->second.push_back({htask, message, wParam, lParam, currentMilliseconds()});
    return true;
}
}  // namespace detail

// ------------------------------------------------- application windows

HWND createAppWindow() {
    QueueOwners& q = queues();
    // Window handles stop short of kAppTaskBase, where task handles begin, so the two do not run
    // into each other.
    if (q.nextWindow == kAppTaskBase) throw sim::Fault{"USER: out of application windows"};
    HWND h = q.nextWindow++;
    // Indexing the map creates the empty queue, and that entry is what makes posts to the handle
    // succeed.
    q.windows[h];
    return h;
}

// Unread messages go with the window, and later posts to it return false.
void destroyAppWindow(HWND hwnd) { queues().windows.erase(hwnd); }
bool isAppWindow(HWND hwnd) { return queues().windows.count(hwnd) != 0; }

// The reference is to the live queue, so it shows later posts and pops, and must not be used after
// the window is destroyed or resetWindows() runs.
const std::deque<QueuedMessage>& appWindowQueue(HWND hwnd) {
    auto it = queues().windows.find(hwnd);
    return it == queues().windows.end() ? emptyQueue() : it->second;
}

// False means no message or no such window, and leaves `out` untouched. With a null `out` the
// oldest message is simply dropped.
bool popAppMessage(HWND hwnd, QueuedMessage* out) {
    auto it = queues().windows.find(hwnd);
    if (it == queues().windows.end() || it->second.empty()) return false;
    if (out) *out = it->second.front();
    it->second.pop_front();
    return true;
}

WORD createAppTask() {
    QueueOwners& q = queues();
    // The last handle given out is 0xFFFE; one more increment after 0xFFFF would wrap to 0.
    if (q.nextTask == 0xFFFF) throw sim::Fault{"KERNEL: out of application tasks"};
    WORD h = q.nextTask++;
    q.tasks[h];
    return h;
}

void destroyAppTask(WORD htask) { queues().tasks.erase(htask); }
bool isAppTask(WORD htask) { return queues().tasks.count(htask) != 0; }

const std::deque<QueuedMessage>& appTaskQueue(WORD htask) {
    auto it = queues().tasks.find(htask);
    return it == queues().tasks.end() ? emptyQueue() : it->second;
}

bool popTaskMessage(WORD htask, QueuedMessage* out) {
    auto it = queues().tasks.find(htask);
    if (it == queues().tasks.end() || it->second.empty()) return false;
    if (out) *out = it->second.front();
    it->second.pop_front();
    return true;
}

// -------------------------------------------------------------- records

const std::vector<DriverCallbackCall>& driverCallbackCalls() {
    return detail::windowsState().callbackCalls;
}

// Empties the record and restarts the count, but the number of clears goes up, as it does in
// resetWindows().
void clearDriverCallbackCalls() {
    detail::windowsState().callbackCalls.clear();
    ++detail::windowsState().callbackRecordClears;
    detail::windowsState().callbackCount = 0;
}

// Only stores the limit; calls already recorded are not trimmed here.
void setDriverCallbackRecordLimit(std::size_t limit) {
    detail::windowsState().callbackRecordLimit = limit;
}

std::uint64_t driverCallbackCount() { return detail::windowsState().callbackCount; }

}  // namespace win31
