// The polled byte transmitter.
//
// There is no transmit interrupt: the sender polls THRE and writes.  The
// receive interrupt can preempt a send and, through an application's
// callback, send again; such a nested call must not touch the UART, since
// the interrupted one is between its THRE test and its THR write.  It leaves
// its byte in txQueue for the interrupted call (the active sender), which
// sends everything queued behind its own byte before it lets go of txBusy.
#include "core/state.h"
#include "platform/hw.h"
#include "serial/serial.h"

#define TX_INDEX_MASK (TX_QUEUE_SIZE - 1)

// Reading LSR clears its error bits, and they describe the received byte
// at the head of the receiver: a THRE poll would take a bad byte's framing
// or overrun error before the receive interrupt saw it, and the byte would
// pass as good.  So the errors a poll sees are kept for the interrupt, and
// the read and the keeping are one step with respect to it.
static BYTE ReadLineStatusForSend(void) {
    WORD saved = DisableInts();
    BYTE lsr = ReadPortDelayed(gState.portLsr);
    if (lsr & UART_LSR_DR) gState.rxErrorsSeen |= (BYTE)(lsr & UART_LSR_ERRORS);
    RestoreInts(saved);
    return lsr;
}

static void WriteWhenEmpty(BYTE value) {
    while (!(ReadLineStatusForSend() & UART_LSR_THRE)) {
    }
    WritePortDelayed(gState.portThr, value);
}

void SendByte(BYTE value) {
    if (!gState.uartOpen) return;

    if (CpuExchangeByte(&gState.txBusy, 1) != 0) {
        // Nested: queue it, or drop it when the ring is full.
        WORD next = (WORD)((gState.txHead + 1) & TX_INDEX_MASK);
        if (next == gState.txTail) return;
        gState.txQueue[gState.txHead] = value;
        gState.txHead = next;
        return;
    }

    WriteWhenEmpty(value);
    for (;;) {
        // The emptiness test and the release of txBusy are one step for the
        // interrupt: a nested call in between would otherwise queue a byte
        // that nobody sends until some later call, after that call's own.
        WORD saved = DisableInts();
        if (gState.txTail == gState.txHead) {
            gState.txBusy = 0;
            RestoreInts(saved);
            return;
        }
        RestoreInts(saved);
        WriteWhenEmpty(gState.txQueue[gState.txTail]);
        gState.txTail = (WORD)((gState.txTail + 1) & TX_INDEX_MASK);
    }
}
