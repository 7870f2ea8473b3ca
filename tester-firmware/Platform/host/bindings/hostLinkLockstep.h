// The link (UART4) joined to a simulated DUT in another process over a
// lockstep link (lockstepLink.h), for runs in virtual time.
//
// The board tells the peer each byte it sends and, before its virtual clock
// passes the first moment at which the peer could send something it has
// not been told of, asks the peer and waits for the answer. The peer's bytes
// then reach the receiver through the link's own line queue at their
// times, as an in-process peer's do. With the peer's promise (silence until
// a time, or until it has been sent some more bytes) the board asks about
// three times per request frame, not once per byte.
#pragma once

// Joins the link to the lockstep peer on the stream socket `fd` (owned by
// the board from then on). Needs the virtual clock. False, with the reason
// on standard error, when `fd` is no socket.
bool hostLinkLockstepOpen(int fd);
