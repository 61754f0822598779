"""numpy and pyarrow.compute doing the narrow integer, float and bitwise kernel
cases on the same data (bench/kernels/narrow.cc derives every column from
peer_data.bench_i64: int8 v >> 12, int16 v >> 4, int32 v * 4096, floats
v / 1024, shift counts v & (width - 1), integer divisors with the low bit
set; seed 1 left, seed 2 right).

The integer kernels widen (int8 -> int16, int16 -> int32, int32 -> int64):
numpy is given the wider dtype and pyarrow casts to the wider type first, as a
caller wanting the exact answer must. Where a peer's rule differs it says so
in its note:
- the scalar kernels check their results against the wider type; numpy never
  checks (no row of this data fails), pyarrow uses the *_checked functions;
- numpy has no truncating integer division: its flooring // is timed;
- the float sums are one strict left-to-right chain of double additions; numpy
  and pyarrow add in pairwise/lane order, which is faster and gives other bits;
- the float min and max place NaN above every number; numpy's propagate NaN
  and pyarrow's skip it (the data has none);
- the float arithmetic canonicalises every NaN and -0.0; neither peer does;
- the shift kernels check every count; neither peer is timed checking: numpy
  never checks, and pyarrow's shift_*_checked refuses a count of width - 1 on
  signed types (the data has such counts), so its unchecked form is timed,
  which leaves those rows unshifted.
"""
import numpy as np

from peer_data import bench_i64, cached

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:  # numpy-only tables still print
    pa = pc = None

_WIDE = {np.int8: np.int16, np.int16: np.int32, np.int32: np.int64, np.int64: np.int64}
FLOORS = "floors (//) where the kernel truncates"
UNCHECKED = "no overflow check"
SUM_ORDER = "adds in pairwise/lane order"
NAN_RULE = "NaN rule differs (no NaN in the data)"
CANONICAL = "no NaN/-0.0 canonicalisation"
SHIFT = "no shift count check"
SHIFT_ARROW = "no shift count check; leaves rows shifted by width - 1 unshifted"


@cached
def column(dtype, seed, rows, kind="plain"):
    v = bench_i64(seed, rows)
    if kind == "counts":
        return (v & (np.dtype(dtype).itemsize * 8 - 1)).astype(dtype)
    if dtype in (np.float32, np.float64):
        return (v.astype(np.float64) / 1024.0).astype(dtype)
    if dtype == np.int8:
        x = (v >> 12).astype(np.int8)
    elif dtype == np.int16:
        x = (v >> 4).astype(np.int16)
    elif dtype == np.int32:
        x = (v * 4096).astype(np.int32)
    else:
        x = v
    return x | dtype(1) if kind == "divisors" else x


def _np1(dtype, fn):
    def make(rows):
        a = column(dtype, 1, rows)
        return lambda: fn(a)
    return make


def _compute(fn):
    """fn, or the pyarrow.compute function of that name, looked up when a case
    is timed: the numpy peers load and run without pyarrow."""
    return getattr(pc, fn) if isinstance(fn, str) else fn


def _pa1(dtype, fn):
    def make(rows):
        a, f = pa.array(column(dtype, 1, rows)), _compute(fn)
        return lambda: f(a)
    return make


def _np2(dtype, fn, kind="plain"):
    def make(rows):
        a, b = column(dtype, 1, rows), column(dtype, 2, rows, kind)

        def body():
            with np.errstate(divide="ignore", invalid="ignore"):
                return fn(a, b)
        return body
    return make


def _pa2(dtype, fn, kind="plain"):
    def make(rows):
        a, b, f = pa.array(column(dtype, 1, rows)), pa.array(column(dtype, 2, rows, kind)), _compute(fn)
        return lambda: f(a, b)
    return make


PEERS = {}

for _t, _p in ((np.int8, "i8"), (np.int16, "i16"), (np.int32, "i32")):
    _w = _WIDE[_t]
    _pw = pa.from_numpy_dtype(_w) if pa else None
    PEERS[f"{_p}_sum"] = {"numpy": _np1(_t, lambda a: np.sum(a, dtype=np.int64)), "pyarrow": _pa1(_t, "sum")}
    PEERS[f"{_p}_min"] = {"numpy": _np1(_t, np.min), "pyarrow": _pa1(_t, "min")}
    PEERS[f"{_p}_max"] = {"numpy": _np1(_t, np.max), "pyarrow": _pa1(_t, "max")}
    for _op, _nf, _pf in (("add", np.add, "add"), ("sub", np.subtract, "subtract"), ("mul", np.multiply, "multiply")):
        PEERS[f"{_p}_{_op}"] = {
            "numpy": _np2(_t, lambda a, b, w=_w, f=_nf: f(a, b, dtype=w)),
            "pyarrow": _pa2(_t, lambda a, b, w=_pw, f=_pf: getattr(pc, f)(a.cast(w), b.cast(w))),
        }
    PEERS[f"{_p}_div"] = {
        "numpy": _np2(_t, lambda a, b, w=_w: np.floor_divide(a, b, dtype=w), "divisors"),
        "pyarrow": _pa2(_t, lambda a, b, w=_pw: pc.divide_checked(a.cast(w), b.cast(w)), "divisors"),
        "notes": {"numpy": FLOORS},
    }
    PEERS[f"{_p}_mod"] = {
        "numpy": _np2(_t, lambda a, b, w=_w: np.fmod(a, b, dtype=w), "divisors"),
        "pyarrow": _pa2(_t, lambda a, b, w=_pw: pc.remainder_checked(a.cast(w), b.cast(w)), "divisors"),
    }
    for _op, _s, _nf, _pf in (("add", 100, np.add, "add_checked"), ("mul", 3, np.multiply, "multiply_checked"),
                              ("div", 7, np.floor_divide, "divide_checked"), ("mod", 7, np.fmod, "remainder_checked")):
        PEERS[f"{_p}_{_op}_scalar"] = {
            "numpy": _np1(_t, lambda a, w=_w, s=_s, f=_nf: f(a, w(s), dtype=w)),
            "pyarrow": _pa1(_t, lambda a, w=_pw, s=_s, f=_pf: getattr(pc, f)(a.cast(w), pa.scalar(s, w))),
            "notes": {"numpy": FLOORS if _op == "div" else UNCHECKED},
        }
    PEERS[f"{_p}_neg"] = {"numpy": _np1(_t, lambda a, w=_w: np.negative(a, dtype=w)),
                          "pyarrow": _pa1(_t, lambda a, w=_pw: pc.negate(a.cast(w)))}

for _t, _p in ((np.float32, "f32"), (np.float64, "f64")):
    PEERS[f"{_p}_sum"] = {"numpy": _np1(_t, lambda a: np.sum(a, dtype=np.float64)), "pyarrow": _pa1(_t, "sum"),
                          "notes": {"numpy": SUM_ORDER, "pyarrow": SUM_ORDER}}
    PEERS[f"{_p}_min"] = {"numpy": _np1(_t, np.min), "pyarrow": _pa1(_t, "min"),
                          "notes": {"numpy": NAN_RULE, "pyarrow": NAN_RULE}}
    PEERS[f"{_p}_max"] = {"numpy": _np1(_t, np.max), "pyarrow": _pa1(_t, "max"),
                          "notes": {"numpy": NAN_RULE, "pyarrow": NAN_RULE}}
    for _op, _nf, _pf in (("add", np.add, "add"), ("sub", np.subtract, "subtract"), ("mul", np.multiply, "multiply"),
                          ("div", np.divide, "divide"), ("mod", np.fmod, "remainder")):
        PEERS[f"{_p}_{_op}"] = {"numpy": _np2(_t, _nf), "pyarrow": _pa2(_t, _pf),
                                "notes": {"numpy": CANONICAL, "pyarrow": CANONICAL}}
    for _op, _s, _nf, _pf in (("add", 0.5, np.add, "add"), ("mul", 3.0, np.multiply, "multiply"),
                              ("div", 7.0, np.divide, "divide")):
        PEERS[f"{_p}_{_op}_scalar"] = {
            "numpy": _np1(_t, lambda a, t=_t, s=_s, f=_nf: f(a, t(s))),
            "pyarrow": _pa1(_t, lambda a, t=_t, s=_s, f=_pf: getattr(pc, f)(a, pa.scalar(s, pa.from_numpy_dtype(t)))),
            "notes": {"numpy": CANONICAL, "pyarrow": CANONICAL},
        }
    PEERS[f"{_p}_neg"] = {"numpy": _np1(_t, np.negative), "pyarrow": _pa1(_t, "negate"),
                          "notes": {"numpy": CANONICAL, "pyarrow": CANONICAL}}

for _t, _p in ((np.int32, "i32"), (np.int64, "i64")):
    PEERS[f"{_p}_bitwise_and"] = {"numpy": _np2(_t, np.bitwise_and), "pyarrow": _pa2(_t, "bit_wise_and")}
    PEERS[f"{_p}_bitwise_or"] = {"numpy": _np2(_t, np.bitwise_or), "pyarrow": _pa2(_t, "bit_wise_or")}
    PEERS[f"{_p}_bitwise_xor"] = {"numpy": _np2(_t, np.bitwise_xor), "pyarrow": _pa2(_t, "bit_wise_xor")}
    PEERS[f"{_p}_bitwise_shl"] = {
        "numpy": _np2(_t, np.left_shift, "counts"),
        "pyarrow": _pa2(_t, lambda a, b: pc.shift_left(a, b), "counts"),
        "notes": {"numpy": SHIFT, "pyarrow": SHIFT_ARROW},
    }
    PEERS[f"{_p}_bitwise_shr"] = {
        "numpy": _np2(_t, np.right_shift, "counts"),
        "pyarrow": _pa2(_t, lambda a, b: pc.shift_right(a, b), "counts"),
        "notes": {"numpy": SHIFT, "pyarrow": SHIFT_ARROW},
    }
