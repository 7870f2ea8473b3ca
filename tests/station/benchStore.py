"""Runs station-bench-store: makes the catalogue's streams (station-streams
--catalogue) and, as root, a throwaway PostgreSQL for the PostgreSQL
figures (without it, SQLite's alone). Extra arguments go to the bench
(--runs N, --pg-only, --keep, --existing, --writers N). With --pg-dir DIR
the cluster lives in DIR and stays there (started again as it is on the
next run): a hand run loads ten million runs once and measures them again;
remove DIR when done."""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pgcluster import Postgres, Unavailable  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bench", required=True)
    p.add_argument("--station", required=True)
    p.add_argument("--streams-tool", required=True)
    p.add_argument("--streams", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--pg-dir", help="the cluster's folder, kept after the run")
    args, rest = p.parse_known_args()
    os.makedirs(args.work, exist_ok=True)
    catalogue = os.path.join(args.work, "catalogue")
    os.makedirs(catalogue, exist_ok=True)
    subprocess.run([args.streams_tool, "--catalogue", catalogue], check=True)
    command = [args.bench, "--station", args.station, "--streams", args.streams, "--catalogue", catalogue,
               "--work", args.work, *rest]
    with tempfile.TemporaryDirectory(prefix="station-bench-store-") as tmp:
        base = tmp
        if args.pg_dir:
            base = os.path.abspath(args.pg_dir)
            os.makedirs(base, exist_ok=True)
        os.chmod(base, 0o755)
        pg = None
        try:
            pg = Postgres(base, settings=("shared_buffers=128MB", "max_wal_size=2GB", "max_connections=200"),
                          reuse=bool(args.pg_dir))
            pg.start()
            command += ["--pg-url", pg.url]
            os.environ["PATH"] = pg.bin + ":" + os.environ["PATH"]  # psql
        except Unavailable as e:
            print(f"station store PostgreSQL: skipped ({e})")
            pg = None
        try:
            return subprocess.run(command).returncode
        finally:
            if pg is not None:
                pg.stop()


if __name__ == "__main__":
    sys.exit(main())
