"""python3 -m bench: the virtual bench (see bench/bench.py)."""
import sys

from bench import bench

sys.exit(bench.main())
