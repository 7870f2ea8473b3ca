// Register models of USART1 (the terminal) and UART4 (the link), with the
// timing of their lines: this file is where a byte's time on the wire is
// decided, in both directions.
//
// Transmitter: a write to TDR while UE and TE are set moves the byte into
// the shift register at once if it is idle (TXE stays set), else holds it
// in TDR (TXE clear) until the byte before has left. A byte takes its line
// time, from BRR and the kernel clock that CCIPR selects (OVER8 and the
// word length, parity and stop bits included); TC is set when the last one
// has left with TDR empty. The terminal's bytes are written out as they
// start (the operator watches live); the link's are handed to the far end
// once their stop bit has ended, since no peer can see a byte earlier, and
// only when the firmware next looks at ISR or writes TDR: on the chip it
// sees TC within a microsecond, and on the wall clock the PC may stall this
// process for longer, so a reply from a peer that had the last byte early
// could reach the receiver before the firmware had seen its transmit end
// (and then find the handle still locked by it). Without a kernel clock a
// byte never leaves.
//
// The line's schedule is the firmware's, not the PC's: a byte written onto
// an idle line starts as late behind the wait before it as the firmware's
// own time since that wait, which on the wall clock may have ended late (the
// PC woke this process late, hostWakeLateUs), but never before the line
// went idle. A late wake-up thus delays only the byte it was late for; the
// bytes the firmware writes on after it, back to back behind the TXE or TC
// it waited for, keep the line's schedule with no gap.
//
// Receiver (UART4): bytes from the outside wait in the line queue with the
// time their stop bit ends. An in-process peer's bytes are spaced there one
// byte time after the one before; a serial device's have been paced on the
// line by the far end already, so each has arrived when it is read and is
// queued as arrived then, however closely the PC let them follow each
// other. An arrived byte goes into RDR (RXNE) if that is empty. One that
// finds RDR full is held in the shift register, as the chip's receiver
// holds a byte that completes behind a full RDR: it moves into RDR as soon
// as the firmware has read RDR, and is lost (latching ORE) only once it
// could have completed on a real line: one byte time after the byte before
// it entered RDR or was lost. With UE or RE off a byte passes unseen. The
// board only looks at the line now and then, and on the wall clock the PC
// may stall it for longer than a byte time, which is no overrun of the real
// board (its interrupt is taken within microseconds): so a byte also waits
// while RDR holds one whose interrupt can be taken. Overruns thus come from
// a receiver whose interrupt cannot be taken: reception not armed, or the
// line disabled in the interrupt controller.
#include <stddef.h>

#include <initializer_list>

#include "boardInternal.h"
#include "hostLink.h"

extern "C" __attribute__((weak)) void USART1_IRQHandler(void) {
  hostHalt("simulated board: USART1 interrupt without a handler");
}
extern "C" __attribute__((weak)) void UART4_IRQHandler(void) {
  hostHalt("simulated board: UART4 interrupt without a handler");
}

namespace {

constexpr uint64_t NEVER = UINT64_MAX;
constexpr size_t RX_QUEUE_LEN = 256;
// The link's line time of a byte before the firmware sets it up: 9600 8N1.
constexpr uint64_t DEFAULT_BYTE_NS = 10ull * 1000000000ull / 9600;
constexpr uint32_t LATCHED = USART_ISR_PE | USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE | USART_ISR_IDLE |
                             USART_ISR_RXNE | USART_ISR_TC;

struct SentByte {
  uint8_t byte;
  uint64_t doneUs;  // its stop bit ended
};

struct Usart {
  USART_TypeDef regs;
  IRQn_Type irq;
  void (*vector)(void);
  bool link;
  uint32_t flags;  // the latched ISR flags
  uint8_t rdr;
  bool shifting;
  uint8_t shiftByte;
  uint64_t shiftEndNs;
  bool tdrFull;
  uint8_t tdrByte;
  SentByte sent[2];  // finished link bytes not yet handed to the far end
  size_t sentCount;
  uint64_t idleSinceNs;  // the line's last byte ended then
};

Usart usart1{{}, USART1_IRQn, USART1_IRQHandler, false, 0, 0, false, 0, 0, false, 0, {}, 0, 0};
Usart uart4{{}, UART4_IRQn, UART4_IRQHandler, true, 0, 0, false, 0, 0, false, 0, {}, 0, 0};

struct RxItem {
  uint8_t byte;
  uint64_t atUs;  // its stop bit ends
};

struct RxLine {
  RxItem items[RX_QUEUE_LEN];
  size_t head;
  size_t count;
  uint64_t freeNs;  // the last queued byte has arrived by then
  uint64_t doneNs;  // the receiver's last byte entered RDR or was lost then
};

RxLine rxLine;

uint64_t ceilUs(uint64_t ns) { return (ns + 999) / 1000; }
uint64_t nowNs(void) { return hostNowUs() * 1000; }

bool on(const Usart &u, uint32_t bits) {
  return (u.regs.CR1.bits & (USART_CR1_UE | bits)) == (USART_CR1_UE | bits);
}

// Half bits of one character: start, data (parity included), stop.
uint32_t frameHalfBits(const Usart &u) {
  const uint32_t cr1 = u.regs.CR1.bits;
  const uint32_t data = (cr1 & USART_CR1_M1) ? 7 : (cr1 & USART_CR1_M0) ? 9 : 8;
  static const uint32_t stopHalfBits[4] = {2, 1, 4, 3};  // STOP 1, 0.5, 2, 1.5
  return 2 * (1 + data) + stopHalfBits[(u.regs.CR2.bits & USART_CR2_STOP) >> 12];
}

// Line time of one character in ns, NEVER without a usable clock.
uint64_t byteNs(const Usart &u) {
  const uint32_t brr = u.regs.BRR.bits;
  const bool over8 = (u.regs.CR1.bits & USART_CR1_OVER8) != 0;
  const uint64_t div = over8 ? ((brr & 0xFFF0u) | ((brr & 0x7u) << 1)) : brr;
  const uint64_t clock = hostRccUartKernelHz(&u.regs);
  if (clock == 0 || div < 16) {
    return NEVER;
  }
  // baud = clock / div (x2 with OVER8)
  return frameHalfBits(u) * div * 1000000000ull / (2 * clock * (over8 ? 2 : 1));
}

// idle: the line was idle before this byte (else it follows back to back).
void startByte(Usart &u, uint8_t byte, uint64_t startNs, bool idle) {
  const uint64_t time = byteNs(u);
  u.shifting = true;
  u.shiftByte = byte;
  u.shiftEndNs = time == NEVER ? NEVER : startNs + time;
  if (!u.link) {
    hostTerminalWrite(&byte, 1, idle);
  }
}

// The transmitter up to now: finished bytes leave, a waiting one follows
// back to back.
void advanceTx(Usart &u, uint64_t now) {
  while (u.shifting && u.shiftEndNs <= now) {
    const uint64_t end = u.shiftEndNs;
    u.shifting = false;
    if (u.link) {
      // At most the shift register's byte and TDR's can finish between two
      // looks of the firmware, which hands them out.
      u.sent[u.sentCount++] = {u.shiftByte, ceilUs(end)};
    }
    if (u.tdrFull) {
      u.tdrFull = false;
      startByte(u, u.tdrByte, end, false);
    } else {
      u.flags |= USART_ISR_TC;
      u.idleSinceNs = end;
    }
  }
}

// Where a byte written onto the idle line now starts (see the file comment).
uint64_t idleStartNs(const Usart &u) {
  const uint64_t now = nowNs();
  const uint64_t late = hostWakeLateUs() * 1000;
  const uint64_t onTime = now > late ? now - late : 0;
  return onTime > u.idleSinceNs ? onTime : u.idleSinceNs;
}

// The finished link bytes go to the far end, in order.
void handOut(Usart &u) {
  for (size_t i = 0; i < u.sentCount; i++) {
    hostLinkTxByte(u.sent[i].byte, u.sent[i].doneUs);
  }
  u.sentCount = 0;
}

uint32_t isr(const Usart &u) {
  uint32_t value = u.flags;
  value |= u.tdrFull ? 0u : USART_ISR_TXE;
  value |= on(u, USART_CR1_TE) ? USART_ISR_TEACK : 0u;
  value |= on(u, USART_CR1_RE) ? USART_ISR_REACK : 0u;
  return value;
}

bool irqPending(const Usart &u) {
  const uint32_t f = isr(u);
  const uint32_t cr1 = u.regs.CR1.bits;
  const bool eie = (u.regs.CR3.bits & USART_CR3_EIE) != 0;
  return ((f & USART_ISR_RXNE) && (cr1 & USART_CR1_RXNEIE)) ||
         ((f & USART_ISR_ORE) && ((cr1 & USART_CR1_RXNEIE) || eie)) ||
         ((f & USART_ISR_TXE) && (cr1 & USART_CR1_TXEIE)) || ((f & USART_ISR_TC) && (cr1 & USART_CR1_TCIE)) ||
         ((f & USART_ISR_PE) && (cr1 & USART_CR1_PEIE)) || ((f & (USART_ISR_FE | USART_ISR_NE)) && eie);
}

bool irqDue(const Usart &u) { return hostNvicEnabled(u.irq) && irqPending(u); }

void receiverTake(uint8_t byte, uint64_t nowUs) {
  if (!on(uart4, USART_CR1_RE)) {
    return;  // receiver off: the byte passes unseen
  }
  if (uart4.flags & USART_ISR_RXNE) {
    // Lost as it completes on the line, one byte time after the one before.
    uart4.flags |= USART_ISR_ORE;
    rxLine.doneNs += hostLinkByteTimeNs();
    return;
  }
  uart4.rdr = byte;
  uart4.flags |= USART_ISR_RXNE;
  rxLine.doneNs = nowUs * 1000;
}

// A byte behind a full RDR overruns it from then on (the byte could have
// completed on the line); before then it is held in the shift register.
uint64_t overrunFromUs(void) { return ceilUs(rxLine.doneNs + hostLinkByteTimeNs()); }

// Whether the arrived head byte stays held rather than entering RDR now.
bool headHeld(uint64_t nowUs) {
  if (!(uart4.flags & USART_ISR_RXNE) || !on(uart4, USART_CR1_RE)) {
    return false;
  }
  return irqDue(uart4) || nowUs < overrunFromUs();
}

// Moves the bytes that have arrived by now into the receiver, in order
// (see the file comment for the byte that is held).
void feedReceiver(uint64_t nowUs) {
  while (rxLine.count > 0 && rxLine.items[rxLine.head].atUs <= nowUs) {
    if (headHeld(nowUs)) {
      return;
    }
    receiverTake(rxLine.items[rxLine.head].byte, nowUs);
    rxLine.head = (rxLine.head + 1) % RX_QUEUE_LEN;
    rxLine.count--;
  }
}

// When the head byte of the line queue is next due at the receiver.
uint64_t nextRxEventUs(void) {
  const uint64_t at = rxLine.items[rxLine.head].atUs;
  if (!(uart4.flags & USART_ISR_RXNE) || !on(uart4, USART_CR1_RE)) {
    return at;
  }
  const uint64_t overrun = overrunFromUs();
  return overrun > at ? overrun : at;
}

// Both lines up to now. Inside an interrupt handler no byte arrives: the
// handler takes no simulated time, so a byte that is due already was due
// before it began, and waits for the handler's end (its RXNEIE may be off
// for a moment there, which must not turn a late look into an overrun).
void advance(void) {
  const uint64_t now = hostNowUs();
  advanceTx(usart1, now * 1000);
  advanceTx(uart4, now * 1000);
  if (!hostInInterrupt()) {
    hostLinkDrainDevice(now);
    feedReceiver(now);
  }
}

Usart &usartAt(size_t which) { return which == 0 ? usart1 : uart4; }

template <size_t Which>
uint32_t read32(size_t offset) {
  Usart &u = usartAt(Which);
  advance();
  switch (offset) {
    case offsetof(USART_TypeDef, ISR): {
      const uint32_t value = isr(u);
      handOut(u);
      return value;
    }
    case offsetof(USART_TypeDef, RDR):
      u.flags &= ~USART_ISR_RXNE;
      return u.rdr;
    case offsetof(USART_TypeDef, TDR):
      return u.tdrByte;
    case offsetof(USART_TypeDef, RQR):
    case offsetof(USART_TypeDef, ICR):
      return 0;  // write-only
    default:
      return reinterpret_cast<const uint32_t *>(&u.regs)[offset / 4];
  }
}

// UE off discards whatever the transmitter and receiver hold.
void writeCr1(Usart &u, uint32_t value) {
  const bool wasOn = (u.regs.CR1.bits & USART_CR1_UE) != 0;
  u.regs.CR1.bits = value;
  if (wasOn && (value & USART_CR1_UE) == 0) {
    u.shifting = false;
    u.tdrFull = false;
    u.sentCount = 0;
    u.flags = USART_ISR_TC;
    u.idleSinceNs = nowNs();
  }
}

void writeTdr(Usart &u, uint8_t byte) {
  if (!on(u, USART_CR1_TE)) {
    return;
  }
  u.flags &= ~USART_ISR_TC;
  if (!u.shifting) {
    startByte(u, byte, idleStartNs(u), true);
    return;
  }
  u.tdrFull = true;  // a byte already waiting is overwritten, as on the chip
  u.tdrByte = byte;
}

template <size_t Which>
void write32(size_t offset, uint32_t value) {
  Usart &u = usartAt(Which);
  advance();
  switch (offset) {
    case offsetof(USART_TypeDef, CR1):
      writeCr1(u, value);
      return;
    case offsetof(USART_TypeDef, TDR):
      handOut(u);
      writeTdr(u, static_cast<uint8_t>(value));
      return;
    case offsetof(USART_TypeDef, ICR):
      u.flags &= ~(value & (USART_ICR_PECF | USART_ICR_FECF | USART_ICR_NECF | USART_ICR_ORECF | USART_ICR_IDLECF |
                            USART_ICR_TCCF));
      return;
    case offsetof(USART_TypeDef, RQR):
      if (value & USART_RQR_RXFRQ) {
        u.flags &= ~USART_ISR_RXNE;
      }
      return;
    case offsetof(USART_TypeDef, ISR):
    case offsetof(USART_TypeDef, RDR):
      return;  // read-only
    default:
      reinterpret_cast<uint32_t *>(&u.regs)[offset / 4] = value;
      return;
  }
}

bool usart1ClockOn(void) { return hostRccEnabled(offsetof(RCC_TypeDef, APB2ENR), RCC_APB2ENR_USART1EN); }
bool uart4ClockOn(void) { return hostRccEnabled(offsetof(RCC_TypeDef, APB1ENR1), RCC_APB1ENR1_UART4EN); }

// ---- the interrupt source of both UARTs

bool serviceUsarts(void *, uint64_t) {
  advance();
  bool ran = false;
  for (Usart *u : {&usart1, &uart4}) {
    if (irqDue(*u)) {
      u->vector();
      ran = true;
    }
  }
  return ran;
}

uint64_t nextUsartEventUs(void *) {
  advance();
  const uint64_t now = hostNowUs();
  if (irqDue(usart1) || irqDue(uart4)) {
    return now;
  }
  uint64_t next = NEVER;
  for (const Usart *u : {&usart1, &uart4}) {
    if (u->shifting && u->shiftEndNs != NEVER && ceilUs(u->shiftEndNs) < next) {
      next = ceilUs(u->shiftEndNs);
    }
  }
  if (rxLine.count > 0 && nextRxEventUs() < next) {
    next = nextRxEventUs();
  }
  const uint64_t retry = hostLinkRetryUs();
  if (retry > now && retry < next) {
    next = retry;
  }
  return next;
}

int usartWaitFd(void *) { return rxLine.count == RX_QUEUE_LEN ? -1 : hostLinkWaitFd(); }

const HostIrqSource usartIrqSource = {nullptr, serviceUsarts, nextUsartEventUs, usartWaitFd};

}  // namespace

const HostModelBlock hostUsart1Block = {USART1_BASE, &usart1.regs, sizeof(USART_TypeDef), read32<0>, write32<0>,
                                        nullptr,     nullptr,      usart1ClockOn,         nullptr};
const HostModelBlock hostUart4Block = {UART4_BASE, &uart4.regs, sizeof(USART_TypeDef), read32<1>, write32<1>,
                                       nullptr,    nullptr,     uart4ClockOn,          nullptr};

void hostUsartReset(void) {
  for (Usart *u : {&usart1, &uart4}) {
    u->flags = USART_ISR_TC;
    u->rdr = 0;
    u->shifting = false;
    u->tdrFull = false;
    u->tdrByte = 0;
    u->sentCount = 0;
    u->idleSinceNs = 0;
  }
  rxLine.head = 0;
  rxLine.count = 0;
  rxLine.freeNs = 0;
  rxLine.doneNs = 0;
  hostIrqRegister(&usartIrqSource);
}

bool hostLinkQueueRx(uint8_t byte, uint64_t startNs) {
  if (rxLine.count == RX_QUEUE_LEN) {
    return false;
  }
  const uint64_t start = startNs > rxLine.freeNs ? startNs : rxLine.freeNs;
  const uint64_t end = start + hostLinkByteTimeNs();
  rxLine.freeNs = end;
  rxLine.items[(rxLine.head + rxLine.count) % RX_QUEUE_LEN] = {byte, ceilUs(end)};
  rxLine.count++;
  return true;
}

bool hostLinkQueueRxArrived(uint8_t byte, uint64_t atNs) {
  if (rxLine.count == RX_QUEUE_LEN) {
    return false;
  }
  const uint64_t end = atNs > rxLine.freeNs ? atNs : rxLine.freeNs;
  rxLine.freeNs = end;
  rxLine.items[(rxLine.head + rxLine.count) % RX_QUEUE_LEN] = {byte, ceilUs(end)};
  rxLine.count++;
  return true;
}

size_t hostLinkQueueRoom(void) { return RX_QUEUE_LEN - rxLine.count; }

uint64_t hostLinkPeerLineFreeUs(void) { return ceilUs(rxLine.freeNs); }

uint64_t hostLinkByteTimeNs(void) {
  const uint64_t time = byteNs(uart4);
  return time == NEVER ? DEFAULT_BYTE_NS : time;
}
