// A serial device as the station reads it: raw 8N1 at a given speed,
// no modem lines, one byte enough for a read.
#pragma once

#include <termios.h>

#include <string>

namespace station {

// The termios speed of `baud` bits per second; false when it has none.
bool ttySpeed(long baud, speed_t *speed);

// Sets the tty `fd` raw at `speed`; false with errno's message.
bool ttyRaw(int fd, speed_t speed, std::string *error);

}  // namespace station
