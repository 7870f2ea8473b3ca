// The link between a simulated tester board in virtual time and a simulated
// DUT in another process, as records on a stream socket.
//
// Virtual time may only jump over a span in which nothing can happen. The
// board knows its own events; the peer's next byte it learns by asking. So
// the board tells the peer every byte it sends (the time its stop bit ends;
// at the latest together with its next question), and before its clock
// passes a point the peer could still send at, it asks (SYNC) and waits for
// the answer: the bytes the peer sends in reply to all
// it has been told so far, each with the time its start bit begins, closed
// by QUIET. QUIET promises silence until `atUs` (UINT64_MAX: for ever) or
// until the stop bit of the `bytesBeforeReaction`-th (at least the first)
// byte the board sends after this answer, whichever comes first. The peer
// writes only in answer to a SYNC, so the socket carries answers in request
// order and the board never reads anything unasked.
//
// Both sides run on their own simulated time; only these records join
// them, so a run is a function of the two programs' inputs alone.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum LockstepKind : uint8_t {
  LOCKSTEP_TESTER_BYTE = 1,  // board to peer: `byte`, stop bit ends at atUs
  LOCKSTEP_SYNC = 2,         // board to peer: the board is at atUs, answer
  LOCKSTEP_DUT_BYTE = 3,     // peer to board: `byte`, start bit at atUs
  LOCKSTEP_QUIET = 4,        // peer to board: end of the answer, see above
};

struct LockstepRecord {
  uint8_t kind;  // LockstepKind
  uint8_t byte;
  uint16_t bytesBeforeReaction;  // QUIET only
  uint32_t reserved;             // 0
  uint64_t atUs;
};

static_assert(sizeof(LockstepRecord) == 16, "one record is 16 bytes on both sides");

#define LOCKSTEP_FOREVER UINT64_MAX

// Records as they come off the socket, read in blocks: one read(2) takes a
// whole answer (or a whole batch of the board's bytes), not one record.
struct LockstepInbox {
  uint8_t bytes[64 * sizeof(LockstepRecord)];
  size_t have;
  size_t at;
};

// The next record from fd; false when the other side has closed the link.
static inline bool lockstepRead(int fd, LockstepInbox *inbox, LockstepRecord *record) {
  while (inbox->have - inbox->at < sizeof *record) {
    memmove(inbox->bytes, inbox->bytes + inbox->at, inbox->have - inbox->at);
    inbox->have -= inbox->at;
    inbox->at = 0;
    ssize_t n = read(fd, inbox->bytes + inbox->have, sizeof inbox->bytes - inbox->have);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    inbox->have += (size_t)n;
  }
  memcpy(record, inbox->bytes + inbox->at, sizeof *record);
  inbox->at += sizeof *record;
  return true;
}

// Writes count records in one go; false when the other side has closed.
static inline bool lockstepWrite(int fd, const LockstepRecord *records, size_t count) {
  const uint8_t *p = (const uint8_t *)records;
  size_t left = count * sizeof *records;
  while (left > 0) {
    ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    p += n;
    left -= (size_t)n;
  }
  return true;
}
