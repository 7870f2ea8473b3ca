// Line settings of a serial device used as the link: raw, 9600 baud, 8 data
// bits, no parity, one stop bit, no flow control. Reads never wait: the descriptor is non-blocking.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>

bool hostLinkSetRaw9600(int fd, const char *path) {
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    fprintf(stderr, "link %s: tcgetattr: %s\n", path, strerror(errno));
    return false;
  }
  cfmakeraw(&tio);
  tio.c_cflag &= ~(tcflag_t)(PARENB | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  // The descriptor is non-blocking: with VMIN 1 an empty read fails with
  // EAGAIN. VMIN 0 would make it return 0, which reads as a hang-up.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    fprintf(stderr, "link %s: tcsetattr: %s\n", path, strerror(errno));
    return false;
  }
  return true;
}
