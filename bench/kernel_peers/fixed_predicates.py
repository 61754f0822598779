"""numpy and pyarrow.compute doing the fixed_predicates cases: a range that
admits about half the rows, and membership in lists of 16 and 1,000 values
(seed 3), on the same data (seed 1). Intervals: numpy tests the normalised
value (months * 30 days + micros) as the kernels do; pyarrow has no interval
of this layout."""
import numpy as np

from fixed_width_data import MONTH_MICROS, column, interval, normalised

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:
    pa = pc = None

TYPES = {"i8": np.int8, "i16": np.int16, "i32": np.int32, "u8": np.uint8, "u16": np.uint16, "u32": np.uint32,
         "u64": np.uint64, "f32": np.float32, "f64": np.float64}


def bounds(dtype):
    """The middle half of the type, as bench/kernels/fixed_predicates.cc takes it."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return -50.0, 50.0
    quarter = dtype.itemsize * 8 - 2
    if dtype.kind == "i":
        return -(1 << quarter), (1 << quarter) - 1
    return 1 << quarter, (3 << quarter) - 1


def _np_range(dtype):
    def make(rows):
        x = column(dtype, 1, rows)
        lo, hi = (x.dtype.type(b) for b in bounds(dtype))
        return lambda: (x >= lo) & (x <= hi)
    return make


def _pa_range(dtype):
    def make(rows):
        x = pa.array(column(dtype, 1, rows))
        lo, hi = (pa.scalar(b, type=x.type) for b in bounds(dtype))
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


def _interval_range(rows):
    x = interval(1, rows)
    lo, hi = -256 * MONTH_MICROS, 256 * MONTH_MICROS - 1

    def body():
        n = normalised(x)
        return (n >= lo) & (n <= hi)
    return body


def _interval_list(count):
    def make(rows):
        x, values = interval(1, rows), normalised(interval(3, count))
        return lambda: np.isin(normalised(x), values)
    return make


PEERS = {}
for name, dtype in TYPES.items():
    PEERS[f"between_{name}"] = {"numpy": _np_range(dtype), "pyarrow": _pa_range(dtype)}
    for count in (16, 1000):
        PEERS[f"in_list{count}_{name}"] = {"numpy": _np_list(dtype, count), "pyarrow": _pa_list(dtype, count)}
PEERS["between_interval"] = {"numpy": _interval_range}
for count in (16, 1000):
    PEERS[f"in_list{count}_interval"] = {"numpy": _interval_list(count)}
