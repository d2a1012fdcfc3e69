// Application windows and tasks: the windows and task queues of host-side
// programs, into which USER's PostMessage and PostAppMessage (and MMSYSTEM's
// window and task callbacks) put messages for the program to take off.
// win31::resetWindows() (win31/session.h) empties them with the rest.
#pragma once

#include <deque>

#include "platform/types.h"

namespace win31 {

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

namespace detail {
bool postToAppWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
bool postToAppTask(WORD htask, UINT message, WPARAM wParam, LPARAM lParam);
// Back to boot state (resetWindows).
void resetAppWindows();
}  // namespace detail

}  // namespace win31
