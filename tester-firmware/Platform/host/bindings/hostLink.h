// The simulated board's two UARTs on the outside: where the terminal's
// bytes go, and what the link (UART4) is joined to.
//
// Terminal (USART1): every byte is written as it starts on the line, in one
// write(2) (or one call of a capture sink), unchanged and unbuffered, to
// standard output by default; it then takes its line time at the
// configured baud rate (10 bits a byte at 115200: about 87 us) in simulated
// time. Should a transmit be longer than its time-out, only the bytes that
// start within the time-out are written.
//
// Link (UART4): joined either to a serial device (a pty or a USB-serial
// adapter; raw, non-blocking, 9600 8N1 when it is a terminal) or to an
// in-process peer (a scripted DUT). Both directions are paced at the line
// rate that UART4 is set up for (10 bits a byte at 9600: about 1.0417 ms);
// the UART model (modelUsart.cpp) keeps that timing and the receiver's
// behaviour (data register, overrun, see stm32l4xx_hal_uart.h). The line has
// no flow control: a byte that the outside does not take (device buffer
// full, device hung up) is lost, as it would be on the wire.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- terminal
// Terminal bytes go to `fd` (not closed by the board). Default: 1.
void hostTerminalUseFd(int fd);
// Terminal bytes go to the file `path`, created or truncated. False, with
// the reason on standard error, when it cannot be opened.
bool hostTerminalOpen(const char *path);
// Every byte goes to `sink` instead, as it starts on the line; `burst` is
// true for a byte that starts on an idle line (the first of a transmit),
// false for one that follows the byte before it back to back. Null goes
// back to the descriptor.
typedef void (*HostTerminalSink)(void *ctx, const uint8_t *data, size_t len, bool burst);
void hostTerminalCapture(HostTerminalSink sink, void *ctx);

// ---- link to a serial device
// Opens `path` as the link (O_RDWR | O_NOCTTY | O_NONBLOCK) and, if it is a
// terminal, sets it raw at 9600 8N1. False, with the reason on standard
// error, when it cannot be opened or set up.
bool hostLinkOpen(const char *path);
// The link is the descriptor `fd` (a socketpair or pty end of a test); the
// board makes it non-blocking and does not close it.
void hostLinkUseFd(int fd);

// ---- link to an in-process peer
// Told every byte that the tester sends, with the simulated time at which
// its stop bit ends (the byte is then complete at the peer). Runs wherever
// the board notices that the byte has left (a register access, an
// interrupt point, the idle wait); it may call hostLinkPeerSend but no
// kernel or HAL call.
struct HostLinkPeer {
  void *ctx;
  void (*testerByte)(void *ctx, uint8_t byte, uint64_t atUs);
};
// Joins the link to `peer` (the object must outlive the binding); null
// detaches it.
void hostLinkAttachPeer(const HostLinkPeer *peer);
// The peer starts sending `byte` at simulated time `atUs`, or once the line
// is free after the bytes already under way; it reaches the tester's
// receiver one byte time later. False when the line's queue (256 bytes) is
// full.
bool hostLinkPeerSend(uint8_t byte, uint64_t atUs);
// Simulated time at which the last byte queued so far will have arrived.
uint64_t hostLinkPeerLineFreeUs(void);

// Line time of one byte on the link as UART4's registers set it up (9600
// 8N1 until then), in nanoseconds.
uint64_t hostLinkByteTimeNs(void);
