"""The benchmark data, made exactly as bench/kernels/bench_kernels.h makes it,
so the peers time the same values the kernels do.

Columns are cached by their arguments (a few at a time): the cases of one
family, and the numpy and pyarrow peers of one case, read the same columns,
and building 8 M values in numpy costs more than timing a peer. Cached arrays
are read-only, so no peer can change another's input."""
import functools

import numpy as np

_M64 = np.uint64(0xFFFFFFFFFFFFFFFF)


def cached(fn):
    """Caches a column builder; the arrays it returns are made read-only."""
    @functools.lru_cache(maxsize=4)
    def build(*args):
        out = fn(*args)
        for a in out if isinstance(out, tuple) else (out,):
            if isinstance(a, np.ndarray):
                a.flags.writeable = False
        return out
    return functools.wraps(fn)(build)


def splitmix64(x):
    """splitmix64 over a uint64 array (wrapping arithmetic)."""
    with np.errstate(over="ignore"):
        z = x + np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


@cached
def words(seed, rows):
    """word(seed, i) of bench_kernels.h: splitmix64 of (seed << 32) + i."""
    return splitmix64(np.arange(rows, dtype=np.uint64) + (np.uint64(seed) << np.uint64(32)))


@cached
def bench_i64(seed, rows):
    """Values in [-2^19, 2^19), the same as bench_kernels::bench_i64."""
    return (words(seed, rows) >> np.uint64(44)).astype(np.int64) - (1 << 19)


def take_indices(seed, count, rows, sorted_=False):
    """bench_kernels::take_indices: word(seed, i) % rows as int32, sorted when asked."""
    idx = (words(seed, count) % np.uint64(max(rows, 1))).astype(np.int32)
    return np.sort(idx) if sorted_ else idx
