// Frame assembly for the link, shared by the tester and the agent.
//
// A frame is A5 5A <payload> B6 6B. There is no length field, no checksum
// and no escaping: the frame ends at the first B6 6B after the start pair.
// Each side feeds received bytes one at a time into a window of its own size
// (12 bytes on the tester, 16 on the agent); a window that fills up without
// an end pair is dropped and the hunt for a start pair begins again.
//
// Header-only, no allocation, no library calls: it runs in the firmware's
// serial task as well as in the agent.
#pragma once

#include <stdint.h>

#define FRAME_START_1 0xA5
#define FRAME_START_2 0x5A
#define FRAME_END_1 0xB6
#define FRAME_END_2 0x6B
// Start pair plus end pair.
#define FRAME_OVERHEAD 4

enum FrameEvent_t : uint8_t {
  FRAME_EVENT_NONE,      // byte taken, frame not complete yet
  FRAME_EVENT_COMPLETE,  // a frame ended; its payload is at window[2]
  FRAME_EVENT_OVERFLOW,  // the window filled without an end pair; dropped
};

// Takes the byte already stored at window[*index] and advances the frame
// state. The caller stores each received byte at window[*index] before the
// call, so the window never receives a byte outside 0..windowLen-1 as long
// as *index < windowLen on entry, which this function maintains for any
// windowLen of 4 or more.
//
// On FRAME_EVENT_COMPLETE, *payloadLen is set and the payload is
// window[2 .. 2 + *payloadLen - 1]; *index is back to 0 in both terminal
// events.
//
// Hunting: A5 at index 0 opens a start; any byte other than 5A at index 1
// drops both bytes, and that byte is not retried as a first byte, so
// A5 A5 5A is not a start.
static inline FrameEvent_t frameAssemble(uint8_t *window, uint8_t windowLen, uint8_t *index, uint8_t *payloadLen) {
  const uint8_t at = *index;
  const uint8_t b = window[at];
  if (at == 0) {
    *index = (b == FRAME_START_1) ? 1 : 0;
    return FRAME_EVENT_NONE;
  }
  if (at == 1) {
    *index = (b == FRAME_START_2) ? 2 : 0;
    return FRAME_EVENT_NONE;
  }
  if (window[at - 1] == FRAME_END_1 && b == FRAME_END_2) {
    *payloadLen = (uint8_t)(at - 3);
    *index = 0;
    return FRAME_EVENT_COMPLETE;
  }
  *index = (uint8_t)(at + 1);
  if (*index >= windowLen) {
    *index = 0;
    return FRAME_EVENT_OVERFLOW;
  }
  return FRAME_EVENT_NONE;
}
