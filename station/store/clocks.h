// The two clocks the station's storage reads, in milliseconds: the wall
// clock for what is recorded (a run's times, a delivery's), the monotonic
// clock for waits and back-offs, which a set clock must not stretch.
#pragma once

#include <stdint.h>
#include <time.h>

namespace station {

inline int64_t wallMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

inline int64_t monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace station
