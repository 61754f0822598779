"""numpy and pyarrow.compute doing the fixed_compare cases: a column LT 0 and
a column LT another, on the same data (seeds 1 and 2); a boolean column EQ
true. numpy answers with a byte per row where the kernels and pyarrow build a
bitmap: the same answers.

- Intervals: numpy forms the normalised value (months * 30 days + micros) of
  each row and compares it, as the kernels do; pyarrow has no interval of
  this layout.
- UUIDs order as their 16 bytes, byte 0 first: numpy reads each half as a
  big-endian word and compares the pairs; pyarrow compares fixed_size_binary(16).
- Booleans: numpy reads a byte per row, pyarrow a bitmap like the kernel.
"""
import numpy as np

from fixed_width_data import bools, column, interval, normalised, pairs

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:
    pa = pc = None

TYPES = {"i8": np.int8, "i16": np.int16, "i32": np.int32, "u8": np.uint8, "u16": np.uint16, "u32": np.uint32,
         "f32": np.float32, "f64": np.float64}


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


def _interval_scalar(rows):
    a = interval(1, rows)
    return lambda: normalised(a) < 0


def _interval_vector(rows):
    a, b = interval(1, rows), interval(2, rows)
    return lambda: normalised(a) < normalised(b)


def _uuid_np(rows):
    a, b = pairs(1, rows).view(">u8"), pairs(2, rows).view(">u8")

    def body():
        hi_a, hi_b = a[:, 0], b[:, 0]
        return (hi_a < hi_b) | ((hi_a == hi_b) & (a[:, 1] < b[:, 1]))
    return body


def _uuid_pa(rows):
    def fsb(p):
        return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), rows, [None, pa.py_buffer(p)])
    a, b = fsb(pairs(1, rows)), fsb(pairs(2, rows))
    return lambda: pc.less(a, b)


def _bool_np(rows):
    a = bools(1, rows)[0]
    return lambda: a == True  # noqa: E712 (the elementwise comparison is the work)


def _bool_pa(rows):
    a = pa.Array.from_buffers(pa.bool_(), rows, [None, pa.py_buffer(bools(1, rows)[1])])
    return lambda: pc.equal(a, True)


PEERS = {}
for name, dtype in TYPES.items():
    PEERS[f"cmp_{name}_scalar"] = {"numpy": _np_scalar(dtype), "pyarrow": _pa_scalar(dtype)}
    PEERS[f"cmp_{name}_vector"] = {"numpy": _np_vector(dtype), "pyarrow": _pa_vector(dtype)}
PEERS["cmp_interval_scalar"] = {"numpy": _interval_scalar}
PEERS["cmp_interval_vector"] = {"numpy": _interval_vector}
PEERS["cmp_uuid_vector"] = {"numpy": _uuid_np, "pyarrow": _uuid_pa}
PEERS["cmp_bool_scalar"] = {"numpy": _bool_np, "pyarrow": _bool_pa}
