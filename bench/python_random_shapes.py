"""Reads of row groups of several shapes at random in one process, held and
dropped in random order: a stress run, not a test (it runs minutes).

Each seed writes six tables with vinlo, one row group each, every one of
20 to 40 int64 columns and as many int8 columns (every third of these
nullable) over 150,000 to 1,150,000 rows, then makes 300 read_morsel calls of
a table picked at random, holding up to two batches: before a third is read,
one of the two, picked at random, is dropped. A few values of every batch are
checked against what was written, when it is read and again before it is
dropped, so that a batch whose memory a later read took shows too. This
pattern has ended processes with SIGSEGV after 4 to 29 s.

Each seed runs in a fresh interpreter; for each this prints how its process
ended (its return code and the signal that ended it, if one did) and its wall
time, and the run fails when one of them did not end normally.

    build/venv/bin/python -P bench/python_random_shapes.py [SEED ...]   (seeds 1 to 4 by default)
"""

import os
import random
import signal
import subprocess
import sys
import time

import numpy as np

from tolvek.morsels.morsel import Morsel
from tolvek.vectors.vector import Vector
import vinlo.vinlo_native as native

SHAPES = 6
READS = 300
HELD = 2
CHECKS = 4  # values checked of each kind of column, each time a batch is checked


# Every value follows from its table, column and row, so checking one needs
# nothing of what was written kept.
def int64_value(table, column, row):
    return row * (2 * column + 1) + (table << 40)


def int8_value(table, column, row):
    return None if column % 3 == 0 and (row + column) % 7 == 0 else (row * (column + 3) + table) % 251 - 125


def write_table(table, columns, rows):
    r = np.arange(rows, dtype=np.int64)
    vectors = {}
    for c in range(columns):
        vectors[f"i{c}"] = Vector(r * (2 * c + 1) + (table << 40))
    for c in range(columns):
        values = ((r * (c + 3) + table) % 251 - 125).astype(np.int8)
        mask = (r + c) % 7 == 0 if c % 3 == 0 else None
        vectors[f"b{c}"] = Vector(values, mask=mask)
    return native.write_morsel(Morsel(vectors))


def check(rng, batch, table, columns, rows):
    for kind, value in (("i", int64_value), ("b", int8_value)):
        for _ in range(CHECKS):
            c, row = rng.randrange(columns), rng.choice([0, rows - 1, rng.randrange(rows)])
            column = batch[f"{kind}{c}"]
            assert len(column) == rows, (table, kind, c, len(column), rows)
            got, want = column[row], value(table, c, row)
            assert got == want, (table, kind, c, row, got, want)


def run_seed(seed):
    rng = random.Random(seed)
    shapes = [(rng.randint(20, 40), rng.randint(150_000, 1_150_000)) for _ in range(SHAPES)]
    files = [write_table(t, columns, rows) for t, (columns, rows) in enumerate(shapes)]
    held = []
    for _ in range(READS):
        if len(held) == HELD:
            batch, t = held.pop(rng.randrange(HELD))
            check(rng, batch, t, *shapes[t])
            del batch
        t = rng.randrange(SHAPES)
        batch = native.read_morsel(files[t], 0)
        check(rng, batch, t, *shapes[t])
        held.append((batch, t))
        del batch


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--run":
        run_seed(int(sys.argv[2]))
        return 0
    seeds = [int(a) for a in sys.argv[1:]] or [1, 2, 3, 4]
    failed = 0
    for seed in seeds:
        start = time.monotonic()
        # faulthandler: a crash prints where the interpreter was.
        code = subprocess.run([sys.executable, "-P", "-X", "faulthandler", os.path.abspath(__file__), "--run",
                               str(seed)]).returncode
        wall = time.monotonic() - start
        ended_by = signal.Signals(-code).name if code < 0 else "-"
        print(f"seed {seed}: returncode {code}, signal {ended_by}, {wall:.1f} s", flush=True)
        failed |= code != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
