// libFuzzer target for the agent's frame reader on a real descriptor: any
// byte stream, read frame by frame from a socket pair into a buffer of
// exactly the agent's 16 bytes (a write past it is an address-sanitizer
// report). Each returned frame must have a payload of at most 12 bytes with
// the rest of the buffer zero, and match a plain reference of the framing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "serial.h"

namespace {

const uint8_t WINDOW = 16;

// The framing rules, written out plainly: payloads in arrival order.
std::vector<std::vector<uint8_t>> referenceFrames(const std::vector<uint8_t> &stream) {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> frame;
  for (uint8_t b : stream) {
    if (frame.empty()) {
      if (b == 0xA5) frame.push_back(b);
      continue;
    }
    if (frame.size() == 1) {
      if (b == 0x5A) frame.push_back(b);
      else frame.clear();
      continue;
    }
    if (frame.size() >= 3 && frame.back() == 0xB6 && b == 0x6B) {
      frames.emplace_back(frame.begin() + 2, frame.end() - 1);
      frame.clear();
      continue;
    }
    frame.push_back(b);
    if (frame.size() == WINDOW) frame.clear();
  }
  return frames;
}

int pendingBytes(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) abort();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // "Received corrupted command" lines are expected by the thousand.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return -1;
  // After the input: a full window of zeros closes any open frame, then an
  // empty frame makes sure the last read returns.
  std::vector<uint8_t> stream(data, data + size);
  stream.insert(stream.end(), WINDOW, 0x00);
  const uint8_t last[] = {0xA5, 0x5A, 0xB6, 0x6B};
  stream.insert(stream.end(), last, last + sizeof last);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  if (write(fds[1], stream.data(), stream.size()) != (ssize_t)stream.size()) abort();

  const std::vector<std::vector<uint8_t>> expected = referenceFrames(stream);
  uint8_t *buffer = (uint8_t *)malloc(WINDOW);
  size_t frame = 0;
  do {
    uint8_t length = 0;
    receiveMessage(fds[0], buffer, WINDOW, &length);
    if (length > WINDOW - 4) abort();
    for (uint8_t i = length; i < WINDOW; i++) {
      if (buffer[i] != 0) abort();
    }
    if (frame >= expected.size() || expected[frame].size() != length ||
        (length > 0 && memcmp(expected[frame].data(), buffer, length) != 0)) {
      abort();
    }
    frame++;
  } while (pendingBytes(fds[0]) > 0);
  if (frame != expected.size()) abort();

  free(buffer);
  close(fds[0]);
  close(fds[1]);
  return 0;
}
