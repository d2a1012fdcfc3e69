// The UART's and the 8259A pair's registers and bits, by their datasheet
// names: every port the driver programs is named here, and nowhere else.
#pragma once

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

#define UART_IER_RDI 0x01     // received data available
#define UART_IIR_NO_INT 0x01  // no interrupt pending
#define UART_IIR_FIFO_BITS 0xC0
#define UART_FCR_ENABLE 0x01
#define UART_FCR_CLEAR_RCVR 0x02
#define UART_FCR_CLEAR_XMIT 0x04
#define UART_LCR_DLAB 0x80
#define UART_LCR_WLEN8 0x03  // 8 data bits, no parity, 1 stop bit
#define UART_MCR_DTR 0x01
#define UART_MCR_RTS 0x02
#define UART_MCR_OUT2 0x08
#define UART_LSR_DR 0x01  // data ready
#define UART_LSR_OE 0x02
#define UART_LSR_PE 0x04
#define UART_LSR_FE 0x08
#define UART_LSR_BI 0x10
#define UART_LSR_ERRORS 0x0E  // overrun, parity, framing
#define UART_LSR_THRE 0x20
#define UART_LSR_TEMT 0x40

// 8259A interrupt controllers.
#define PIC_MASTER_CMD 0x20
#define PIC_MASTER_IMR 0x21
#define PIC_SLAVE_CMD 0xA0
#define PIC_SLAVE_IMR 0xA1

#define UART_REGISTER_SPAN 8  // base .. base + 7
#define PIC_IRQ_COUNT 16
#define PIC_EOI_SPECIFIC 0x60  // specific end of interrupt, plus the level
