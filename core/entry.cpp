// The driver module as Windows sees it: the library entry, WEP and
// DRIVERPROC, through which MMSYSTEM and the Drivers applet load, enable,
// configure, install, remove and disable the driver.
#include "core/entry.h"

#include "core/module.h"
#include "core/settings.h"
#include "core/state.h"
#include "link/link.h"
#include "platform/farmem.h"
#include "platform/windows.h"
#include "serial/serial.h"
#include "ui/ui.h"

#define TEXT_VERSION_TOO_OLD "ERROR - Driver requires Windows Version 3.1 or later !"
#define INSTALL_COM_VALUE "-1"
#define PERS_TEXT_SIZE 8

extern "C" int KELMID_LIBENTRY LibMain(HINSTANCE hInstance, WORD dataSegment, WORD heapSize,
                                       LPSTR commandLine) {
    // The local heap over our data segment, when the module header asks for
    // one; its result does not stop the load.
    if (heapSize != 0) InitLocalHeap(heapSize);
    gState.hInstance = hInstance;
    return 1;
}

extern "C" int KELMID_EXPORT WEP(int exitType) { return 1; }

WORD WindowsVersionOk(void) {
    // GetVersion gives the major version in the low byte.
    WORD raw = LOWORD(GetVersion());
    WORD version = (WORD)((LOBYTE(raw) << 8) | HIBYTE(raw));
    // The version the module is marked for is the oldest it runs on.
    return version >= KELMID_MODULE_WINVER ? 1 : 0;
}

static LRESULT DriverLoad(void) {
    if (WindowsVersionOk()) return 1;
    MessageBox(0, TEXT_VERSION_TOO_OLD, KELMID_DISPLAY_NAME, MB_SYSTEMMODAL | MB_ICONHAND);
    return 0;
}

static LRESULT DriverEnable(void) {
    if (++gState.enableCount != 1) return 0;

    ReadSettings(gState.speedLimit, gState.comPort, gState.irq, gState.portBase, gState.warnings,
                 gState.persistence);
    if (!gState.portConfigured) return 0;

    // The port is only borrowed for the probe; the devices claim it when
    // they are opened.  Installation's "-1" names no port to probe.
    if (gState.comPort >= 1 && gState.comPort <= COM_PORT_COUNT) {
        AcquireComPort();
        gState.fifoPresent = DetectFifo(gState.portBase);
        ReleaseComPort();
    }

    if (gState.persistence == PERSISTENCE_NOT_MEASURED) {
        gState.persistence = CalibratePersistence();
        char text[PERS_TEXT_SIZE];
        wsprintf(text, INI_FMT_PERS, gState.persistence);
        WritePrivateProfileString(INI_SECTION, INI_KEY_PERS, text, INI_FILE);
    }
    return 0;
}

static LRESULT DriverDisable(void) {
    if (gState.enableCount == 0) return 0;
    if (--gState.enableCount != 0) return 0;
    if (gState.installMode) return 0;

    // Leave the synthesizer at the rate it starts at, so that the next
    // session (or another program) finds it there.
    WORD keptLimit = gState.speedLimit;
    gState.speedLimit = LINK_SPEED_38K4;
    ReconnectSynth();
    ReleasePort();
    gState.speedLimit = keptLimit;
    return 0;
}

extern "C" LRESULT KELMID_EXPORT DRIVERPROC(DWORD dwDriverID, HDRVR hDriver, UINT message,
                                            LPARAM lParam1, LPARAM lParam2) {
    switch (message) {
    case DRV_LOAD: return DriverLoad();
    case DRV_ENABLE: return DriverEnable();
    case DRV_OPEN:
    case DRV_CLOSE:
    case DRV_FREE:
    case DRV_QUERYCONFIGURE: return 1;
    case DRV_DISABLE: return DriverDisable();
    case DRV_CONFIGURE:
        return (LRESULT)(SHORT)RunSetupDialog((HWND)LOWORD(lParam1), gState.hInstance);
    case DRV_INSTALL:
        return (LRESULT)(SHORT)WritePrivateProfileString(INI_SECTION, INI_KEY_COM,
                                                         INSTALL_COM_VALUE, INI_FILE_INSTALL);
    case DRV_REMOVE: {
        LRESULT written = (LRESULT)(SHORT)WritePrivateProfileString(INI_SECTION, 0, 0, INI_FILE);
        gState.installMode = 1;
        return written;
    }
    default: return DefDriverProc(dwDriverID, hDriver, message, lParam1, lParam2);
    }
}

DWORD CopyCapsOut(FARPTR caps, DWORD size, const void* local, WORD localSize) {
    WORD n = LOWORD(size);
    if (n > localSize) n = localSize;
    if (n != 0) FarCopyOut(caps, local, n);
    return MMSYSERR_NOERROR;
}
