// The driver's one state record, its load values, and the small helpers that
// every subsystem shares: critical sections, client notification and the
// MIDI message-length tables.
#include "core/state.h"

#include "core/settings.h"
#include "link/link.h"
#include "platform/hw.h"
#include "platform/windows.h"
#include "serial/serial.h"

// The UART register addresses the record starts out with are those of COM1,
// so that nothing points at an unknown port before the settings are read.
#define LOAD_PORT_BASE 0x3F8
#define LOAD_PERSISTENCE 300

// The load image, built at compile time: gState is constant-initialised from
// it (no start-up code runs), and a reload copies it again.
static constexpr DriverState LoadState()
{
    DriverState s{};
    s.comPort = 0;
    s.portBase = 0xFFFF;
    s.irq = 0xFFFF;
    s.speedLimit = NO_SPEED_LIMIT;
    s.persistence = LOAD_PERSISTENCE;
    s.warnings = 1;
    s.portConfigured = 0;
    s.installMode = 0;
    s.debugBoxes = 0;

    s.linkSpeed = LINK_SPEED_38K4;
    s.hostSpeed = 0;
    s.model = 0;
    s.replyAck = 0;
    s.linkBusy = 0;
    s.portHeld = 0;
    s.vcdEntry = 0;

    s.uartOpen = 0;
    s.fifoPresent = 0;
    s.portThr = LOAD_PORT_BASE + UART_THR;
    s.portRbr = LOAD_PORT_BASE + UART_RBR;
    s.portDll = LOAD_PORT_BASE + UART_DLL;
    s.portIer = LOAD_PORT_BASE + UART_IER;
    s.portDlm = LOAD_PORT_BASE + UART_DLM;
    s.portIir = LOAD_PORT_BASE + UART_IIR;
    s.portLcr = LOAD_PORT_BASE + UART_LCR;
    s.portMcr = LOAD_PORT_BASE + UART_MCR;
    s.portLsr = LOAD_PORT_BASE + UART_LSR;
    s.portMsr = LOAD_PORT_BASE + UART_MSR;
    s.eoiCommands = 0;
    s.irqMask = 0;
    s.savedPicMasks = 0;
    s.savedVector = 0;
    s.pollCountdown = 0;

    s.inputClients = 0;

    s.matchState = MatchIdle;
    s.matchLen = 0;
    return s;
}

static constexpr DriverState kLoadState = LoadState();

DriverState gState = kLoadState;

void ResetDriverStateForLoad(void)
{
    gState = kLoadState;
    // The setup dialog's pending copy is the other static record of core.
    ResetSettingsForLoad();
}

WORD DisableInts(void)
{
    WORD saved = CpuInterruptsEnabled();
    CpuDisableInterrupts();
    return saved;
}

void RestoreInts(WORD saved)
{
    // Only the outermost section turns interrupts back on: an inner pair
    // found them off and leaves them off.
    if (saved)
        CpuEnableInterrupts();
}

DWORD NotifyClient(const ClientHead* client, UINT message, DWORD param1, DWORD param2)
{
    DWORD callback = client->dwCallback;
    if (callback == 0)
        return 0;
    // The high word of the open flags is the callback type; we may be at
    // interrupt time, so the call must stay on our stack.
    UINT flags = (UINT)(HIWORD(client->dwFlags) | DCB_NOSWITCH);
    return (DWORD)DriverCallback(callback, flags, client->hMidi, message, client->dwInstance,
                                 param1, param2);
}

// By high nibble 8..F: note off, note on, key pressure, control change,
// program change, channel pressure, pitch bend; F is no channel message.
const BYTE ChannelMessageLength[8] = {3, 3, 3, 3, 2, 2, 3, 0};

// By status F0..FF.  F0 counts only itself: the rest of a system-exclusive
// message has no fixed length.
const BYTE SystemMessageLength[16] = {1, 2, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
