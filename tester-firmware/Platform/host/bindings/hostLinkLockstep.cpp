#include "hostLinkLockstep.h"

#include <stdio.h>
#include <sys/socket.h>

#include "lockstepLink.h"
#include "hostBoard.h"
#include "hostLink.h"

namespace {

constexpr size_t maxUntold = 64;

struct Lockstep {
  int fd = -1;
  bool gone = false;                 // the peer closed the link: silent for ever
  uint64_t quietUntilUs = 0;         // the peer's promise in time
  uint32_t bytesBeforeReaction = 0;  // and in bytes
  uint32_t sentSinceAnswer = 0;
  uint64_t reactionAtUs = 0;  // the byte that used up the promise ended then
  // Sent bytes not yet handed to the peer: it needs them only by the next
  // question, so they go with it in one write.
  LockstepRecord untold[maxUntold + 1];
  size_t untoldCount = 0;
  LockstepInbox inbox = {};
};

Lockstep lockstep;

// Queues a record for the peer; the queue goes out when it is full and with
// every question.
bool tell(uint8_t kind, uint8_t byte, uint64_t atUs) {
  lockstep.untold[lockstep.untoldCount++] = {kind, byte, 0, 0, atUs};
  if (kind != LOCKSTEP_SYNC && lockstep.untoldCount < maxUntold) {
    return true;
  }
  size_t count = lockstep.untoldCount;
  lockstep.untoldCount = 0;
  return lockstepWrite(lockstep.fd, lockstep.untold, count);
}

void peerGone(void) {
  lockstep.gone = true;
  lockstep.quietUntilUs = UINT64_MAX;
  lockstep.bytesBeforeReaction = UINT32_MAX;
}

// Until when the board knows all the peer sends.
uint64_t knownUntilUs(void) {
  if (lockstep.sentSinceAnswer >= lockstep.bytesBeforeReaction && lockstep.reactionAtUs < lockstep.quietUntilUs) {
    return lockstep.reactionAtUs;
  }
  return lockstep.quietUntilUs;
}

// Asks the peer at `nowUs` and queues its bytes on the line; returns when
// the first of them arrives (UINT64_MAX for none).
uint64_t askPeer(uint64_t nowUs) {
  uint64_t firstArrivalUs = UINT64_MAX;
  if (!tell(LOCKSTEP_SYNC, 0, nowUs)) {
    peerGone();
    return firstArrivalUs;
  }
  for (;;) {
    LockstepRecord record;
    if (!lockstepRead(lockstep.fd, &lockstep.inbox, &record)) {
      peerGone();
      return firstArrivalUs;
    }
    if (record.kind == LOCKSTEP_QUIET) {
      lockstep.quietUntilUs = record.atUs > nowUs ? record.atUs : nowUs;
      lockstep.bytesBeforeReaction = record.bytesBeforeReaction;
      lockstep.sentSinceAnswer = 0;
      return firstArrivalUs;
    }
    if (record.kind != LOCKSTEP_DUT_BYTE) {
      hostHalt("lockstep link: unexpected record from the peer");
    }
    // A byte the line queue cannot take is lost, as on the wire.
    if (hostLinkPeerSend(record.byte, record.atUs < nowUs ? nowUs : record.atUs) && firstArrivalUs == UINT64_MAX) {
      firstArrivalUs = hostLinkPeerLineFreeUs();
    }
  }
}

void testerByte(void *, uint8_t byte, uint64_t atUs) {
  if (lockstep.gone) {
    return;
  }
  if (!tell(LOCKSTEP_TESTER_BYTE, byte, atUs)) {
    peerGone();
    return;
  }
  lockstep.sentSinceAnswer++;
  if (lockstep.sentSinceAnswer == lockstep.bytesBeforeReaction) {
    lockstep.reactionAtUs = atUs;
  }
}

// The board asks for its next event before every step of its clock: that is
// where the peer is asked, once the clock has reached what it knows.
uint64_t nextEventUs(void *) {
  uint64_t now = hostNowUs();
  if (now < knownUntilUs()) {
    return knownUntilUs();
  }
  uint64_t arrival = askPeer(now);
  uint64_t known = knownUntilUs();
  return arrival < known ? arrival : known;
}

bool service(void *, uint64_t) { return false; }

int noWaitFd(void *) { return -1; }

const HostLinkPeer peer = {nullptr, testerByte};
const HostIrqSource source = {nullptr, service, nextEventUs, noWaitFd};

}  // namespace

bool hostLinkLockstepOpen(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    fprintf(stderr, "lockstep link: descriptor %d is no stream socket\n", fd);
    return false;
  }
  lockstep = Lockstep{};
  lockstep.fd = fd;
  hostLinkAttachPeer(&peer);
  hostIrqRegister(&source);
  return true;
}
