"""A station under test with its page on: it follows a FIFO of its own (held
open for writing, so a writer that goes is no end of the stream), serves on
a free port of 127.0.0.1, and dies with the test (PR_SET_PDEATHSIG)."""

import os
import re
import signal
import subprocess
import time
import urllib.request

from bench.children import die_with_parent


class StationError(Exception):
    pass


class ServedStation:
    def __init__(self, program, work, db_url, station_id, http="127.0.0.1:0", extra=()):
        self.fifo = os.path.join(work, station_id + ".fifo")
        os.mkfifo(self.fifo)
        self.writer = os.open(self.fifo, os.O_RDWR)
        self.err_path = os.path.join(work, station_id + ".err")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen(
            [program, "--terminal", self.fifo, "--db", db_url, "--journal", os.path.join(work, station_id + "-journal"),
             "--station-id", station_id, "--http", http, *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err, preexec_fn=die_with_parent)
        self.url = self._wait_for_address()

    def _wait_for_address(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            match = re.search(r"http://([0-9.]+):(\d+)/", self.errors())
            if match:
                self.port = int(match.group(2))
                return f"http://127.0.0.1:{self.port}/"
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise StationError(f"the station gave no address: {self.errors()}")

    def errors(self):
        self.err.flush()
        with open(self.err_path) as f:
            return f.read()

    def write(self, data):
        """Bytes on the station's terminal."""
        os.write(self.writer, data)

    def get(self, path):
        """GET of an API path: (status, body, milliseconds)."""
        start = time.perf_counter()
        with urllib.request.urlopen(self.url + path.lstrip("/"), timeout=30) as r:
            body = r.read()
            status = r.status
        return status, body, (time.perf_counter() - start) * 1000.0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self.writer)
        self.err.close()
