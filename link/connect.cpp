// Bringing the link up as a whole, and the two status boxes that tell the
// user how it went.  Both boxes use the STATUS template and close themselves
// on a timer; each box's dialog procedure is also its timer procedure.
#include "core/entry.h"
#include "core/module.h"
#include "core/state.h"
#include "link/link.h"
#include "platform/windows.h"
#include "serial/serial.h"
#include "ui/ui.h"

#define STATUS_TEMPLATE "STATUS"
#define STATUS_TEXT_SIZE 128

#define STATUS_TIMER_EVENT 1
#define CONNECTED_BOX_MS 4000
#define RETRY_BOX_MS 30000

#define CONNECTED_TEXT "\nConnected to external synth.\nLink speed is %s baud."
#define RETRY_TEXT                                 \
    "The external synth was not successfully\n"    \
    "located.  Please check your connections.\n\n" \
    "Would you like to retry connection?"
#define LABEL_OK "OK"
#define LABEL_YES "Yes"
#define LABEL_NO "No"

// What a status box keeps while it is open: its timer's procedure instance,
// the timer, and the box's window.
struct StatusBox {
    FARPROC timerProc;
    WORD timerId;
    HWND wnd;
};

// The two boxes' state, valid while each is open.
struct StatusBoxes {
    StatusBox connected;
    StatusBox retry;
};
static StatusBoxes statusBoxes;

WORD ConnectSynth(void) {
    if (!ClaimPort()) return 0;
    WORD r = OptimizeLinkSpeed();
    if (gState.warnings == 0) return r;

    while (r == 0) {
        int answer = ShowRetryBox();
        if (answer == IDNO) return IDNO;
        // A box that could not be created cannot be answered: asking again
        // would renegotiate for ever.  The link stays at 38.4k, port held.
        if (answer != IDYES) return 0;
        r = OptimizeLinkSpeed();
    }
    return (WORD)ShowConnectedBox();
}

void ConnectOnFirstOpen(void) {
    if ((WORD)(gState.inputOpenCount + gState.outputOpenCount) == 1 && gState.portConfigured != 0)
        ConnectSynth();
}

void ReleaseOnLastClose(void) {
    if ((WORD)(gState.inputOpenCount + gState.outputOpenCount) == 0 && gState.portConfigured != 0)
        ReleasePort();
}

WORD ReconnectSynth(void) {
    // Closing and opening again puts the UART back at 38.4k, where
    // identification starts; it finds the synthesizer at whatever rate an
    // earlier negotiation left it.
    WORD heldOnEntry = gState.portHeld;
    if (heldOnEntry) ReleasePort();
    if (!ClaimPort()) return 0;
    WORD r = OptimizeLinkSpeed();
    if (!heldOnEntry) ReleasePort();
    return r;
}

int ShowConnectedBox(void) {
    return RunDialog(gState.hInstance, STATUS_TEMPLATE, 0, ConnectedDlgProc);
}

int ShowRetryBox(void) { return RunDialog(gState.hInstance, STATUS_TEMPLATE, 0, RetryDlgProc); }

// A box's timer may already have fired and been killed when its button is
// pressed; it is killed only once.
static void StopBoxTimer(WORD* timerId) {
    if (*timerId != 0) KillTimer(0, *timerId);
    *timerId = 0;
}

static void SetItemText(HWND hDlg, int id, LPCSTR text) {
    SetWindowText(GetDlgItem(hDlg, id), text);
}

static void ShowItem(HWND hDlg, int id, int command) { ShowWindow(GetDlgItem(hDlg, id), command); }

BOOL KELMID_CALLBACK ConnectedDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        CenterOnScreen(hDlg);
        SetWindowText(hDlg, KELMID_DISPLAY_NAME);
        char text[STATUS_TEXT_SIZE];
        wsprintf(text, CONNECTED_TEXT, LinkSpeedName(gState.linkSpeed));
        SetItemText(hDlg, IDC_STATUS_TEXT, text);
        ShowItem(hDlg, IDC_STATUS_LEFT, SW_HIDE);
        ShowItem(hDlg, IDC_STATUS_RIGHT, SW_HIDE);
        ShowItem(hDlg, IDC_STATUS_MIDDLE, SW_SHOW);
        SetItemText(hDlg, IDC_STATUS_MIDDLE, LABEL_OK);
        statusBoxes.connected.timerProc = DialogProcInstance(ConnectedDlgProc, gState.hInstance);
        statusBoxes.connected.timerId =
            SetTimer(0, STATUS_TIMER_EVENT, CONNECTED_BOX_MS, statusBoxes.connected.timerProc);
        statusBoxes.connected.wnd = hDlg;
        return 1;
    }
    case WM_TIMER:
        // The timer procedure's call names no window of ours: the box to
        // close is the one remembered at its start.
        StopBoxTimer(&statusBoxes.connected.timerId);
        PostMessage(statusBoxes.connected.wnd, WM_COMMAND, IDC_STATUS_MIDDLE, 0);
        return 1;
    case WM_COMMAND:
        if (wParam == IDC_STATUS_MIDDLE) {
            StopBoxTimer(&statusBoxes.connected.timerId);
            FreeProcInstance(statusBoxes.connected.timerProc);
            statusBoxes.connected.timerProc = 0;
            EndDialog(hDlg, 1);
        }
        return 1;
    }
    return 0;
}

static void EndRetryBox(HWND hDlg, int answer) {
    StopBoxTimer(&statusBoxes.retry.timerId);
    FreeProcInstance(statusBoxes.retry.timerProc);
    statusBoxes.retry.timerProc = 0;
    EndDialog(hDlg, answer);
}

BOOL KELMID_CALLBACK RetryDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        CenterOnScreen(hDlg);
        SetWindowText(hDlg, KELMID_DISPLAY_NAME);
        SetItemText(hDlg, IDC_STATUS_TEXT, RETRY_TEXT);
        ShowItem(hDlg, IDC_STATUS_LEFT, SW_SHOW);
        ShowItem(hDlg, IDC_STATUS_MIDDLE, SW_HIDE);
        ShowItem(hDlg, IDC_STATUS_RIGHT, SW_SHOW);
        SetItemText(hDlg, IDC_STATUS_LEFT, LABEL_YES);
        SetItemText(hDlg, IDC_STATUS_RIGHT, LABEL_NO);
        statusBoxes.retry.timerProc = DialogProcInstance(RetryDlgProc, gState.hInstance);
        statusBoxes.retry.timerId =
            SetTimer(0, STATUS_TIMER_EVENT, RETRY_BOX_MS, statusBoxes.retry.timerProc);
        statusBoxes.retry.wnd = hDlg;
        return 1;
    case WM_TIMER:
        // Nobody answered: as if "No" had been pressed.
        StopBoxTimer(&statusBoxes.retry.timerId);
        PostMessage(statusBoxes.retry.wnd, WM_COMMAND, IDC_STATUS_RIGHT, 0);
        return 1;
    case WM_COMMAND:
        if (wParam == IDC_STATUS_LEFT)
            EndRetryBox(hDlg, IDYES);
        else if (wParam == IDC_STATUS_RIGHT)
            EndRetryBox(hDlg, IDNO);
        return 1;
    }
    return 0;
}
