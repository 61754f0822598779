"""numpy and pyarrow.compute doing the narrow integer, float and bitwise kernel
cases on the same data (bench/kernels/narrow.cc derives every column from
peer_data.bench_i64: int8 v >> 12, int16 v >> 4, int32 v * 4096, floats
v / 1024, shift counts v & (width - 1); seed 1 left, seed 2 right).

Where a peer does not compute the same thing it is said here:
- the integer kernels widen (int8 -> int16, int16 -> int32, int32 -> int64) and
  check the scalar forms for overflow: numpy is given the wider dtype (it never
  checks), pyarrow casts to the wider type and uses the *_checked functions;
- the float sums are one strict left-to-right chain of double additions; numpy
  and pyarrow add in pairwise/lane order, which is faster and gives other bits;
- the float kernels canonicalise every NaN and -0.0; neither peer does;
- the shift kernels check every count; neither peer is timed checking: numpy
  never checks, and pyarrow's shift_*_checked refuses a count of width - 1 on
  signed types (the data has such counts), so its unchecked form is timed.
"""
import numpy as np

from peer_data import bench_i64

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:  # numpy-only tables still print
    pa = pc = None

_WIDE = {np.int8: np.int16, np.int16: np.int32, np.int32: np.int64, np.int64: np.int64}


def column(dtype, seed, rows, counts=False):
    v = bench_i64(seed, rows)
    if counts:
        return (v & (np.dtype(dtype).itemsize * 8 - 1)).astype(dtype)
    if dtype in (np.float32, np.float64):
        return (v.astype(np.float64) / 1024.0).astype(dtype)
    if dtype == np.int8:
        return (v >> 12).astype(np.int8)
    if dtype == np.int16:
        return (v >> 4).astype(np.int16)
    if dtype == np.int32:
        return (v * 4096).astype(np.int32)
    return v


def _np1(dtype, fn):
    def make(rows):
        a = column(dtype, 1, rows)
        return lambda: fn(a)
    return make


def _pa1(dtype, fn):
    def make(rows):
        a = pa.array(column(dtype, 1, rows))
        return lambda: fn(a)
    return make


def _np2(dtype, fn, counts=False):
    def make(rows):
        a, b = column(dtype, 1, rows), column(dtype, 2, rows, counts)
        return lambda: fn(a, b)
    return make


def _pa2(dtype, fn, counts=False):
    def make(rows):
        a, b = pa.array(column(dtype, 1, rows)), pa.array(column(dtype, 2, rows, counts))
        return lambda: fn(a, b)
    return make


PEERS = {}

for _t, _p in ((np.int8, "i8"), (np.int16, "i16"), (np.int32, "i32")):
    _w = _WIDE[_t]
    _pw = pa.from_numpy_dtype(_w) if pa else None
    PEERS[f"{_p}_sum"] = {"numpy": _np1(_t, lambda a: np.sum(a, dtype=np.int64)), "pyarrow": _pa1(_t, pc.sum)}
    PEERS[f"{_p}_min"] = {"numpy": _np1(_t, np.min), "pyarrow": _pa1(_t, pc.min)}
    PEERS[f"{_p}_max"] = {"numpy": _np1(_t, np.max), "pyarrow": _pa1(_t, pc.max)}
    PEERS[f"{_p}_add"] = {
        "numpy": _np2(_t, lambda a, b, w=_w: np.add(a, b, dtype=w)),
        "pyarrow": _pa2(_t, lambda a, b, w=_pw: pc.add(a.cast(w), b.cast(w))),
    }
    PEERS[f"{_p}_mul"] = {
        "numpy": _np2(_t, lambda a, b, w=_w: np.multiply(a, b, dtype=w)),
        "pyarrow": _pa2(_t, lambda a, b, w=_pw: pc.multiply(a.cast(w), b.cast(w))),
    }
    PEERS[f"{_p}_add_scalar"] = {
        "numpy": _np1(_t, lambda a, w=_w: np.add(a, w(100), dtype=w)),
        "pyarrow": _pa1(_t, lambda a, w=_pw: pc.add_checked(a.cast(w), pa.scalar(100, w))),
    }
    PEERS[f"{_p}_mul_scalar"] = {
        "numpy": _np1(_t, lambda a, w=_w: np.multiply(a, w(3), dtype=w)),
        "pyarrow": _pa1(_t, lambda a, w=_pw: pc.multiply_checked(a.cast(w), pa.scalar(3, w))),
    }

for _t, _p in ((np.float32, "f32"), (np.float64, "f64")):
    PEERS[f"{_p}_sum"] = {"numpy": _np1(_t, lambda a: np.sum(a, dtype=np.float64)), "pyarrow": _pa1(_t, pc.sum)}
    PEERS[f"{_p}_add"] = {"numpy": _np2(_t, np.add), "pyarrow": _pa2(_t, pc.add)}
    PEERS[f"{_p}_mul"] = {"numpy": _np2(_t, np.multiply), "pyarrow": _pa2(_t, pc.multiply)}
    PEERS[f"{_p}_div"] = {"numpy": _np2(_t, np.divide), "pyarrow": _pa2(_t, pc.divide)}
    PEERS[f"{_p}_add_scalar"] = {
        "numpy": _np1(_t, lambda a, t=_t: a + t(0.5)),
        "pyarrow": _pa1(_t, lambda a, t=_t: pc.add(a, pa.scalar(0.5, pa.from_numpy_dtype(t)))),
    }

for _t, _p in ((np.int32, "i32"), (np.int64, "i64")):
    PEERS[f"{_p}_bitwise_and"] = {"numpy": _np2(_t, np.bitwise_and), "pyarrow": _pa2(_t, pc.bit_wise_and)}
    PEERS[f"{_p}_bitwise_or"] = {"numpy": _np2(_t, np.bitwise_or), "pyarrow": _pa2(_t, pc.bit_wise_or)}
    PEERS[f"{_p}_bitwise_xor"] = {"numpy": _np2(_t, np.bitwise_xor), "pyarrow": _pa2(_t, pc.bit_wise_xor)}
    PEERS[f"{_p}_bitwise_shl"] = {
        "numpy": _np2(_t, np.left_shift, counts=True),
        "pyarrow": _pa2(_t, lambda a, b: pc.shift_left(a, b), counts=True),
    }
    PEERS[f"{_p}_bitwise_shr"] = {
        "numpy": _np2(_t, np.right_shift, counts=True),
        "pyarrow": _pa2(_t, lambda a, b: pc.shift_right(a, b), counts=True),
    }
