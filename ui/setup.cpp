// The setup dialog: port, warnings, and the doors to the advanced dialog and
// the about box.  It re-identifies the synthesizer when it opens, writes the
// six keys of the [kelmid.drv] section on OK, applies at once what can be
// applied at once and asks for a restart when the port itself changed.
#include "core/settings.h"
#include "core/state.h"
#include "link/link.h"
#include "platform/windows.h"
#include "ui/ui.h"

const char* const ModelNames[MODEL_COUNT] = {"", "Tolva1", "Tolva2", "Tolva3"};
BYTE comboPorts[8];
WORD comboSelection;

#define CONFIG_TEMPLATE "Config"
#define ADVANCED_TEMPLATE "Advanced"
#define ABOUT_TEMPLATE "About"
#define SETUP_LOGO "TOLVALOGO_BMP"
#define SETUP_LOGO_X 14
#define SETUP_LOGO_Y 8

#define PORT_DISABLED_TEXT " Disabled"
#define PORT_TEXT_TEMPLATE " COM "
#define PORT_TEXT_DIGIT 4  // the trailing space becomes the port's digit
#define PORT_TEXT_SIZE 6
#define COMBO_ENTRIES ((LRESULT)(sizeof(comboPorts)))

#define STATUS_INSTALLING "Installing driver."
#define STATUS_DETECTED "Ostrel %s detected."
#define STATUS_NOT_DETECTED "Ostrel synth not detected."

#define TEXT_SIZE 48

int RunSetupDialog(HWND hwndParent, HINSTANCE hInstance) {
    return RunDialog(hInstance, CONFIG_TEMPLATE, hwndParent, ConfigDlgProc);
}

// The COM number of list entry `selection`; no selection is no port.
static WORD PortOfSelection(LRESULT selection) {
    if (selection < 0 || selection >= COMBO_ENTRIES) return 0;
    return comboPorts[selection];
}

static LRESULT CurrentSelection(HWND hDlg) {
    return SendDlgItemMessage(hDlg, IDC_CFG_PORT, CB_GETCURSEL, 0, (LPARAM)0);
}

static void EnableAdvanced(HWND hDlg) {
    EnableWindow(GetDlgItem(hDlg, IDC_CFG_ADVANCED), pendingSettings.comPort != 0 ? TRUE : FALSE);
}

static void InitConfig(HWND hDlg) {
    CenterOnScreen(hDlg);

    // Identify on the settings in force, before the file is read.
    WORD detected = ReconnectSynth();

    ReadSettings(pendingSettings.speedLimit, pendingSettings.comPort, pendingSettings.irq,
                 pendingSettings.portBase, pendingSettings.warnings, pendingSettings.persistence);
    if (gState.installMode) {
        pendingSettings.comPort = 0;
        pendingSettings.portBase = 0;
        pendingSettings.irq = NO_IRQ;
        pendingSettings.persistence = PERSISTENCE_NOT_MEASURED;
    }

    SendDlgItemMessage(hDlg, IDC_CFG_PORT, CB_ADDSTRING, 0, PORT_DISABLED_TEXT);
    comboPorts[0] = 0;
    WORD entries = 1;
    WORD selection = 0;
    for (WORD n = 1; n <= COM_PORT_COUNT; ++n) {
        if (!ComPortPresent(n)) continue;
        char text[PORT_TEXT_SIZE] = PORT_TEXT_TEMPLATE;
        text[PORT_TEXT_DIGIT] = (char)('0' + n);
        SendDlgItemMessage(hDlg, IDC_CFG_PORT, CB_ADDSTRING, 0, text);
        comboPorts[entries] = (BYTE)n;
        if (pendingSettings.comPort == n) selection = entries;
        ++entries;
    }
    SendDlgItemMessage(hDlg, IDC_CFG_PORT, CB_SETCURSEL, selection, (LPARAM)0);
    comboSelection = selection;
    if (entries == 1) pendingSettings.comPort = 0;

    EnableAdvanced(hDlg);

    char text[TEXT_SIZE];
    if (gState.installMode) {
        SetWindowText(GetDlgItem(hDlg, IDC_CFG_STATUS), STATUS_INSTALLING);
    } else if (detected == 1) {
        BYTE model = (BYTE)(gState.model < MODEL_COUNT ? gState.model : 0);
        wsprintf(text, STATUS_DETECTED, ModelNames[model]);
        SetWindowText(GetDlgItem(hDlg, IDC_CFG_STATUS), text);
    } else {
        SetWindowText(GetDlgItem(hDlg, IDC_CFG_STATUS), STATUS_NOT_DETECTED);
    }

    CheckDlgButton(hDlg, IDC_CFG_WARNINGS, pendingSettings.warnings);
}

static void WriteKey(LPCSTR key, LPCSTR value) {
    WritePrivateProfileString(INI_SECTION, key, value, INI_FILE);
}

static int ConfigOk(HWND hDlg) {
    DriverSettings& p = pendingSettings;
    p.comPort = PortOfSelection(CurrentSelection(hDlg));

    char text[TEXT_SIZE];
    wsprintf(text, INI_FMT_LIMIT, p.speedLimit);
    WriteKey(INI_KEY_LIMIT, text);

    if (p.comPort == 0)
        text[0] = 0;
    else
        wsprintf(text, INI_FMT_COM, p.comPort);
    WriteKey(INI_KEY_COM, text);

    if (p.irq == DefaultIrqForPort(p.comPort))
        text[0] = 0;
    else
        wsprintf(text, INI_FMT_INT, p.irq);
    WriteKey(INI_KEY_INT, text);

    if (p.portBase == DefaultBaseForPort(p.comPort))
        text[0] = 0;
    else
        wsprintf(text, INI_FMT_PORT, p.portBase);
    WriteKey(INI_KEY_PORT, text);

    if (gState.installMode) p.persistence = PERSISTENCE_NOT_MEASURED;
    wsprintf(text, INI_FMT_PERS, p.persistence);
    WriteKey(INI_KEY_PERS, text);

    wsprintf(text, INI_FMT_WARN, p.warnings);
    WriteKey(INI_KEY_WARN, text);

    // A new port, IRQ or address is taken up only when Windows restarts.
    int result = 0;
    if (p.comPort != gState.comPort || p.irq != gState.irq || p.portBase != gState.portBase ||
        gState.installMode)
        result = DRVCNF_RESTART;

    gState.speedLimit = p.speedLimit;
    gState.warnings = p.warnings;
    // "Not measured" is a note for the next load, not a persistence: the
    // receive interrupt would poll 65535 times after every burst.  The live
    // value keeps what the first enable measured.
    if (p.persistence != PERSISTENCE_NOT_MEASURED) gState.persistence = p.persistence;

    if (!gState.installMode && result == 0) ReconnectSynth();
    return result;
}

static void CommandConfig(HWND hDlg, WPARAM id) {
    switch (id) {
    case IDC_CFG_PORT: {
        LRESULT selection = CurrentSelection(hDlg);
        if ((WORD)selection != comboSelection) {
            comboSelection = (WORD)selection;
            pendingSettings.comPort = PortOfSelection(selection);
            // A new port starts from its own defaults; custom values were
            // for the old one.
            pendingSettings.irq = DefaultIrqForPort(pendingSettings.comPort);
            pendingSettings.portBase = DefaultBaseForPort(pendingSettings.comPort);
        }
        EnableAdvanced(hDlg);
        break;
    }
    case IDOK: EndDialog(hDlg, ConfigOk(hDlg)); break;
    case IDCANCEL: EndDialog(hDlg, 0); break;
    case IDC_CFG_ADVANCED:
        RunDialog(gState.hInstance, ADVANCED_TEMPLATE, hDlg, AdvancedDlgProc);
        break;
    case IDC_CFG_ABOUT: RunDialog(gState.hInstance, ABOUT_TEMPLATE, hDlg, AboutDlgProc); break;
    case IDC_CFG_WARNINGS:
        pendingSettings.warnings = pendingSettings.warnings ? 0 : 1;
        CheckDlgButton(hDlg, IDC_CFG_WARNINGS, pendingSettings.warnings);
        break;
    default: break;
    }
}

BOOL KELMID_CALLBACK ConfigDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT: PaintBitmap(hDlg, SETUP_LOGO, SETUP_LOGO_X, SETUP_LOGO_Y); return 0;
    case WM_INITDIALOG: InitConfig(hDlg); return 1;
    case WM_COMMAND: CommandConfig(hDlg, wParam); return 1;
    }
    return 0;
}
