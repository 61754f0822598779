"""The benchmark data, made exactly as bench/kernels/bench_kernels.h makes it,
so the peers time the same values the kernels do."""
import numpy as np

_M64 = np.uint64(0xFFFFFFFFFFFFFFFF)


def splitmix64(x):
    """splitmix64 over a uint64 array (wrapping arithmetic)."""
    with np.errstate(over="ignore"):
        z = x + np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def bench_i64(seed, rows):
    """Values in [-2^19, 2^19), the same as bench_kernels::bench_i64."""
    i = np.arange(rows, dtype=np.uint64) + (np.uint64(seed) << np.uint64(32))
    return (splitmix64(i) >> np.uint64(44)).astype(np.int64) - (1 << 19)
