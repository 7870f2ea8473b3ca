/*
 * Looks up the termios constant for a baud rate in a fixed table and sets a tty raw at such a
 * speed.
 */
#include "tty.h"

#include <errno.h>
#include <string.h>

namespace station {

namespace {

struct Speed {
  long baud;
  speed_t speed;
};
const Speed SPEEDS[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
                        {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
                        {230400, B230400}, {460800, B460800}, {921600, B921600}};

}  // namespace

// A rate must match exactly: 9600 is found, 9601 is not, and `speed` is then left untouched.
bool ttySpeed(long baud, speed_t *speed) {
  for (const Speed &s : SPEEDS) {
    if (s.baud == baud) {
      *speed = s.speed;
      return true;
    }
  }
  return false;
}

bool ttyRaw(int fd, speed_t speed, std::string *error) {
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    *error = strerror(errno);
    return false;
  }
  cfmakeraw(&tio);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  // cfmakeraw leaves stop bits and hardware flow control as they were. CSIZE is a mask of several
  // bits, so it is cleared before CS8 is set.
  tio.c_cflag &= ~(tcflag_t)(CSTOPB | PARENB | CRTSCTS | CSIZE);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    *error = strerror(errno);
    return false;
  }
  return true;
}

}  // namespace station
