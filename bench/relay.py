"""The bench's link: two pty pairs joined by a relay that carries every byte
at the line rate of 9600 baud 8N1 and can damage the line.

    tester-sim --link <tester_link>  <->  relay  <->  <dut_link> = /dev/ttymxc2

Each direction is one thread. The agent writes a whole frame at once: each
of its bytes goes on the line when the line is free and is delivered one
byte time (10 bits / 9600 s) later, on an absolute schedule, so that a late
wake-up of the relay delays only its own byte and never the ones after it.
tester-sim paces its own transmitter and hands a byte over once it has left
the line, so its bytes are passed on as they come, with no second line time
added.

Faults, all drawn from a random generator seeded per direction, so that the
same seed damages the same bytes of the same exchange again:
  noise   each byte is replaced by another value with this probability
  loss    each byte is dropped with this probability
  cut     from a chosen request on (its last byte included), nothing passes
          in either direction
  late    the DUT's reply to a chosen step's request (to each request of
          it: every GPIO echo) leaves the relay that much later than it
          came from the DUT

The relay also watches the frames going each way: it reports every request
to a callback (the bench kills the agent or cuts the line there) and
measures what the link costs: the bytes carried, and for each request the
agent's time from the request's last byte delivered to the first byte of its
reply.
"""

import ctypes
import os
import random
import select
import threading
import time
import tty
import termios

from bench.frame import END, START

BAUD = 9600
BITS_PER_BYTE = 10  # start bit, 8 data bits, stop bit
BYTE_TIME = BITS_PER_BYTE / BAUD

WINDOW = 16  # the larger of the two receivers' frame windows

TO_DUT = "to-dut"
TO_TESTER = "to-tester"


class FrameWatcher:
    """Recognises frames in one direction of the link, byte by byte, with
    the receivers' rules: a start pair, then the payload up to the first end
    pair; a window that fills without an end pair is dropped."""

    def __init__(self):
        self._state = "hunt"
        self._window = []
        self.first_byte_at = None

    def feed(self, byte, at):
        """The payload (a bytes object) when byte completes a frame, else None."""
        if self._state == "hunt":
            if byte == START[0]:
                self._state = "start"
                self.first_byte_at = at
            return None
        if self._state == "start":
            self._state = "frame" if byte == START[1] else "hunt"
            self._window = []
            return None
        self._window.append(byte)
        if len(self._window) >= 2 and self._window[-2] == END[0] and self._window[-1] == END[1]:
            self._state = "hunt"
            return bytes(self._window[:-2])
        if len(self._window) + 2 >= WINDOW:
            self._state = "hunt"
        return None


class LinkFaults:
    def __init__(self, noise=0.0, loss=0.0, cut_at=None, seed=0, reply_delay=None):
        self.noise = noise
        self.loss = loss
        self.cut_at = cut_at  # a request's command code, or None
        self.seed = seed
        self.reply_delay = dict(reply_delay or {})  # command code: seconds

    def any(self):
        return self.noise > 0 or self.loss > 0 or self.cut_at is not None or bool(self.reply_delay)


class Exchange:
    """One request of the tester and what came back."""

    def __init__(self, payload, seen_at):
        self.request = payload
        self.seen_at = seen_at          # last byte read from the tester
        self.delivered_at = None        # last byte delivered to the DUT
        self.reply_first_at = None      # first byte of the reply read from the DUT
        self.reply = None
        self.reply_at = None
        self.held = 0.0                 # how long the relay held the reply back
        self.replying = False           # a byte of the reply has been read

    def agent_time(self):
        if self.delivered_at is None or self.reply_first_at is None:
            return None
        return max(0.0, self.reply_first_at - self.delivered_at)


def _no_timer_slack():
    """The calling thread's timed waits end when asked: without the kernel's
    default slack (50 us) on each, which the bytes of a frame would add up."""
    PR_SET_TIMERSLACK = 29
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_TIMERSLACK, 1)


def _open_pair():
    master, slave = os.openpty()
    # Raw from the start: nothing is echoed, translated or held back before
    # the programs set their own sides up.
    tty.setraw(slave, termios.TCSANOW)
    return master, slave, os.ttyname(slave)


class Relay:
    """The link between tester-sim and the simulated DUT.

    on_request(code, exchange) is called in the relay's thread when a
    complete request frame has come from the tester, before its last byte is
    passed on. before_reply(exchange), when given, is called in the relay's
    thread when the first byte of the DUT's reply to a request has been
    read, before that byte goes on the line (the bench's wiring harness
    reads a kernel DUT's lines there). The slaves stay open here for the relay's whole life, so that
    neither master ever reads EIO while a program has its side closed.
    """

    def __init__(self, faults=None, on_request=None, log=None, trace=False, before_reply=None):
        self.faults = faults or LinkFaults()
        self.trace = trace  # log every byte with the times it was read and delivered
        self.on_request = on_request
        self.before_reply = before_reply
        self._log = log
        self._log_lock = threading.Lock()
        self.tester_master, self._tester_slave, self.tester_link = _open_pair()
        self.dut_master, self._dut_slave, self.dut_link = _open_pair()
        self._stop = threading.Event()
        self._cut = threading.Event()
        self._lock = threading.Lock()
        self.exchanges = []
        self.announcement_at = None  # first byte of the DUT's first frame
        self.bytes_carried = 0       # bytes read from either side after the announcement began
        self.counts = {d: {"read": 0, "delivered": 0, "noise": 0, "lost": 0, "cut": 0}
                       for d in (TO_DUT, TO_TESTER)}
        self._pending = None
        self._threads = [
            threading.Thread(target=self._carry, name="relay-to-dut", daemon=True,
                             args=(TO_DUT, self.tester_master, self.dut_master)),
            threading.Thread(target=self._carry, name="relay-to-tester", daemon=True,
                             args=(TO_TESTER, self.dut_master, self.tester_master)),
        ]

    def start(self):
        for t in self._threads:
            t.start()

    def cut(self):
        """Cuts the line: nothing passes from now on."""
        if not self._cut.is_set():
            self._cut.set()
            self._note("cut", "line cut")

    def close(self):
        self._stop.set()
        for t in self._threads:
            if t.is_alive():
                t.join(timeout=5)
        for fd in (self.tester_master, self._tester_slave, self.dut_master, self._dut_slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def line_time(self):
        """Line time of every byte carried since the announcement began."""
        return self.bytes_carried * BYTE_TIME

    def agent_time(self):
        return sum(e.agent_time() or 0.0 for e in self.exchanges)

    # --- inside the threads ---

    def _note(self, direction, text):
        if self._log is None:
            return
        with self._log_lock:
            self._log.write(f"{time.monotonic():.6f} {direction} {text}\n")
            self._log.flush()

    def _carry(self, direction, src, dst):
        _no_timer_slack()
        rng = random.Random(f"{self.faults.seed}:{direction}")
        watcher = FrameWatcher()
        counts = self.counts[direction]
        line_free = 0.0
        while not self._stop.is_set():
            try:
                ready = select.select([src], [], [], 0.05)[0]
                if not ready:
                    continue
                data = os.read(src, 256)
            except OSError:
                # A side whose program has gone: wait for the tear-down.
                time.sleep(0.01)
                continue
            arrived = time.monotonic()
            for byte in data:
                counts["read"] += 1
                payload = watcher.feed(byte, arrived)
                self._account(direction, byte, arrived, watcher)
                if direction == TO_TESTER and self._hold_reply(arrived):
                    arrived = time.monotonic()
                if payload is not None:
                    self._frame(direction, payload, arrived)
                if direction == TO_TESTER and self.before_reply is not None:
                    exchange = self._reply_starts()
                    if exchange is not None:
                        self.before_reply(exchange)
                out = self._damage(direction, byte, rng, counts)
                if out is None:
                    continue
                if direction == TO_TESTER:
                    # Each byte's stop bit ends on an absolute schedule: one
                    # byte time after the line became free, or after it came
                    # from the DUT. A late wake-up delays only its own byte;
                    # the receiver takes a byte whenever it comes.
                    line_free = max(arrived, line_free) + BYTE_TIME
                    delay = line_free - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                # Toward the DUT, tester-sim has paced the byte already and
                # hands it over when its stop bit ends: it is passed on at once.
                try:
                    os.write(dst, bytes([out]))
                except OSError:
                    continue
                counts["delivered"] += 1
                if self.trace:
                    self._note(direction, f"byte {out:02x} read {arrived:.6f}")
                if payload is not None and direction == TO_DUT:
                    with self._lock:
                        if self._pending is not None and self._pending.delivered_at is None:
                            self._pending.delivered_at = time.monotonic()

    def _reply_starts(self):
        """The pending exchange when this byte is the first of its reply."""
        with self._lock:
            exchange = self._pending
            if exchange is None or exchange.replying:
                return None
            exchange.replying = True
            return exchange

    def _account(self, direction, byte, arrived, watcher):
        with self._lock:
            if direction == TO_TESTER and self.announcement_at is None:
                if watcher.first_byte_at is None:
                    return  # bytes before any start byte carry nothing
                self.announcement_at = watcher.first_byte_at
                self.bytes_carried += 1  # the start byte itself
                return
            if self.announcement_at is None:
                return
            self.bytes_carried += 1
            if direction == TO_TESTER and self._pending is not None and self._pending.reply_first_at is None:
                self._pending.reply_first_at = arrived

    def _hold_reply(self, arrived):
        """Holds the first byte of a reply to a delayed step until it is that
        late; True when it held. Only this thread passes the DUT's bytes on,
        so the rest of the reply follows it at the line rate."""
        with self._lock:
            exchange = self._pending
            if exchange is None or exchange.held or exchange.reply_first_at is None or not exchange.request:
                return False
            delay = self.faults.reply_delay.get(exchange.request[0])
            if delay is None:
                return False
            exchange.held = delay
        self._note(TO_TESTER, f"reply to {exchange.request[0]} held {delay * 1000:.0f} ms")
        self._stop.wait(max(0.0, arrived + delay - time.monotonic()))
        return True

    def _frame(self, direction, payload, at):
        self._note(direction, "frame " + payload.hex(" "))
        if direction == TO_TESTER:
            with self._lock:
                if self._pending is not None and self._pending.reply is None:
                    self._pending.reply = payload
                    self._pending.reply_at = at
            return
        exchange = Exchange(payload, at)
        with self._lock:
            self.exchanges.append(exchange)
            self._pending = exchange
        code = payload[0] if payload else 0
        if self.faults.cut_at is not None and code == self.faults.cut_at:
            self.cut()
        if self.on_request is not None:
            self.on_request(code, exchange)

    def _damage(self, direction, byte, rng, counts):
        """The byte that goes on the line, or None when none does."""
        if self._cut.is_set():
            counts["cut"] += 1
            return None
        if self.faults.loss > 0 and rng.random() < self.faults.loss:
            counts["lost"] += 1
            self._note(direction, f"lost {byte:02x}")
            return None
        if self.faults.noise > 0 and rng.random() < self.faults.noise:
            out = byte ^ rng.randint(1, 255)
            counts["noise"] += 1
            self._note(direction, f"noise {byte:02x}->{out:02x}")
            return out
        return byte
