"""numpy and pyarrow.compute doing the fixed_compare cases: a column LT 0 and
a column LT another, on the same data (seeds 1 and 2)."""
import numpy as np

from fixed_width_data import column

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:
    pa = pc = None

TYPES = {"i8": np.int8, "i16": np.int16, "i32": np.int32, "u32": np.uint32, "f32": np.float32, "f64": np.float64}


def _np_scalar(dtype):
    def make(rows):
        a = column(dtype, 1, rows)
        zero = a.dtype.type(0)
        return lambda: a < zero
    return make


def _pa_scalar(dtype):
    def make(rows):
        a = pa.array(column(dtype, 1, rows))
        zero = pa.scalar(0, type=a.type)
        return lambda: pc.less(a, zero)
    return make


def _np_vector(dtype):
    def make(rows):
        a, b = column(dtype, 1, rows), column(dtype, 2, rows)
        return lambda: a < b
    return make


def _pa_vector(dtype):
    def make(rows):
        a, b = pa.array(column(dtype, 1, rows)), pa.array(column(dtype, 2, rows))
        return lambda: pc.less(a, b)
    return make


PEERS = {}
for name, dtype in TYPES.items():
    PEERS[f"cmp_{name}_scalar"] = {"numpy": _np_scalar(dtype), "pyarrow": _pa_scalar(dtype)}
    PEERS[f"cmp_{name}_vector"] = {"numpy": _np_vector(dtype), "pyarrow": _pa_vector(dtype)}
