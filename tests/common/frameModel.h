// Two readings of the link's framing rules, for the frame suites and the
// fuzzer:
//   - referenceFrames: a plain restatement of the rules over a growing list
//     of collected bytes, written without frameAssemble's index arithmetic;
//   - FrameReader: frameAssemble driven the way the tester's serial task and
//     the agent drive it, with the window in an exactly-sized heap block so
//     that a sanitizer sees any store outside it.
// Both yield the same list of outcomes: each complete frame's payload, or an
// overflow where a window filled up without an end pair.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frame.h"

struct FrameOutcome {
  bool overflow;
  std::vector<uint8_t> payload;  // empty for an overflow
};

inline bool operator==(const FrameOutcome &a, const FrameOutcome &b) {
  return a.overflow == b.overflow && a.payload == b.payload;
}

// The rules: hunt for A5; the byte after it must be 5A or both are dropped
// (and that byte is not retried); then collect until the byte just collected
// and the new one are B6 6B. The frame, start pair included, may not reach
// the window size without its end pair.
inline std::vector<FrameOutcome> referenceFrames(const std::vector<uint8_t> &stream, size_t window) {
  enum State { HUNTING, AFTER_A5, COLLECTING };
  std::vector<FrameOutcome> out;
  State state = HUNTING;
  std::vector<uint8_t> collected;
  for (uint8_t b : stream) {
    switch (state) {
      case HUNTING:
        state = (b == 0xA5) ? AFTER_A5 : HUNTING;
        break;
      case AFTER_A5:
        state = (b == 0x5A) ? COLLECTING : HUNTING;
        collected.clear();
        break;
      case COLLECTING:
        if (!collected.empty() && collected.back() == 0xB6 && b == 0x6B) {
          collected.pop_back();
          out.push_back({false, collected});
          state = HUNTING;
          break;
        }
        collected.push_back(b);
        if (2 + collected.size() == window) {
          out.push_back({true, {}});
          state = HUNTING;
        }
        break;
    }
  }
  return out;
}

// frameAssemble over a heap window of exactly windowLen bytes. feed() stores
// each byte at the current index first, as the callers do, and checks the
// assembler's promises after every byte; a broken promise aborts, so the
// fuzzer reports it as a crash and a suite sees the failure flag.
struct FrameReader {
  uint8_t windowLen;
  uint8_t *window;
  uint8_t index;
  bool brokenPromise;

  explicit FrameReader(uint8_t len) : windowLen(len), window(new uint8_t[len]()), index(0), brokenPromise(false) {}
  ~FrameReader() { delete[] window; }
  FrameReader(const FrameReader &) = delete;
  FrameReader &operator=(const FrameReader &) = delete;

  void feed(const uint8_t *bytes, size_t n, std::vector<FrameOutcome> *out) {
    for (size_t i = 0; i < n; i++) {
      window[index] = bytes[i];
      uint8_t payloadLen = 0xFF;
      FrameEvent_t ev = frameAssemble(window, windowLen, &index, &payloadLen);
      if (index >= windowLen) {
        brokenPromise = true;
        return;
      }
      if (ev == FRAME_EVENT_COMPLETE) {
        if (payloadLen > windowLen - FRAME_OVERHEAD || index != 0) {
          brokenPromise = true;
          return;
        }
        out->push_back({false, std::vector<uint8_t>(window + 2, window + 2 + payloadLen)});
      } else if (ev == FRAME_EVENT_OVERFLOW) {
        if (index != 0) {
          brokenPromise = true;
          return;
        }
        out->push_back({true, {}});
      }
    }
  }
};
