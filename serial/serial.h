// Serial port: port arbitration, UART and 8259 programming, the polled
// transmitter and the receive interrupt.
#pragma once

#include "platform/types.h"

// UART registers (offsets from the base) and their bits.
#define UART_RBR 0  // receive buffer (read, DLAB 0)
#define UART_THR 0  // transmit holding (write, DLAB 0)
#define UART_DLL 0  // divisor latch low (DLAB 1)
#define UART_IER 1  // interrupt enable (DLAB 0)
#define UART_DLM 1  // divisor latch high (DLAB 1)
#define UART_IIR 2  // interrupt identification (read)
#define UART_FCR 2  // FIFO control (write)
#define UART_LCR 3  // line control
#define UART_MCR 4  // modem control
#define UART_LSR 5  // line status
#define UART_MSR 6  // modem status
#define UART_SCR 7  // scratch

#define UART_IER_RDI 0x01      // received data available
#define UART_IIR_NO_INT 0x01   // no interrupt pending
#define UART_IIR_FIFO_BITS 0xC0
#define UART_FCR_ENABLE 0x01
#define UART_FCR_CLEAR_RCVR 0x02
#define UART_FCR_CLEAR_XMIT 0x04
#define UART_LCR_DLAB 0x80
#define UART_LCR_WLEN8 0x03    // 8 data bits, no parity, 1 stop bit
#define UART_MCR_DTR 0x01
#define UART_MCR_RTS 0x02
#define UART_MCR_OUT2 0x08
#define UART_LSR_DR 0x01       // data ready
#define UART_LSR_OE 0x02
#define UART_LSR_PE 0x04
#define UART_LSR_FE 0x08
#define UART_LSR_BI 0x10
#define UART_LSR_ERRORS 0x0E   // overrun, parity, framing
#define UART_LSR_THRE 0x20
#define UART_LSR_TEMT 0x40

// 8259A interrupt controllers.
#define PIC_MASTER_CMD 0x20
#define PIC_MASTER_IMR 0x21
#define PIC_SLAVE_CMD 0xA0
#define PIC_SLAVE_IMR 0xA1

// Virtual COM device API functions (DX).
#define VCD_API_ACQUIRE_PORT 4
#define VCD_API_FREE_PORT 5

#define UART_REGISTER_SPAN 8  // base .. base + 7
#define PIC_IRQ_COUNT 16
#define PIC_EOI_SPECIFIC 0x60  // specific end of interrupt, plus the level

// Divisor of the 38,400 baud the port is opened at (1.8432 MHz / 16 / 3).
#define UART_DIVISOR_OPEN 3
// SetHostSpeed's index for "back to the rate of the open".
#define HOST_SPEED_OPEN_RATE 0xFFFF
// How many waiting bytes OpenSerialPort reads before it gives up on a
// receiver that never empties (no UART at the address reads FFh forever).
#define UART_OPEN_DRAIN_LIMIT 64

// Port access to UART and 8259 registers: the access followed by the I/O
// recovery delay, so that two consecutive accesses are always separated.
BYTE ReadPortDelayed(WORD port);
void WritePortDelayed(WORD port, BYTE value);

// 1 when `base` can address a UART the driver may program: not 0, and all
// eight registers below the top of the I/O space.
WORD UartBaseValid(WORD base);

extern const BYTE VectorTable[16];
extern const WORD IrqMaskTable[16];
extern const WORD EoiTable[16];

void AcquireComPort(void);
void ReleaseComPort(void);
WORD DetectFifo(WORD base);
WORD OpenSerialPort(void);
void CloseSerialPort(void);
void EnableUartIrq(void);
void DisableUartIrq(void);
void InstallSerialIsr(void);
void RestoreIrqVector(void);
void DrainReceiver(void);
void SetHostSpeed(WORD index);
WORD ClaimPort(void);
void ReleasePort(void);

// Transmitter.
void SendByte(BYTE value);

// Receive interrupt and persistence.
void KELMID_INTERRUPT SerialIsr(void);
WORD CalibratePersistence(void);
