// The [kelmid.drv] section of SYSTEM.INI: reading the six configuration keys
// with their defaults, the hex text the "limit" and "port" keys hold, the
// "debug" key, and what the BIOS knows about the COM ports.
//
// Nothing is cached: every read goes to the file again.  The key names and
// the text formats every writer uses are in core/settings.h.
#include "core/settings.h"

#include "core/state.h"
#include "link/link.h"
#include "platform/hw.h"
#include "platform/windows.h"

DriverSettings pendingSettings = {0, 0, 0, 0, 0, 0};

// Text values are read into 16 characters of which 15 are offered, and the
// 16th is made a terminator whatever the read left there.
#define SETTING_TEXT_SIZE 16
#define SETTING_TEXT_OFFERED (SETTING_TEXT_SIZE - 1)

// "warn" absent (or 2): the driver has never been set up.
#define WARN_NEVER_SET_UP 2
#define DEFAULT_LIMIT_INDEX LINK_SPEED_115K2
#define DEFAULT_PORT_TEXT "0"

#define BIOS_COM_TABLE 0  // 0040h:0000, one word per port
#define BIOS_COM_ENTRY_SIZE 2
#define DEFAULT_IRQ_COM13 4
#define DEFAULT_IRQ_COM24 3

static void ReadSettingText(LPCSTR key, LPCSTR defaultValue, char* text) {
    GetPrivateProfileString(INI_SECTION, key, defaultValue, text, SETTING_TEXT_OFFERED, INI_FILE);
    text[SETTING_TEXT_SIZE - 1] = '\0';
}

void ReadSettings(WORD& speedLimit, WORD& comPort, WORD& irq, WORD& portBase, WORD& warnings,
                  WORD& persistence) {
    char text[SETTING_TEXT_SIZE];
    char defaultLimit[SETTING_TEXT_SIZE];

    WORD warn = GetPrivateProfileInt(INI_SECTION, INI_KEY_WARN, WARN_NEVER_SET_UP, INI_FILE);
    if (warn == WARN_NEVER_SET_UP) {
        // Never set up: install mode, with the boxes on.
        gState.installMode = 1;
        warn = 1;
    }
    warnings = warn;

    WORD com = GetPrivateProfileInt(INI_SECTION, INI_KEY_COM, 0, INI_FILE);
    comPort = com;
    gState.portConfigured = (com != 0) ? 1 : 0;

    wsprintf(defaultLimit, INI_FMT_LIMIT, DEFAULT_LIMIT_INDEX);
    ReadSettingText(INI_KEY_LIMIT, defaultLimit, text);
    // An empty value is "no limit", unlike an absent key.
    speedLimit = (text[0] == '\0') ? (WORD)NO_SPEED_LIMIT : ParseHexSetting(text);

    WORD irqRead = GetPrivateProfileInt(INI_SECTION, INI_KEY_INT, 0, INI_FILE);
    irq = (irqRead == 0) ? DefaultIrqForPort(com) : irqRead;

    ReadSettingText(INI_KEY_PORT, DEFAULT_PORT_TEXT, text);
    WORD base = ParseHexSetting(text);
    portBase = (base == 0) ? DefaultBaseForPort(com) : base;

    persistence = GetPrivateProfileInt(INI_SECTION, INI_KEY_PERS,
                                       (int)(SHORT)PERSISTENCE_NOT_MEASURED, INI_FILE);
}

WORD ParseHexSetting(LPCSTR text) {
    // No validation and no "0x": every character up to the end or an 'h'
    // counts as a digit, whatever value it gives.
    WORD value = 0;
    const char* p;
    for (p = text; *p != '\0' && *p != 'h' && *p != 'H'; p++) {
        signed char ch = (signed char)*p;
        SHORT digit;
        if (ch >= '0' && ch <= '9')
            digit = (SHORT)(ch - 0x30);
        else if (ch >= 'a' && ch <= 'f')
            digit = (SHORT)(ch - 0x57);
        else
            digit = (SHORT)(ch - 0x37);
        value = (WORD)(value * 16 + (WORD)digit);
    }
    return value;
}

WORD DefaultIrqForPort(WORD com) {
    switch (com) {
    case 1:
    case 3: return DEFAULT_IRQ_COM13;
    case 2:
    case 4: return DEFAULT_IRQ_COM24;
    default: return NO_IRQ;
    }
}

// The base address the BIOS found for COM1..COM4; the caller checks com.
static WORD BiosComBase(WORD com) {
    return BiosDataWord((WORD)(BIOS_COM_TABLE + (com - 1) * BIOS_COM_ENTRY_SIZE));
}

WORD DefaultBaseForPort(WORD com) {
    SHORT n = (SHORT)com;
    if (n < 1 || n > COM_PORT_COUNT) return 0;
    return BiosComBase(com);
}

WORD ComPortPresent(WORD com) {
    if (com == 0 || com > COM_PORT_COUNT) return 0;
    return BiosComBase(com) != 0 ? 1 : 0;
}

WORD ReadDebugFlag(void) {
    return GetPrivateProfileInt(INI_SECTION, INI_KEY_DEBUG, 0, INI_FILE) != 0 ? 1 : 0;
}
