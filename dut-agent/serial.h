// The agent's end of the link to the tester: raw 9600-baud set-up of the
// serial port and the A5 5A <payload> B6 6B frames over it.
#pragma once

#include <stdint.h>
#include <termios.h>

// Puts the port into raw mode at the given speed with 8 data bits, one stop
// bit, no flow control and the given c_cflag parity bits (0 for none).
// Prints "Error getting attrs" or "Error setting attrs" and returns false
// when the settings cannot be read or applied.
bool configureSerialPort(int fd, speed_t speed, int parity);

// Blocks until one complete frame has arrived. On return buffer[0..*length-1]
// holds the payload and buffer[*length..maxFrameLen-1] is zero. While a frame
// arrives *length holds the receive index. A window of maxFrameLen bytes
// (prefix and suffix included, at least 4) that fills up without a suffix is
// dropped with "Received corrupted command". Bytes after a frame stay in the
// port for the next call. A port that keeps failing or has hung up is waited
// on (poll with a time-out, short pauses) rather than read in a busy loop;
// the reader still returns only complete frames.
void receiveMessage(int fd, uint8_t *buffer, uint8_t maxFrameLen, uint8_t *length);

// Writes A5 5A, the payload and B6 6B as three writes. A write returning -1
// ends the frame there; a short write is not continued. Nothing is reported.
void sendMessage(int fd, const uint8_t *payload, uint8_t length);
