// The simulated board's UARTs on the outside (see hostLink.h): the
// terminal's sink, and the link's binding to a serial device or an
// in-process peer. What happens on the lines themselves (line times, the
// receiver, overrun) is the UART model's, modelUsart.cpp.
#include "hostLink.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "boardInternal.h"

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

constexpr uint64_t hangupRetryUs = 100000;

struct Link {
  int fd = -1;
  bool ownsFd = false;
  uint64_t hungUpUntilUs = 0;  // device hung up: do not read before then
  const HostLinkPeer *peer = nullptr;
};

Link uart4Line;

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

void hostTerminalWrite(const uint8_t *data, size_t len, bool burst) {
  if (terminal.sink != nullptr) {
    terminal.sink(terminal.sinkCtx, data, len, burst);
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

bool hostLinkPeerSend(uint8_t byte, uint64_t atUs) { return hostLinkQueueRx(byte, atUs * 1000); }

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
}

// Takes what the serial device has, as far as the line queue has room. The
// far end has paced the bytes on the line and they are on the PC now: each
// has arrived, however many came in one read. The receiver holds a byte
// that finds RDR full as the chip's does (modelUsart.cpp), so a burst that
// the PC delivers at once is not lost where a real line would not lose it.
void hostLinkDrainDevice(uint64_t nowUs) {
  if (uart4Line.fd < 0 || nowUs < uart4Line.hungUpUntilUs) {
    return;
  }
  uint8_t buf[64];
  while (hostLinkQueueRoom() > 0) {
    const size_t room = hostLinkQueueRoom();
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
    for (ssize_t i = 0; i < n; i++) {
      hostLinkQueueRxArrived(buf[i], nowUs * 1000);
    }
  }
}

int hostLinkWaitFd(void) {
  if (uart4Line.fd < 0 || hostNowUs() < uart4Line.hungUpUntilUs) {
    return -1;
  }
  return uart4Line.fd;
}

uint64_t hostLinkRetryUs(void) { return uart4Line.fd >= 0 ? uart4Line.hungUpUntilUs : 0; }
