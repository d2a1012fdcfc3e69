// Application windows and tasks with their message queues.
#include "win31/user/app_windows.h"

#include <map>

#include "sim/machine.h"
#include "win31/mmsystem/mmsystem.h"

namespace win31 {

namespace {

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

const std::deque<QueuedMessage>& emptyQueue() {
    static const std::deque<QueuedMessage> empty;
    return empty;
}

}  // namespace

namespace detail {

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
void resetAppWindows() { queues() = QueueOwners(); }

}  // namespace detail

HWND createAppWindow() {
    QueueOwners& q = queues();
    if (q.nextWindow == kAppTaskBase) throw sim::Fault{"USER: out of application windows"};
    HWND h = q.nextWindow++;
    q.windows[h];
    return h;
}

void destroyAppWindow(HWND hwnd) { queues().windows.erase(hwnd); }
bool isAppWindow(HWND hwnd) { return queues().windows.count(hwnd) != 0; }

const std::deque<QueuedMessage>& appWindowQueue(HWND hwnd) {
    auto it = queues().windows.find(hwnd);
    return it == queues().windows.end() ? emptyQueue() : it->second;
}

bool popAppMessage(HWND hwnd, QueuedMessage* out) {
    auto it = queues().windows.find(hwnd);
    if (it == queues().windows.end() || it->second.empty()) return false;
    if (out) *out = it->second.front();
    it->second.pop_front();
    return true;
}

WORD createAppTask() {
    QueueOwners& q = queues();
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

}  // namespace win31
