// The simulated board's UARTs on the outside (see hostLink.h): the
// terminal's sink, and the link's binding, line pacing and receiver.
//
// The receiver plays the chip: a byte whose stop bit has ended goes into
// UART4's data register (RDR, RXNE set) if that is empty, and otherwise is
// lost and latches the overrun flag (ORE). The interrupt is due while
// (RXNE and RXNEIE) or (ORE and RXNEIE/EIE), and is taken when UART4's
// interrupt is enabled in the interrupt controller, interrupts are not
// masked (the board services decide that) and no test holds it. Interrupts
// are masked on this board only inside kernel critical sections, which
// take no simulated time; a late look at the receiver therefore never
// counts as an overrun (see feedReceiver).
#include "hostLink.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "halHost.h"
#include "hostBoard.h"

// hostLinkTty.cpp (kept apart: the terminal interface's names clash with
// the UART register names).
bool hostLinkSetRaw9600(int fd, const char *path);

USART_TypeDef hostUsart1;
USART_TypeDef hostUart4;

namespace {

// ---------------------------------------------------------------- terminal

struct Terminal {
  int fd = 1;
  bool ownsFd = false;
  HostTerminalSink sink = nullptr;
  void *sinkCtx = nullptr;
};

Terminal terminal;

void writeAll(int fd, const uint8_t *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // nobody listens: the bytes are gone, as on the wire
    }
    data += n;
    len -= (size_t)n;
  }
}

// ---------------------------------------------------------------- link

constexpr size_t rxQueueLen = 256;
constexpr uint64_t hangupRetryUs = 100000;

struct RxItem {
  uint8_t byte;
  uint64_t atUs;  // stop bit ends
};

struct Link {
  int fd = -1;
  bool ownsFd = false;
  uint64_t hungUpUntilUs = 0;  // device hung up: do not read before then
  const HostLinkPeer *peer = nullptr;
  uint64_t byteNs = 10ull * 1000000000ull / 9600;
  RxItem rx[rxQueueLen];
  size_t rxHead = 0;
  size_t rxCount = 0;
  uint64_t rxLineFreeNs = 0;  // the last queued byte has arrived by then
  bool holdRx = false;
  bool stallTx = false;
  bool irqRegistered = false;
};

Link uart4Line;

bool queueRx(uint8_t byte, uint64_t startNs) {
  if (uart4Line.rxCount == rxQueueLen) {
    return false;
  }
  uint64_t start = startNs > uart4Line.rxLineFreeNs ? startNs : uart4Line.rxLineFreeNs;
  uint64_t end = start + uart4Line.byteNs;
  uart4Line.rxLineFreeNs = end;
  uart4Line.rx[(uart4Line.rxHead + uart4Line.rxCount) % rxQueueLen] = {byte, (end + 999) / 1000};
  uart4Line.rxCount++;
  return true;
}

// Takes what the serial device has, as far as the queue has room. The
// bytes are already on the PC, so the first one has arrived now and the
// rest follow one byte time apart.
void drainDevice(uint64_t nowUs) {
  if (uart4Line.fd < 0 || nowUs < uart4Line.hungUpUntilUs) {
    return;
  }
  uint8_t buf[64];
  while (uart4Line.rxCount < rxQueueLen) {
    size_t room = rxQueueLen - uart4Line.rxCount;
    ssize_t n = read(uart4Line.fd, buf, room < sizeof buf ? room : sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    if (n <= 0) {
      // Hung up (EOF, or EIO from a pty without its other side): look
      // again a little later, the other side may come back.
      uart4Line.hungUpUntilUs = nowUs + hangupRetryUs;
      return;
    }
    uint64_t nowNs = nowUs * 1000;
    uint64_t startNs = nowNs > uart4Line.byteNs ? nowNs - uart4Line.byteNs : 0;
    for (ssize_t i = 0; i < n; i++) {
      queueRx(buf[i], startNs);
    }
  }
}

void receiverTake(uint8_t byte) {
  USART_TypeDef *u = &hostUart4;
  if ((u->CR1 & (USART_CR1_UE | USART_CR1_RE)) != (USART_CR1_UE | USART_CR1_RE)) {
    return;  // receiver off: the byte passes unseen
  }
  if (u->ISR & USART_ISR_RXNE) {
    u->ISR |= USART_ISR_ORE;
    return;
  }
  u->RDR = byte;
  u->ISR |= USART_ISR_RXNE;
}

bool irqDue();

// Moves the bytes that have arrived by now into the receiver, in order. A
// byte waits in the line queue while the receiver holds one whose
// interrupt can be taken: that interrupt comes first, as it would have on
// the chip. The board only looks at its sources now and then, and on the
// wall clock the PC may stall it for longer than a byte time; that is no
// overrun of the real board, whose interrupt is taken within microseconds.
// Overruns thus come from a receiver whose interrupt cannot be taken:
// reception not armed, the interrupt disabled, or held by a test.
void feedReceiver(uint64_t nowUs) {
  while (uart4Line.rxCount > 0 && uart4Line.rx[uart4Line.rxHead].atUs <= nowUs) {
    if ((hostUart4.ISR & USART_ISR_RXNE) && irqDue()) {
      return;
    }
    receiverTake(uart4Line.rx[uart4Line.rxHead].byte);
    uart4Line.rxHead = (uart4Line.rxHead + 1) % rxQueueLen;
    uart4Line.rxCount--;
  }
}

bool irqDue() {
  if (uart4Line.holdRx || !hostNvicEnabled(UART4_IRQn)) {
    return false;
  }
  const USART_TypeDef *u = &hostUart4;
  bool rxne = (u->ISR & USART_ISR_RXNE) && (u->CR1 & USART_CR1_RXNEIE);
  bool ore = (u->ISR & USART_ISR_ORE) && ((u->CR1 & USART_CR1_RXNEIE) || (u->CR3 & USART_CR3_EIE));
  return rxne || ore;
}

bool serviceLink(void *, uint64_t nowUs) {
  drainDevice(nowUs);
  feedReceiver(nowUs);
  if (!irqDue()) {
    return false;
  }
  UART4_IRQHandler();
  return true;
}

uint64_t nextLinkEventUs(void *) {
  uint64_t now = hostNowUs();
  drainDevice(now);
  if (irqDue()) {
    return now;
  }
  uint64_t next = UINT64_MAX;
  if (uart4Line.rxCount > 0) {
    next = uart4Line.rx[uart4Line.rxHead].atUs;
  }
  if (uart4Line.fd >= 0 && uart4Line.hungUpUntilUs > now && uart4Line.hungUpUntilUs < next) {
    next = uart4Line.hungUpUntilUs;
  }
  return next;
}

int linkWaitFd(void *) {
  if (uart4Line.fd < 0 || hostNowUs() < uart4Line.hungUpUntilUs || uart4Line.rxCount == rxQueueLen) {
    return -1;
  }
  return uart4Line.fd;
}

const HostIrqSource linkIrqSource = {nullptr, serviceLink, nextLinkEventUs, linkWaitFd};

void dropDevice() {
  if (uart4Line.fd >= 0 && uart4Line.ownsFd) {
    close(uart4Line.fd);
  }
  uart4Line.fd = -1;
  uart4Line.ownsFd = false;
  uart4Line.hungUpUntilUs = 0;
}

}  // namespace

// ------------------------------------------------------------------ terminal

void hostTerminalUseFd(int fd) {
  hostTerminalReset();
  terminal.fd = fd;
}

bool hostTerminalOpen(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    fprintf(stderr, "terminal %s: %s\n", path, strerror(errno));
    return false;
  }
  hostTerminalReset();
  terminal.fd = fd;
  terminal.ownsFd = true;
  return true;
}

void hostTerminalCapture(HostTerminalSink sink, void *ctx) {
  terminal.sink = sink;
  terminal.sinkCtx = ctx;
}

void hostTerminalWrite(const uint8_t *data, size_t len) {
  if (terminal.sink != nullptr) {
    terminal.sink(terminal.sinkCtx, data, len);
    return;
  }
  writeAll(terminal.fd, data, len);
}

void hostTerminalReset(void) {
  if (terminal.ownsFd) {
    close(terminal.fd);
  }
  terminal = Terminal{};
}

// ------------------------------------------------------------------ link

bool hostLinkOpen(const char *path) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "link %s: %s\n", path, strerror(errno));
    return false;
  }
  if (isatty(fd) && !hostLinkSetRaw9600(fd, path)) {
    close(fd);
    return false;
  }
  dropDevice();
  uart4Line.fd = fd;
  uart4Line.ownsFd = true;
  return true;
}

void hostLinkUseFd(int fd) {
  dropDevice();
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) {
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  uart4Line.fd = fd;
}

void hostLinkAttachPeer(const HostLinkPeer *peer) { uart4Line.peer = peer; }

bool hostLinkPeerSend(uint8_t byte, uint64_t atUs) { return queueRx(byte, atUs * 1000); }

uint64_t hostLinkPeerLineFreeUs(void) { return (uart4Line.rxLineFreeNs + 999) / 1000; }

uint64_t hostLinkByteTimeNs(void) { return uart4Line.byteNs; }

void hostLinkTestHoldRx(bool hold) { uart4Line.holdRx = hold; }

void hostLinkTestStallTx(bool stall) { uart4Line.stallTx = stall; }

void hostLinkRegisterIrq(void) {
  if (uart4Line.irqRegistered) {
    return;
  }
  hostIrqRegister(&linkIrqSource);
  uart4Line.irqRegistered = true;
}

void hostLinkConfigure(uint32_t baud, uint32_t frameBits) {
  if (baud == 0) {
    return;
  }
  uart4Line.byteNs = (uint64_t)frameBits * 1000000000ull / baud;
}

bool hostLinkTxReady(void) { return !uart4Line.stallTx; }

void hostLinkTxByte(uint8_t byte, uint64_t doneUs) {
  if (uart4Line.peer != nullptr && uart4Line.peer->testerByte != nullptr) {
    uart4Line.peer->testerByte(uart4Line.peer->ctx, byte, doneUs);
  }
  if (uart4Line.fd < 0) {
    return;
  }
  ssize_t n;
  do {
    n = write(uart4Line.fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  // A byte the device does not take (full, hung up) is lost on the wire.
}

void hostLinkReset(void) {
  dropDevice();
  uart4Line.peer = nullptr;
  uart4Line.byteNs = 10ull * 1000000000ull / 9600;
  uart4Line.rxHead = 0;
  uart4Line.rxCount = 0;
  uart4Line.rxLineFreeNs = 0;
  uart4Line.holdRx = false;
  uart4Line.stallTx = false;
  uart4Line.irqRegistered = false;
  memset(&hostUart4, 0, sizeof hostUart4);
  memset(&hostUsart1, 0, sizeof hostUsart1);
}
