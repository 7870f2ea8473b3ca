"""The kernel guest's serial console: a socket that QEMU connects to, copied
to a log file as it comes."""

import socket
import threading

TAIL_LINES = 25
CLOSE_TIMEOUT_S = 5


class Console:
    """The guest's serial console over a socket that QEMU connects to: a
    thread appends what the guest writes to the log file and notes when
    the awaited text has come; send() types into the guest's input."""

    def __init__(self, sock, log_path, awaited=None):
        self.sock = sock
        self.log_path = log_path
        self.awaited = awaited
        self.seen = False
        self.closed = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._copy, name="kerneldut-console", daemon=True)
        self._thread.start()

    def _copy(self):
        carry = b""
        with open(self.log_path, "ab") as log:
            while True:
                try:
                    data = self.sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    break
                log.write(data)
                log.flush()
                if self.awaited is None or self.seen:
                    continue
                carry += data
                with self._cond:
                    self.seen = self.awaited in carry
                    self._cond.notify_all()
                carry = carry[-len(self.awaited):]
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def wait_seen(self, timeout):
        """True once the awaited text has come; False when the console
        closed (QEMU exited) or timeout passed first."""
        with self._cond:
            self._cond.wait_for(lambda: self.seen or self.closed, timeout)
            return self.seen

    def wait_closed(self, timeout):
        """True once QEMU has closed the console and all of it is in the log."""
        with self._cond:
            return self._cond.wait_for(lambda: self.closed, timeout)

    def send(self, data):
        self.sock.sendall(data)

    def tail(self, lines=TAIL_LINES):
        try:
            with open(self.log_path, errors="replace") as f:
                return "\n".join(f.read().splitlines()[-lines:])
        except OSError:
            return ""

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(timeout=CLOSE_TIMEOUT_S)
        self.sock.close()
