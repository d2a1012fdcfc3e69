// The simulated Windows' settings, records and application-side queues.
#include "platform/host/windows_env.h"

#include <map>
#include <memory>

#include "platform/host/profile.h"
#include "sim/machine.h"

namespace host {

namespace {

// Function callbacks get far code addresses in selectors of their own:
// global-table selectors (table bit clear) from the top down, 16 bytes apart.
// Far memory's blocks and the machine's code entries all live in the local
// table, so an application's callback is never mistaken for either.
constexpr WORD kCallbackSelectorTop = 0xFFE3;
// The low three bits of 0xFFE3 are 011, so the table bit (bit 2) is clear. Stepping down by 8 per
// selector leaves those bits alone.
constexpr WORD kCallbackSpacing = 0x10;
// 0x1000 callbacks of 0x10 bytes span exactly 64 KB, one selector's full range of offsets.
constexpr WORD kCallbacksPerSelector = 0x1000;

// A handle exists exactly as long as its key is in the map. A live window or task with nothing
// waiting has an empty deque, which is different from having no entry.
struct QueueOwners {
    std::map<WORD, std::deque<QueuedMessage>> windows;
    std::map<WORD, std::deque<QueuedMessage>> tasks;
    // Both counters only move up until resetWindows(), so a destroyed handle is not given out
    // again and a late post to it fails instead of reaching a newer owner.
    WORD nextWindow = kAppWindowBase;
    WORD nextTask = kAppTaskBase;
};

struct Callbacks {
    // Shared: DriverCallback holds the one it calls for the length of the
    // call, so that a callback may unregister itself, without copying it.
    std::map<DWORD, std::shared_ptr<const FunctionCallback>> functions;
    // Counts registrations ever made; unregistering does not lower it, so a stale address cannot
    // come to mean a later callback.
    DWORD registered = 0;
};

QueueOwners& queues() {
    static QueueOwners q;
    return q;
}

Callbacks& callbacks() {
    static Callbacks c;
    return c;
}

// Stands in for the queue of an unknown handle, so that the queue getters can return a reference
// in every case.
const std::deque<QueuedMessage>& emptyQueue() {
    static const std::deque<QueuedMessage> empty;
    return empty;
}

}  // namespace

namespace detail {

WindowsState& windowsState() {
    static WindowsState s;
    return s;
}

// The cast keeps the low 32 bits, which gives the wrap: a start of 0xFFFFFFF0 plus 0x20 elapsed
// milliseconds reads 0x10. With no current machine the clock stands at the start value.
DWORD currentMilliseconds() {
    DWORD start = windowsState().timeStart;
    if (!sim::Machine::hasCurrent()) return start;
    return static_cast<DWORD>(start + sim::Machine::current().now() / sim::kMillisecond);
}

}  // namespace detail

// The state objects are assigned over, not replaced, so references to them stay good, but a
// reference to a single window's or task's queue dies here. The write hook is held by profile and
// has to be cleared separately.
void resetWindows() {
    detail::windowsState() = detail::WindowsState();
    queues() = QueueOwners();
    callbacks() = Callbacks();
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

void setTimeStart(DWORD startMs) { detail::windowsState().timeStart = startMs; }
DWORD timeStart() { return detail::windowsState().timeStart; }

const std::vector<LocalInitCall>& localInitCalls() { return detail::windowsState().localInits; }

const std::vector<ProfileWriteFailure>& profileWriteFailures() {
    return detail::windowsState().profileWriteFailures;
}

// Each entry carries its own count of outstanding instances, so the total is the sum of the
// counts, not the number of entries.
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

DWORD registerFunctionCallback(FunctionCallback fn) {
    Callbacks& c = callbacks();
    DWORD n = c.registered++;
    // Registration 0 gets selector 0xFFE3; registration 4096 is the first to move on, to 0xFFDB.
    WORD selector = static_cast<WORD>(kCallbackSelectorTop - 8 * (n / kCallbacksPerSelector));
    // The offset starts at 0x0010 for registration 0. For registration 4095 the product is
    // 0x10000, which the cast turns into offset 0; the address is still unique and non-zero
    // because the selector is.
    WORD offset = static_cast<WORD>(kCallbackSpacing * (n % kCallbacksPerSelector + 1));
    DWORD address = MAKEFARPTR(selector, offset);
    c.functions[address] = std::make_shared<const FunctionCallback>(std::move(fn));
    return address;
}

// Drops only the map's share of the function; a caller holding the pointer from
// findFunctionCallback can finish its call. An unknown address is ignored.
void unregisterFunctionCallback(DWORD address) { callbacks().functions.erase(address); }

bool isFunctionCallback(DWORD address) { return callbacks().functions.count(address) != 0; }

namespace detail {
std::shared_ptr<const FunctionCallback> findFunctionCallback(DWORD address) {
    auto it = callbacks().functions.find(address);
    if (it == callbacks().functions.end()) return nullptr;
    return it->second;
}

// Returns false, queuing nothing, when the window does not exist or has been destroyed. The
// message is stamped with the time of posting, not of removal.
bool postToAppWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto it = queues().windows.find(hwnd);
    if (it == queues().windows.end()) return false;
    it->second.push_back({hwnd, message, wParam, lParam, currentMilliseconds()});
    return true;
}

bool postToAppTask(WORD htask, UINT message, WPARAM wParam, LPARAM lParam) {
    auto it = queues().tasks.find(htask);
    if (it == queues().tasks.end()) return false;
    it->second.push_back({htask, message, wParam, lParam, currentMilliseconds()});
    return true;
}
}  // namespace detail

// ------------------------------------------------- application windows

HWND createAppWindow() {
    QueueOwners& q = queues();
    // Window handles must stay below the task range, which leaves 0x1000 of them between resets,
    // destroyed ones included.
    if (q.nextWindow == kAppTaskBase) throw sim::Fault{"USER: out of application windows"};
    HWND h = q.nextWindow++;
    // Indexing the map inserts an empty queue, and that entry is what makes the handle valid.
    q.windows[h];
    return h;
}

// Messages still waiting go with the window, and references from appWindowQueue to its queue
// become invalid.
void destroyAppWindow(HWND hwnd) { queues().windows.erase(hwnd); }
bool isAppWindow(HWND hwnd) { return queues().windows.count(hwnd) != 0; }

const std::deque<QueuedMessage>& appWindowQueue(HWND hwnd) {
    auto it = queues().windows.find(hwnd);
    return it == queues().windows.end() ? emptyQueue() : it->second;
}

// A null out discards the oldest message. When false is returned, out is left untouched.
bool popAppMessage(HWND hwnd, QueuedMessage* out) {
    auto it = queues().windows.find(hwnd);
    if (it == queues().windows.end() || it->second.empty()) return false;
    if (out) *out = it->second.front();
    it->second.pop_front();
    return true;
}

WORD createAppTask() {
    QueueOwners& q = queues();
    // Stops before the 16-bit counter could wrap to 0; the last handle given out is 0xFFFE.
    if (q.nextTask == 0xFFFF) throw sim::Fault{"KERNEL: out of application tasks"};
    WORD h = q.nextTask++;
    q.tasks[h];
    return h;
}

void destroyAppTask(WORD htask) { queues().tasks.erase(htask); }
bool isAppTask(WORD htask) { return queues().tasks.count(htask) != 0; }

// The reference is to the live queue, so later posts and pops show through it until the task is
// destroyed.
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

// The count is cleared with the records so that the two keep describing the same span of calls;
// the record limit stays as set.
void clearDriverCallbackCalls() {
    detail::windowsState().callbackCalls.clear();
    detail::windowsState().callbackCount = 0;
}

// Only stores the limit; records already kept are not trimmed.
void setDriverCallbackRecordLimit(std::size_t limit) {
    detail::windowsState().callbackRecordLimit = limit;
}

std::uint64_t driverCallbackCount() { return detail::windowsState().callbackCount; }

}  // namespace host
