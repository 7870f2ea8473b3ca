"""Hostile clients of the station's page, for its tests and its benchmark.

Every one-shot attack is a function of a Target that returns an Outcome (it
ends when the server answers or closes the connection, or after its own
time-out); ONE_SHOT names them all, so that a benchmark can run each in a
loop. The held attacks (SlowHeaders, LiveStreams) keep their connections
open on a thread of their own between start() and stop(). probe() is an
API request that measures its answer; memory_kib() reads a process's
memory from /proc.

    target = Target("127.0.0.1", port)
    outcome = ONE_SHOT["huge-header-block"](target)
    with SlowHeaders(target, 200) as slow: ... probe(target) ...
"""

import collections
import gzip
import select
import socket
import threading
import time

try:
    import brotli
except ImportError:  # the brotli case says so when it runs
    brotli = None

MIB = 1024 * 1024

Outcome = collections.namedtuple("Outcome", "status sent answer headers seconds")


class Target:
    """Where the station listens. Loopback clients spread their connections
    over other loopback source addresses (127.0.0.2 ...), as clients of a
    LAN come from many; the per-address limit then does not hide how the
    server holds them."""

    def __init__(self, host, port, spread=40):
        self.host = host
        self.port = port
        self.sources = [f"127.0.0.{k}" for k in range(2, 2 + spread)] if host.startswith("127.") else [None]

    def host_header(self):
        return f"{self.host}:{self.port}"

    def connect(self, source=None, timeout=10.0):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(timeout)
        if source:
            s.bind((source, 0))
        s.connect((self.host, self.port))
        return s


def _parse_head(data):
    """(status, headers) of an answer's head, or (None, {})."""
    end = data.find(b"\r\n\r\n")
    if not data.startswith(b"HTTP/") or end < 0:
        return None, {}
    lines = data[:end].decode("latin-1").split("\r\n")
    try:
        status = int(lines[0].split()[1])
    except (IndexError, ValueError):
        return None, {}
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return status, headers


def _read_answer(sock, limit, timeout):
    """What the server sends until it closes, `limit` bytes or the time-out."""
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < limit and time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, OSError):
            break
        if not chunk:
            break
        data += chunk
        status, headers = _parse_head(data)
        if status is not None and "content-length" in headers:
            if len(data) >= data.find(b"\r\n\r\n") + 4 + int(headers["content-length"]):
                break
    return data


def send_stream(target, head, pieces, timeout=30.0, answer_limit=256 * MIB):
    """Sends `head` then every piece until the server answers or closes;
    then reads its answer. The answer's body is counted, not kept past
    answer_limit."""
    start = time.monotonic()
    sent = 0
    sock = target.connect(target.sources[0], timeout)
    try:
        sock.sendall(head)
        sent += len(head)
        sock.setblocking(False)
        for piece in pieces:
            if time.monotonic() - start > timeout:
                break
            try:
                sent += sock.send(piece)
            except BlockingIOError:
                # The server reads no more for now: go on once it does,
                # stop once it has answered or closed.
                readable, writable, _ = select.select([sock], [sock], [], 0.5)
                if readable:
                    break
            except OSError:
                break
        data = _read_answer(sock, answer_limit, max(1.0, timeout - (time.monotonic() - start)))
    except OSError:
        data = b""
    finally:
        sock.close()
    status, headers = _parse_head(data)
    return Outcome(status, sent, len(data), headers, time.monotonic() - start)


def _repeat(piece, total):
    for _ in range(total // len(piece)):
        yield piece


def huge_header_block(target, total=128 * MIB):
    head = f"GET /api/runs HTTP/1.1\r\nHost: {target.host_header()}\r\n".encode()
    return send_stream(target, head, _repeat(b"X-Filler: " + b"a" * 1000 + b"\r\n", total))


def long_header_line(target, total=256 * MIB):
    head = f"GET /api/runs HTTP/1.1\r\nHost: {target.host_header()}\r\nX-Long: ".encode()
    return send_stream(target, head, _repeat(b"a" * 65536, total))


def body_without_length(target, total=64 * MIB):
    head = (f"POST /api/expect HTTP/1.1\r\nHost: {target.host_header()}\r\n"
            "Content-Type: application/json\r\n\r\n").encode()
    return send_stream(target, head, _repeat(b" " * 65536, total))


def chunked_body(target, total=64 * MIB):
    head = (f"POST /api/expect HTTP/1.1\r\nHost: {target.host_header()}\r\n"
            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
    chunk = b"10000\r\n" + b" " * 0x10000 + b"\r\n"
    return send_stream(target, head, _repeat(chunk, total))


def _post_encoded(target, encoding, body):
    head = (f"POST /api/expect HTTP/1.1\r\nHost: {target.host_header()}\r\n"
            f"Content-Type: application/json\r\nContent-Encoding: {encoding}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    return send_stream(target, head + body, iter(()))


def brotli_bomb(target):
    """A body under 300 bytes that inflates to 256 MiB."""
    if brotli is None:
        raise RuntimeError("python3-brotli is not installed")
    return _post_encoded(target, "br", brotli.compress(b" " * (256 * MIB), quality=11))


def gzip_bombs(target, count=20):
    """`count` bodies of 15 KiB at once, each inflating to about 15 MiB;
    the outcome of the last."""
    body = gzip.compress(b" " * (15 * MIB), 9)[:15 * 1024]
    outcomes = [None] * count
    threads = [threading.Thread(target=lambda k=k: outcomes.__setitem__(k, _post_encoded(target, "gzip", body)))
               for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcomes[-1]


def many_ranges(target, pieces=1200):
    """One request for a static file in `pieces` ranges (the header within
    8 KiB, as servers take it)."""
    ranges = ",".join(["0-999"] * pieces)
    head = (f"GET /chart.js HTTP/1.1\r\nHost: {target.host_header()}\r\nRange: bytes={ranges}\r\n"
            "Connection: close\r\n\r\n").encode()
    return send_stream(target, head, iter(()))


def compressed_answer(target):
    """A small request that asks for a brotli answer of the biggest file."""
    head = (f"GET /chart.js HTTP/1.1\r\nHost: {target.host_header()}\r\nAccept-Encoding: br, gzip\r\n"
            "Connection: close\r\n\r\n").encode()
    return send_stream(target, head, iter(()))


ONE_SHOT = {
    "huge-header-block": huge_header_block,
    "long-header-line": long_header_line,
    "body-without-length": body_without_length,
    "chunked-body": chunked_body,
    "brotli-bomb": brotli_bomb,
    "gzip-bombs": gzip_bombs,
    "many-ranges": many_ranges,
    "compressed-answer": compressed_answer,
}


class _Held:
    """Connections held open on a thread of their own until stop()."""

    def __init__(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(30)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class SlowHeaders(_Held):
    """`count` connections that send a request head one byte every
    `interval` seconds and never end it; each that the server closes is
    opened again. lifetimes holds how long each closed one lasted."""

    def __init__(self, target, count, interval=2.0):
        super().__init__()
        self.target = target
        self.count = count
        self.interval = interval
        self.lifetimes = []
        self.open_failures = 0
        self._lock = threading.Lock()

    def _open(self, k):
        try:
            s = self.target.connect(self.target.sources[k % len(self.target.sources)], 5.0)
            s.sendall(f"GET /api/runs HTTP/1.1\r\nHost: {self.target.host_header()}\r\nX-Slow: ".encode())
            s.setblocking(False)
            return [s, time.monotonic()]
        except OSError:
            self.open_failures += 1
            return None

    def _close(self, entry):
        with self._lock:
            self.lifetimes.append(time.monotonic() - entry[1])
        entry[0].close()

    def _alive(self, entry):
        try:
            if entry[0].recv(4096) == b"":
                return False  # the server closed it
        except BlockingIOError:
            pass
        except OSError:
            return False
        try:
            entry[0].send(b"a")
        except BlockingIOError:
            pass
        except OSError:
            return False
        return True

    def _run(self):
        held = [self._open(k) for k in range(self.count)]
        while not self._stop.wait(self.interval):
            for k, entry in enumerate(held):
                if entry is not None and self._alive(entry):
                    continue
                if entry is not None:
                    self._close(entry)
                held[k] = self._open(k)
        for entry in held:
            if entry is not None:
                entry[0].close()

    def closed(self):
        with self._lock:
            return list(self.lifetimes)


class LiveStreams(_Held):
    """`count` requests of the live stream, held open. statuses counts the
    answers (None: no answer); refused_closed counts the 503 answers whose
    connection the server then closed."""

    def __init__(self, target, count):
        super().__init__()
        self.target = target
        self.count = count
        self.statuses = collections.Counter()
        self.refused_closed = 0
        self.ready = threading.Event()

    def _one(self, k):
        try:
            s = self.target.connect(self.target.sources[k % len(self.target.sources)], 5.0)
            s.sendall(f"GET /api/live HTTP/1.1\r\nHost: {self.target.host_header()}\r\n\r\n".encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            return None, None
        status, _ = _parse_head(data)
        return status, s

    def _run(self):
        held = []
        for k in range(self.count):
            status, s = self._one(k)
            self.statuses[status] += 1
            if status == 503:
                self.refused_closed += 1 if _closed(s) else 0
                s.close()
            elif s is not None:
                held.append(s)
        self.ready.set()
        self._stop.wait()
        for s in held:
            s.close()


def _closed(sock, timeout=5.0):
    """Whether the server closes the connection (within the time-out),
    whatever else it sends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            if sock.recv(65536) == b"":
                return True
        except socket.timeout:
            return False
        except OSError:
            return True
    return False


def probe(target, path="/api/runs?limit=1", timeout=5.0):
    """(status or None, milliseconds) of one API request."""
    start = time.monotonic()
    try:
        s = target.connect(None, timeout)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {target.host_header()}\r\nConnection: close\r\n\r\n".encode())
        data = _read_answer(s, 16 * MIB, timeout)
        s.close()
    except OSError:
        data = b""
    status, _ = _parse_head(data)
    return status, (time.monotonic() - start) * 1000.0


def memory_kib(pid):
    """(resident, peak resident) memory of a process in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(value.split()[0])
    return values["VmRSS"], values["VmHWM"]
