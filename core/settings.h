// The [kelmid.drv] section of SYSTEM.INI: key names, text formats, reading.
#pragma once

#include "platform/types.h"

struct DriverSettings {
    WORD speedLimit;
    WORD comPort;
    WORD irq;
    WORD portBase;
    WORD warnings;
    WORD persistence;
};

extern DriverSettings pendingSettings;

#define INI_FILE "system.ini"
#define INI_FILE_INSTALL "SYSTEM.INI"
#define INI_SECTION "kelmid.drv"
#define INI_KEY_COM "com"
#define INI_KEY_PORT "port"
#define INI_KEY_INT "int"
#define INI_KEY_LIMIT "limit"
#define INI_KEY_PERS "pers"
#define INI_KEY_WARN "warn"
#define INI_KEY_DEBUG "debug"
#define INI_FMT_LIMIT "%02Xh"
#define INI_FMT_COM "%d"
#define INI_FMT_INT "%d"
#define INI_FMT_PORT "%03Xh"
#define INI_FMT_PERS "%d"
#define INI_FMT_WARN "%d"

// Values of the settings that more than one reader and writer test for.
#define COM_PORT_COUNT 4                 // COM1..COM4
#define NO_IRQ 0xFFFF                    // the default IRQ of no port
#define PERSISTENCE_NOT_MEASURED 0xFFFF  // "pers" = -1

void ReadSettings(WORD& speedLimit, WORD& comPort, WORD& irq, WORD& portBase, WORD& warnings,
                  WORD& persistence);
WORD ParseHexSetting(LPCSTR text);
WORD DefaultIrqForPort(WORD com);
WORD DefaultBaseForPort(WORD com);
WORD ComPortPresent(WORD com);
WORD ReadDebugFlag(void);
