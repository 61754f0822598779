"""numpy and pyarrow.compute doing the int64 family's kernel cases on the
same data (peer_data.bench_i64, seed 1 for the left column, 2 for the right)."""
import numpy as np

from peer_data import bench_i64, splitmix64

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
    # Comparisons: numpy gives a byte per row, pyarrow a bitmap like the kernels.
    "i64_compare_scalar_gt": {"numpy": _np(lambda a: a > 0), "pyarrow": _pa(lambda a: pc.greater(a, 0))},
    "i64_compare_scalar_eq": {"numpy": _np(lambda a: a == 12345), "pyarrow": _pa(lambda a: pc.equal(a, 12345))},
    "i64_between": {
        "numpy": _np(lambda a: (a >= -100000) & (a <= 100000)),
        "pyarrow": _pa(lambda a: pc.and_(pc.greater_equal(a, -100000), pc.less_equal(a, 100000))),
    },
    "i64_compare_vector_lt": {"numpy": _np2(np.less), "pyarrow": _pa2(lambda a, b: pc.less(a, b))},
    "i64_in_list_16": {"numpy": _np(lambda a, v=bench_i64(5, 16): np.isin(a, v)),
                       "pyarrow": _pa(lambda a, v=None: pc.is_in(a, value_set=_LIST16))},
    "i64_in_list_1000": {"numpy": _np(lambda a, v=bench_i64(5, 1000): np.isin(a, v)),
                         "pyarrow": _pa(lambda a, v=None: pc.is_in(a, value_set=_LIST1000))},
    "i64_take": {"numpy": lambda rows: _take_np(rows), "pyarrow": lambda rows: _take_pa(rows)},
    # numpy's nearest peer sorts (np.unique); pyarrow hashes in first-seen order as the kernel does.
    "i64_dictionary_encode": {"numpy": lambda rows: _dict_np(rows),
                              "pyarrow": lambda rows: _dict_pa(rows)},
}

_LIST16 = pa.array(bench_i64(5, 16)) if pa else None
_LIST1000 = pa.array(bench_i64(5, 1000)) if pa else None


def _indices(rows):
    i = np.arange(rows, dtype=np.uint64) + (np.uint64(3) << np.uint64(32))
    return (splitmix64(i) % np.uint64(rows)).astype(np.int32)


def _take_np(rows):
    a, idx = bench_i64(1, rows), _indices(rows)
    return lambda: np.take(a, idx)


def _take_pa(rows):
    a, idx = pa.array(bench_i64(1, rows)), pa.array(_indices(rows))
    return lambda: pc.take(a, idx)


def _dict_np(rows):
    a = bench_i64(1, rows) >> 10
    return lambda: np.unique(a, return_inverse=True)


def _dict_pa(rows):
    a = pa.array(bench_i64(1, rows) >> 10)
    return lambda: pc.dictionary_encode(a)
