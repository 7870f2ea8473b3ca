"""A throwaway PostgreSQL cluster for the station's tests: a temporary
directory, a unix socket there and no TCP. The server is this process's own
child, run as the postgres user, and gets SIGKILL when this process goes
(parent-death signal), so a test killed outright leaves no server behind.
(pg_ctl would detach the server from the test, which is why it is not used.)
"""

import glob
import os
import pwd
import signal
import subprocess
import time

from bench.children import die_with_parent


class Unavailable(Exception):
    """No PostgreSQL server installed, or not root (the cluster runs as the
    postgres user): the test skips."""


class Postgres:
    def __init__(self, base, settings=(), reuse=False):
        """An initialised cluster in base/pg; `settings` are extra server
        settings ("name=value") for start(). With `reuse`, a cluster already
        in base/pg is started as it is (a hand run that loads its runs once)."""
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))
        if not bins:
            raise Unavailable("no PostgreSQL server installed")
        if os.geteuid() != 0:
            raise Unavailable("the throwaway cluster runs as user postgres: needs root")
        self.bin = os.path.dirname(bins[-1])
        self.dir = os.path.join(base, "pg")
        user = pwd.getpwnam("postgres")
        self.uid, self.gid = user.pw_uid, user.pw_gid
        self.port = 5432  # only names the socket file in self.dir
        self.settings = ["listen_addresses=", "fsync=off", *settings]
        self.proc = None
        if reuse and os.path.isfile(os.path.join(self.data, "PG_VERSION")):
            return
        os.mkdir(self.dir)
        os.chown(self.dir, user.pw_uid, user.pw_gid)
        subprocess.run([os.path.join(self.bin, "initdb"), "-D", self.data, "-A", "trust", "-U", "postgres",
                        "--no-sync"], check=True, capture_output=True, preexec_fn=self._as_postgres)

    @property
    def data(self):
        return os.path.join(self.dir, "data")

    @property
    def url(self):
        return f"postgresql:///postgres?host={self.dir}&port={self.port}&user=postgres"

    def _as_postgres(self):
        os.setgid(self.gid)
        os.setuid(self.uid)
        die_with_parent()  # after the uid change, which clears it

    def start(self, timeout=60):
        options = []
        for setting in self.settings:
            options += ["-c", setting]
        self.proc = subprocess.Popen(
            [os.path.join(self.bin, "postgres"), "-D", self.data, "-k", self.dir, "-p", str(self.port), *options],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=self._as_postgres)
        deadline = time.monotonic() + timeout
        while not self._ready():
            if self.proc.poll() is not None:
                raise RuntimeError(f"postgres ended with status {self.proc.returncode} at start-up")
            if time.monotonic() > deadline:
                raise RuntimeError("timed out waiting for postgres to accept connections")
            time.sleep(0.02)

    def _ready(self):
        if not os.path.exists(os.path.join(self.dir, f".s.PGSQL.{self.port}")):
            return False
        return subprocess.run([os.path.join(self.bin, "pg_isready"), "-h", self.dir, "-p", str(self.port)],
                              capture_output=True).returncode == 0

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # fast shutdown
            self.proc.wait(timeout=60)
        self.proc = None


def on_database(tmp, postgres, run, skip):
    """run(url) on a SQLite file in tmp, or with `postgres` on a throwaway
    cluster there (stopped whatever run does); `skip` when there can be no
    cluster."""
    if not postgres:
        return run("sqlite:" + os.path.join(tmp, "s.db"))
    try:
        pg = Postgres(tmp)
    except Unavailable as e:
        print(f"skipped: {e}")
        return skip
    pg.start()
    try:
        return run(pg.url)
    finally:
        pg.stop()
