// The advanced dialog: custom IRQ and base address, speed limit and input
// persistence.  It edits a working copy of four of the setup dialog's
// pending values and hands them back on OK; nothing reaches SYSTEM.INI or
// the live settings from here.
#include "core/settings.h"
#include "core/state.h"
#include "link/link.h"
#include "platform/windows.h"
#include "serial/serial.h"
#include "ui/ui.h"

// Edits a working copy of the pending speed limit, IRQ, base address and persistence, so that
// Cancel only has to close the dialog. InitAdvanced fills advancedWork from pendingSettings and
// draws it. Scroll messages then pass through ScrollAdvanced to one of the Step functions, and the
// new value is stored and shown at once. CommandAdvanced copies the four values back on OK. The
// setup dialog ignores this dialog's return value, so pendingSettings is the only way the result
// reaches it.
AdvancedWork advancedWork;

// wsprintf does not check the buffer's length, so each formatted text must fit. The longest format
// has 24 characters before its %s, which leaves 23 for the speed name and one for the final zero.
#define TEXT_SIZE 48
#define FORMAT_BASE " %3Xh"
#define FORMAT_IRQ " %d"
#define TEXT_IRQ_CASCADE " 2/9"
#define FORMAT_PERSISTENCE " %u"
#define TEXT_NOT_MEASURED " n/a"
#define FORMAT_CURRENT_RATE "Current Link Baud Rate: %s"

// IRQ 2 and 9 are the same line on an AT: the slave's cascade.
#define IRQ_CASCADE_MASTER 2
#define IRQ_CASCADE_SLAVE 9

// The base-address arrows run from 200h to 3F8h in steps of a UART's span
// and wrap round at exactly those two values.
#define BASE_LOWEST 0x200
#define BASE_HIGHEST 0x3F8
#define BASE_STEP 8

#define PERSISTENCE_STEP 1
#define PERSISTENCE_SHIFT_STEP 10
#define PERSISTENCE_HIGHEST 25000

// An index into HostSpeedTable, not a speed: the last entry, where StepLimit stops.
#define HOST_SPEED_FASTEST (HOST_SPEED_COUNT - 1)

// The IRQs the arrows step through; 0, 1, 6, 8 and 13 belong to the system.
static const BYTE IrqCycle[] = {2, 3, 4, 5, 7, 9, 10, 11, 12, 14, 15};
#define IRQ_CYCLE_LENGTH ((WORD)(sizeof(IrqCycle) / sizeof(IrqCycle[0])))

static HWND Item(HWND hDlg, int id) { return GetDlgItem(hDlg, id); }

static void SetItemText(HWND hDlg, int id, LPCSTR text) { SetWindowText(Item(hDlg, id), text); }

static void ShowBase(HWND hDlg, WORD portBase) {
    char text[TEXT_SIZE];
    wsprintf(text, FORMAT_BASE, portBase);
    SetItemText(hDlg, IDC_ADV_BASE, text);
}

// IRQ 2 and 9 share one text, so the display alone does not tell which of them is stored.
static void ShowIrq(HWND hDlg, WORD irq) {
    char text[TEXT_SIZE];
    if (irq == IRQ_CASCADE_MASTER || irq == IRQ_CASCADE_SLAVE) {
        SetItemText(hDlg, IDC_ADV_IRQ, TEXT_IRQ_CASCADE);
        return;
    }
    wsprintf(text, FORMAT_IRQ, irq);
    SetItemText(hDlg, IDC_ADV_IRQ, text);
}

static void ShowPersistence(HWND hDlg, WORD persistence) {
    char text[TEXT_SIZE];
    wsprintf(text, FORMAT_PERSISTENCE, persistence);
    SetItemText(hDlg, IDC_ADV_PERSISTENCE, text);
}

// Sets the check box from the custom value as well, so the box follows advancedWork and not the
// click itself. The address and IRQ fields and their arrows can be used only while custom is
// nonzero.
void ShowPortSettings(HWND hDlg, WORD irq, WORD portBase, WORD custom) {
    ShowBase(hDlg, portBase);
    ShowIrq(hDlg, irq);
    BOOL enable = custom != 0 ? TRUE : FALSE;
    CheckDlgButton(hDlg, IDC_ADV_CUSTOM, enable ? BST_CHECKED : BST_UNCHECKED);
    EnableWindow(Item(hDlg, IDC_ADV_BASE), enable);
    EnableWindow(Item(hDlg, IDC_ADV_BASE_SCROLL), enable);
    EnableWindow(Item(hDlg, IDC_ADV_IRQ), enable);
    EnableWindow(Item(hDlg, IDC_ADV_IRQ_SCROLL), enable);
}

static void InitAdvanced(HWND hDlg) {
    CenterOverParent(hDlg);

    advancedWork.speedLimit = pendingSettings.speedLimit;
    advancedWork.irq = pendingSettings.irq;
    advancedWork.portBase = pendingSettings.portBase;
    advancedWork.persistence = pendingSettings.persistence;
    // Custom is not stored among the pending settings but worked out here: it is 0 only when both
    // IRQ and address equal the port's defaults. A box ticked without changing either value is
    // therefore clear again the next time the dialog opens.
    advancedWork.custom = (pendingSettings.irq == DefaultIrqForPort(pendingSettings.comPort) &&
                           pendingSettings.portBase == DefaultBaseForPort(pendingSettings.comPort))
                              ? 0
                              : 1;
    ShowPortSettings(hDlg, advancedWork.irq, advancedWork.portBase, advancedWork.custom);

    if (advancedWork.persistence == PERSISTENCE_NOT_MEASURED) {
        EnableWindow(Item(hDlg, IDC_ADV_RECOMMENDED), FALSE);
        EnableWindow(Item(hDlg, IDC_ADV_PERSISTENCE), FALSE);
        EnableWindow(Item(hDlg, IDC_ADV_PERSIST_SCROLL), FALSE);
        SetItemText(hDlg, IDC_ADV_PERSISTENCE, TEXT_NOT_MEASURED);
    } else {
        EnableWindow(Item(hDlg, IDC_ADV_RECOMMENDED), TRUE);
        EnableWindow(Item(hDlg, IDC_ADV_PERSISTENCE), TRUE);
        ShowPersistence(hDlg, advancedWork.persistence);
    }

    char text[TEXT_SIZE];
    // Shows the link's speed in force, not the limit being edited, and stays as it is while the
    // limit is stepped.
    wsprintf(text, FORMAT_CURRENT_RATE, LinkSpeedName(gState.linkSpeed));
    SetItemText(hDlg, IDC_ADV_RATE, text);
    SetItemText(hDlg, IDC_ADV_LIMIT, LinkSpeedName(advancedWork.speedLimit));

    // The link to that model always runs at 38.4k: a limit means nothing.
    BOOL limitApplies = gState.model == MODEL_FIXED_RATE ? FALSE : TRUE;
    EnableWindow(Item(hDlg, IDC_ADV_LIMIT), limitApplies);
    EnableWindow(Item(hDlg, IDC_ADV_LIMIT_SCROLL), limitApplies);
}

static void CommandAdvanced(HWND hDlg, WPARAM id) {
    switch (id) {
    case IDC_ADV_CUSTOM:
        advancedWork.custom = advancedWork.custom ? 0 : 1;
        // Clearing the box discards the custom IRQ and address at once; ticking it again starts
        // from the port's defaults, not from the discarded values.
        if (advancedWork.custom == 0) {
            advancedWork.irq = DefaultIrqForPort(pendingSettings.comPort);
            advancedWork.portBase = DefaultBaseForPort(pendingSettings.comPort);
        }
        ShowPortSettings(hDlg, advancedWork.irq, advancedWork.portBase, advancedWork.custom);
        break;
    case IDOK:
        pendingSettings.irq = advancedWork.irq;
        pendingSettings.portBase = advancedWork.portBase;
        pendingSettings.persistence = advancedWork.persistence;
        pendingSettings.speedLimit = advancedWork.speedLimit;
        EndDialog(hDlg, 0);
        break;
    case IDCANCEL: EndDialog(hDlg, 0); break;
    case IDC_ADV_RECOMMENDED:
        // Up to about five seconds without a FIFO; the dialog waits.
        advancedWork.persistence = CalibratePersistence();
        ShowPersistence(hDlg, advancedWork.persistence);
        break;
    default: break;
    }
}

// SB_LINEUP raises the value: 2F8h becomes 300h, and 3F8h wraps to 200h. The wrap tests for
// equality, so a multiple of 8 within the range stays within it.
static WORD StepBase(WORD base, WPARAM code) {
    if (code == SB_LINEDOWN)
        return base == BASE_LOWEST ? (WORD)BASE_HIGHEST : (WORD)(base - BASE_STEP);
    if (code == SB_LINEUP)
        return base == BASE_HIGHEST ? (WORD)BASE_LOWEST : (WORD)(base + BASE_STEP);
    return base;
}

static WORD StepIrq(WORD irq, WPARAM code) {
    if (code != SB_LINEUP && code != SB_LINEDOWN) return irq;
    for (WORD i = 0; i < IRQ_CYCLE_LENGTH; ++i) {
        if (IrqCycle[i] != irq) continue;
        if (code == SB_LINEUP) return IrqCycle[(WORD)(i + 1) % IRQ_CYCLE_LENGTH];
        // Adding the length before taking 1 off keeps the index from going below zero: from IRQ 2,
        // i is 0, (0 + 11 - 1) % 11 is 10, and the result is IRQ 15.
        return IrqCycle[(WORD)(i + IRQ_CYCLE_LENGTH - 1) % IRQ_CYCLE_LENGTH];
    }
    // A value the arrows never offer (from the file, or a port's default
    // of none): start again from the port's default.
    return DefaultIrqForPort(pendingSettings.comPort);
}

static WORD StepPersistence(WORD persistence, WPARAM code) {
    // GetKeyState is negative while the key is held down, so Shift makes the step 10.
    SHORT step = GetKeyState(VK_SHIFT) < 0 ? PERSISTENCE_SHIFT_STEP : PERSISTENCE_STEP;
    if (code == SB_LINEDOWN) {
        // The signed type lets a step below zero be seen and held at 0: 5 less 10 gives -5, then
        // 0. In a WORD it would wrap to 65531.
        SHORT value = (SHORT)(persistence - step);
        if (value < 0) value = 0;
        return (WORD)value;
    }
    if (code == SB_LINEUP) {
        // From a value within the limit the sum is at most 25010, which still fits a SHORT; 24995
        // plus 10 is cut to 25000.
        SHORT value = (SHORT)(persistence + step);
        if (value > PERSISTENCE_HIGHEST) value = PERSISTENCE_HIGHEST;
        return (WORD)value;
    }
    return persistence;
}

// Unlike the address and IRQ, the limit stops at both ends of the table. A limit that is not in
// the table counts as entry 0, so up gives entry 1 and down gives entry 0.
static WORD StepLimit(WORD limit, WPARAM code) {
    if (code != SB_LINEUP && code != SB_LINEDOWN) return limit;
    WORD position = HostSpeedPosition(limit);
    if (position == HOST_SPEED_NOT_FOUND) position = 0;
    if (code == SB_LINEDOWN && position > 0) --position;
    if (code == SB_LINEUP && position < HOST_SPEED_FASTEST) ++position;
    return HostSpeedTable[position];
}

// The message carries the scroll bar's window handle, so the bar is found by comparing handles.
// Codes other than the two line steps leave the value unchanged and only show it again.
static void ScrollAdvanced(HWND hDlg, WPARAM code, HWND bar) {
    if (bar == Item(hDlg, IDC_ADV_BASE_SCROLL)) {
        advancedWork.portBase = StepBase(advancedWork.portBase, code);
        ShowBase(hDlg, advancedWork.portBase);
    } else if (bar == Item(hDlg, IDC_ADV_IRQ_SCROLL)) {
        advancedWork.irq = StepIrq(advancedWork.irq, code);
        ShowIrq(hDlg, advancedWork.irq);
    } else if (bar == Item(hDlg, IDC_ADV_PERSIST_SCROLL)) {
        advancedWork.persistence = StepPersistence(advancedWork.persistence, code);
        ShowPersistence(hDlg, advancedWork.persistence);
    } else if (bar == Item(hDlg, IDC_ADV_LIMIT_SCROLL)) {
        advancedWork.speedLimit = StepLimit(advancedWork.speedLimit, code);
        SetItemText(hDlg, IDC_ADV_LIMIT, LinkSpeedName(advancedWork.speedLimit));
    }
}

BOOL KELMID_CALLBACK AdvancedDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: InitAdvanced(hDlg); return 1;
    case WM_COMMAND: CommandAdvanced(hDlg, wParam); return 1;
    // In 16-bit Windows wParam holds the scroll code, and the high word of lParam the bar's
    // handle.
    case WM_VSCROLL: ScrollAdvanced(hDlg, wParam, (HWND)HIWORD(lParam)); return 1;
    }
    return 0;
}
