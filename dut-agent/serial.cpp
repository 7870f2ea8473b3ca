#include "serial.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "frame.h"

bool configureSerialPort(int fd, speed_t speed, int parity) {
  struct termios tty;
  memset(&tty, 0, sizeof tty);
  if (tcgetattr(fd, &tty) != 0) {
    printf("Error getting attrs\n");
    return false;
  }
  cfsetspeed(&tty, speed);
  // No break, parity-mark, strip, CR/NL translation or software flow control;
  // IGNPAR, INPCK and the rest stay as the port had them.
  tty.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
  tty.c_oflag = 0;
  tty.c_cflag &= ~(tcflag_t)(PARENB | PARODD);
  tty.c_cflag |= (tcflag_t)parity;
  tty.c_cflag &= ~(tcflag_t)(CRTSCTS | CSTOPB);
  tty.c_cflag |= CS8 | CREAD | CLOCAL;
  tty.c_lflag = 0;
  tty.c_cc[VMIN] = 1;
  tty.c_cc[VTIME] = 5;
  if (tcsetattr(fd, TCSANOW, &tty) != 0) {
    printf("Error setting attrs\n");
    return false;
  }
  return true;
}

// How long the reader waits on a port that gives no byte before it reads
// again, and how long it pauses when the port has hung up: poll reports a
// hung-up port (and end of file) as ready at once, over and over, so poll
// alone would not stop a busy loop.
static const int PORT_POLL_TIMEOUT_MS = 100;
static const long PORT_HANGUP_PAUSE_NS = 50L * 1000 * 1000;

static void waitForPort(int fd, bool endOfFile) {
  struct pollfd pfd = {fd, POLLIN, 0};
  int ready = poll(&pfd, 1, PORT_POLL_TIMEOUT_MS);
  if (ready == 0) {
    return;
  }
  bool hungUp = (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  if (ready > 0 && !hungUp && !endOfFile) {
    return;
  }
  struct timespec pause = {0, PORT_HANGUP_PAUSE_NS};
  nanosleep(&pause, nullptr);
}

// Reads one byte into *dst. A failed read is retried at once, as a serial
// port may fail a read now and then; end of file or EIO (the other side has
// hung up) and a failure that repeats make the reader wait for the port
// first, so that a dead link does not spin the CPU.
static void readByte(int fd, uint8_t *dst) {
  bool failedBefore = false;
  for (;;) {
    ssize_t n = read(fd, dst, 1);
    if (n == 1) {
      return;
    }
    bool hungUp = n == 0 || errno == EIO;
    if (!hungUp && (errno == EINTR || !failedBefore)) {
      failedBefore = true;
      continue;
    }
    failedBefore = true;
    waitForPort(fd, n == 0);
  }
}

void receiveMessage(int fd, uint8_t *buffer, uint8_t maxFrameLen, uint8_t *length) {
  *length = 0;
  for (;;) {
    readByte(fd, &buffer[*length]);
    uint8_t payloadLen = 0;
    switch (frameAssemble(buffer, maxFrameLen, length, &payloadLen)) {
      case FRAME_EVENT_COMPLETE:
        memmove(buffer, buffer + 2, payloadLen);
        memset(buffer + payloadLen, 0, (size_t)(maxFrameLen - payloadLen));
        *length = payloadLen;
        return;
      case FRAME_EVENT_OVERFLOW:
        printf("Received corrupted command\n");
        break;
      case FRAME_EVENT_NONE:
        break;
    }
  }
}

void sendMessage(int fd, const uint8_t *payload, uint8_t length) {
  static const uint8_t prefix[2] = {FRAME_START_1, FRAME_START_2};
  static const uint8_t suffix[2] = {FRAME_END_1, FRAME_END_2};
  if (write(fd, prefix, sizeof prefix) == -1) {
    return;
  }
  if (write(fd, payload, length) == -1) {
    return;
  }
  (void)!write(fd, suffix, sizeof suffix);
}
