"""numpy and pyarrow.compute doing the int64 family's kernel cases on the
same data (peer_data.bench_i64, seed 1 for the left column, 2 for the right)."""
import numpy as np

from peer_data import bench_i64

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:  # numpy-only tables still print
    pa = pc = None


def _np(fn):
    def make(rows):
        a = bench_i64(1, rows)
        return lambda: fn(a)
    return make


def _pa(fn):
    def make(rows):
        a = pa.array(bench_i64(1, rows))
        return lambda: fn(a)
    return make


def _np2(fn):
    def make(rows):
        a, b = bench_i64(1, rows), bench_i64(2, rows)
        return lambda: fn(a, b)
    return make


def _pa2(fn):
    def make(rows):
        a, b = pa.array(bench_i64(1, rows)), pa.array(bench_i64(2, rows))
        return lambda: fn(a, b)
    return make


PEERS = {
    "i64_sum": {"numpy": _np(np.sum), "pyarrow": _pa(lambda a: pc.sum(a))},
    "i64_min": {"numpy": _np(np.min), "pyarrow": _pa(lambda a: pc.min(a))},
    "i64_max": {"numpy": _np(np.max), "pyarrow": _pa(lambda a: pc.max(a))},
    # The kernels check every row for overflow: pyarrow's *_checked
    # functions do the same; numpy wraps silently (its time is the floor).
    "i64_add": {"numpy": _np2(np.add), "pyarrow": _pa2(lambda a, b: pc.add_checked(a, b))},
    "i64_sub": {"numpy": _np2(np.subtract), "pyarrow": _pa2(lambda a, b: pc.subtract_checked(a, b))},
    "i64_mul": {"numpy": _np2(np.multiply), "pyarrow": _pa2(lambda a, b: pc.multiply_checked(a, b))},
    "i64_add_scalar": {"numpy": _np(lambda a: a + 12345), "pyarrow": _pa(lambda a: pc.add_checked(a, 12345))},
    "i64_mul_scalar": {"numpy": _np(lambda a: a * 3), "pyarrow": _pa(lambda a: pc.multiply_checked(a, 3))},
    # numpy has no truncating integer division; its flooring // is the nearest peer.
    "i64_div_scalar": {"numpy": _np(lambda a: a // 7), "pyarrow": _pa(lambda a: pc.divide_checked(a, 7))},
}
