// The link between a simulated tester board in virtual time and a simulated
// DUT in another process, as records on a stream socket.
//
// Virtual time may only jump over a span in which nothing can happen. The
// board knows its own events; the peer's next byte it learns by asking. So
// the board reports every byte it sends (the time its stop bit ends), and
// before its clock passes a point the peer could still send at, it asks
// (SYNC) and waits for the answer: the bytes the peer sends in reply to all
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

#include <stdint.h>

enum LockstepKind : uint8_t {
  LOCKSTEP_TESTER_BYTE = 1,  // board to peer: `byte`, stop bit ends at atUs
  LOCKSTEP_SYNC = 2,         // board to peer: the board is at atUs, answer
  LOCKSTEP_DUT_BYTE = 3,     // peer to board: `byte`, start bit at atUs
  LOCKSTEP_QUIET = 4,        // peer to board: end of the answer, see above
};

struct LockstepRecord {
  uint8_t kind;                  // LockstepKind
  uint8_t byte;
  uint16_t bytesBeforeReaction;  // QUIET only
  uint32_t reserved;             // 0
  uint64_t atUs;
};

static_assert(sizeof(LockstepRecord) == 16, "one record is 16 bytes on both sides");

#define LOCKSTEP_FOREVER UINT64_MAX
