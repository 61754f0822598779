"""numpy and pyarrow.compute doing the int64 family's kernel cases on the
same data (peer_data.bench_i64, seed 1 for the left column, 2 for the right;
a divisor column is the right column with its low bit set). numpy answers a
predicate with a byte per row where the kernels and pyarrow build a bitmap:
the same answers, so it is no note."""
import numpy as np

from peer_data import bench_i64, cached, take_indices

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:  # numpy-only tables still print
    pa = pc = None

WRAPS = "wraps silently, no overflow check"
FLOORS = "floors (//) where the kernel truncates"


@cached
def divisors(rows):
    return bench_i64(2, rows) | 1


@cached
def low_cardinality(rows):
    return bench_i64(1, rows) >> 10


def _np(fn, right=None, data=lambda rows: bench_i64(1, rows)):
    def make(rows):
        a = data(rows)
        if right is None:
            return lambda: fn(a)
        b = right(rows)
        return lambda: fn(a, b)
    return make


def _pa(fn, right=None, data=lambda rows: bench_i64(1, rows)):
    def make(rows):
        a = pa.array(data(rows))
        if right is None:
            return lambda: fn(a)
        b = pa.array(right(rows))
        return lambda: fn(a, b)
    return make


def _right(rows):
    return bench_i64(2, rows)


def _list(count):
    return bench_i64(5, count)


PEERS = {
    "i64_sum": {"numpy": _np(np.sum), "pyarrow": _pa(pc.sum if pc else None)},
    "i64_min": {"numpy": _np(np.min), "pyarrow": _pa(pc.min if pc else None)},
    "i64_max": {"numpy": _np(np.max), "pyarrow": _pa(pc.max if pc else None)},
    # The kernels check every row for overflow: pyarrow's *_checked
    # functions do the same; numpy wraps silently (its time is the floor).
    "i64_add": {"numpy": _np(np.add, _right), "pyarrow": _pa(lambda a, b: pc.add_checked(a, b), _right),
                "notes": {"numpy": WRAPS}},
    "i64_sub": {"numpy": _np(np.subtract, _right), "pyarrow": _pa(lambda a, b: pc.subtract_checked(a, b), _right),
                "notes": {"numpy": WRAPS}},
    "i64_mul": {"numpy": _np(np.multiply, _right), "pyarrow": _pa(lambda a, b: pc.multiply_checked(a, b), _right),
                "notes": {"numpy": WRAPS}},
    "i64_div": {"numpy": _np(np.floor_divide, divisors), "pyarrow": _pa(lambda a, b: pc.divide_checked(a, b), divisors),
                "notes": {"numpy": FLOORS}},
    # np.fmod keeps the dividend's sign, as the kernel's remainder does.
    "i64_mod": {"numpy": _np(np.fmod, divisors), "pyarrow": _pa(lambda a, b: pc.remainder_checked(a, b), divisors)},
    "i64_add_scalar": {"numpy": _np(lambda a: a + 12345), "pyarrow": _pa(lambda a: pc.add_checked(a, 12345)),
                       "notes": {"numpy": WRAPS}},
    "i64_mul_scalar": {"numpy": _np(lambda a: a * 3), "pyarrow": _pa(lambda a: pc.multiply_checked(a, 3)),
                       "notes": {"numpy": WRAPS}},
    "i64_div_scalar": {"numpy": _np(lambda a: a // 7), "pyarrow": _pa(lambda a: pc.divide_checked(a, 7)),
                       "notes": {"numpy": FLOORS}},
    "i64_mod_scalar": {"numpy": _np(lambda a: np.fmod(a, 7)), "pyarrow": _pa(lambda a: pc.remainder_checked(a, 7))},
    "i64_neg": {"numpy": _np(np.negative), "pyarrow": _pa(lambda a: pc.negate_checked(a)),
                "notes": {"numpy": WRAPS}},
    "i64_compare_scalar_gt": {"numpy": _np(lambda a: a > 0), "pyarrow": _pa(lambda a: pc.greater(a, 0))},
    "i64_compare_scalar_eq": {"numpy": _np(lambda a: a == 12345), "pyarrow": _pa(lambda a: pc.equal(a, 12345))},
    "i64_between": {
        "numpy": _np(lambda a: (a >= -100000) & (a <= 100000)),
        "pyarrow": _pa(lambda a: pc.and_(pc.greater_equal(a, -100000), pc.less_equal(a, 100000))),
    },
    "i64_compare_vector_lt": {"numpy": _np(np.less, _right), "pyarrow": _pa(lambda a, b: pc.less(a, b), _right)},
    "i64_in_list_16": {"numpy": _np(lambda a, v=_list(16): np.isin(a, v)),
                       "pyarrow": _pa(lambda a, v=pa.array(_list(16)) if pa else None: pc.is_in(a, value_set=v))},
    "i64_in_list_1000": {"numpy": _np(lambda a, v=_list(1000): np.isin(a, v)),
                         "pyarrow": _pa(lambda a, v=pa.array(_list(1000)) if pa else None: pc.is_in(a, value_set=v))},
    "i64_take": {"numpy": _np(lambda a, i: np.take(a, i), lambda rows: take_indices(3, rows, rows)),
                 "pyarrow": _pa(lambda a, i: pc.take(a, i), lambda rows: take_indices(3, rows, rows))},
    # pyarrow numbers the values in first-seen order as the kernel does;
    # numpy's np.unique sorts them, which is not the same result.
    "i64_dictionary_encode": {"pyarrow": _pa(lambda a: pc.dictionary_encode(a), data=low_cardinality)},
}
