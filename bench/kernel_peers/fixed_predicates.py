"""numpy and pyarrow.compute doing the fixed_predicates cases: a range that
admits about half the rows, and membership in lists of 16 and 1,000 values
(seed 3), on the same data (seed 1)."""
import numpy as np

from fixed_width_data import column

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:
    pa = pc = None

TYPES = {"i8": np.int8, "i32": np.int32, "u64": np.uint64, "f64": np.float64}
BOUNDS = {"i8": (-64, 63), "i32": (-(1 << 30), (1 << 30) - 1), "u64": (1 << 62, (3 << 62) - 1), "f64": (-50.0, 50.0)}


def _np_range(name, dtype):
    def make(rows):
        x = column(dtype, 1, rows)
        lo, hi = (x.dtype.type(b) for b in BOUNDS[name])
        return lambda: (x >= lo) & (x <= hi)
    return make


def _pa_range(name, dtype):
    def make(rows):
        x = pa.array(column(dtype, 1, rows))
        lo, hi = (pa.scalar(b, type=x.type) for b in BOUNDS[name])
        return lambda: pc.and_(pc.greater_equal(x, lo), pc.less_equal(x, hi))
    return make


def _np_list(dtype, count):
    def make(rows):
        x, values = column(dtype, 1, rows), column(dtype, 3, count)
        return lambda: np.isin(x, values)
    return make


def _pa_list(dtype, count):
    def make(rows):
        x, values = pa.array(column(dtype, 1, rows)), pa.array(column(dtype, 3, count))
        return lambda: pc.is_in(x, value_set=values)
    return make


PEERS = {}
for name, dtype in TYPES.items():
    PEERS[f"between_{name}"] = {"numpy": _np_range(name, dtype), "pyarrow": _pa_range(name, dtype)}
    for count in (16, 1000):
        PEERS[f"in_list{count}_{name}"] = {"numpy": _np_list(dtype, count), "pyarrow": _pa_list(dtype, count)}
