"""numpy and pyarrow.compute doing the unsigned family's kernel cases on the
same data (bench_unsigned below: seed 1 the left column, seed 2 the right; a
divisor column has the low bit set; a subtraction takes the larger of the two
on the left).

The narrow kernels widen (uint8 -> uint16 and so on): the peers widen first,
as a caller wanting the exact answer must. The kernels check every result
that can leave its type (every uint64 result, and the narrow scalar forms):
pyarrow's *_checked functions do the same, numpy never checks (no row of this
data fails), which its note says.
"""
import numpy as np

from peer_data import cached, words

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:  # numpy-only tables still print
    pa = pc = None

_DTYPES = {8: np.uint8, 16: np.uint16, 32: np.uint32, 64: np.uint64}
_WIDER = {8: np.uint16, 16: np.uint32, 32: np.uint64, 64: np.uint64}
UNCHECKED = "no overflow check"


@cached
def bench_unsigned(bits, side, rows):
    """The same values as value<T>(side, i) in bench/kernels/unsigned.cc."""
    shift = np.uint64(33 if bits == 64 else 64 - bits)
    x = (words(1, rows) >> shift).astype(_DTYPES[bits])
    if side == "left":
        return x
    y = (words(2, rows) >> shift).astype(_DTYPES[bits])
    if side == "right":
        return y
    if side == "divisor":
        return y | _DTYPES[bits](1)
    return np.maximum(x, y) if side == "minuend" else np.minimum(x, y)


def _np(bits, fn, left="left", right=None):
    def make(rows):
        a = bench_unsigned(bits, left, rows)
        if right is None:
            return lambda: fn(a)
        b = bench_unsigned(bits, right, rows)
        return lambda: fn(a, b)
    return make


def _pa(bits, fn, left="left", right=None):
    def make(rows):
        a = pa.array(bench_unsigned(bits, left, rows))
        if right is None:
            return lambda: fn(a)
        b = pa.array(bench_unsigned(bits, right, rows))
        return lambda: fn(a, b)
    return make


# Vector operations: name, numpy ufunc, pyarrow function, operand sides.
_BINARY = (("add", np.add, "add_checked", "left", "right"),
           ("sub", np.subtract, "subtract_checked", "minuend", "subtrahend"),
           ("mul", np.multiply, "multiply_checked", "left", "right"),
           # Unsigned flooring and truncating division agree.
           ("div", np.floor_divide, "divide_checked", "left", "divisor"),
           ("mod", np.fmod, "remainder_checked", "left", "divisor"))
_SCALAR = (("add", 12345, np.add, "add_checked"), ("mul", 3, np.multiply, "multiply_checked"),
           ("div", 7, np.floor_divide, "divide_checked"), ("mod", 7, np.fmod, "remainder_checked"))

PEERS = {}
for _bits in (8, 16, 32, 64):
    _p = f"u{_bits}"
    _w = _WIDER[_bits]
    _pw = pa.from_numpy_dtype(_w) if pa else None
    PEERS[f"{_p}_sum"] = {"numpy": _np(_bits, lambda a: np.sum(a, dtype=np.uint64)),
                          "pyarrow": _pa(_bits, lambda a: pc.sum(a))}
    PEERS[f"{_p}_min"] = {"numpy": _np(_bits, np.min), "pyarrow": _pa(_bits, lambda a: pc.min(a))}
    PEERS[f"{_p}_max"] = {"numpy": _np(_bits, np.max), "pyarrow": _pa(_bits, lambda a: pc.max(a))}
    for _op, _nf, _pf, _l, _r in _BINARY:
        PEERS[f"{_p}_{_op}"] = {
            "numpy": _np(_bits, lambda a, b, w=_w, f=_nf: f(a, b, dtype=w), _l, _r),
            "pyarrow": _pa(_bits, lambda a, b, w=_pw, f=_pf: getattr(pc, f)(pc.cast(a, w), pc.cast(b, w)), _l, _r),
        }
        if _bits == 64 and _op in ("add", "sub", "mul"):
            PEERS[f"{_p}_{_op}"]["notes"] = {"numpy": UNCHECKED}
    for _op, _s, _nf, _pf in _SCALAR:
        PEERS[f"{_p}_{_op}_scalar"] = {
            "numpy": _np(_bits, lambda a, w=_w, s=_s, f=_nf: f(a, w(s), dtype=w)),
            "pyarrow": _pa(_bits, lambda a, w=_pw, s=_s, f=_pf: getattr(pc, f)(pc.cast(a, w), pa.scalar(s, w))),
        }
        if _op in ("add", "mul"):
            PEERS[f"{_p}_{_op}_scalar"]["notes"] = {"numpy": UNCHECKED}

PEERS.update({
    "u64_compare_scalar_gt": {"numpy": _np(64, lambda a: a > np.uint64(1 << 30)),
                              "pyarrow": _pa(64, lambda a: pc.greater(a, pa.scalar(1 << 30, pa.uint64())))},
    "u64_compare_vector_lt": {"numpy": _np(64, np.less, "left", "right"),
                              "pyarrow": _pa(64, lambda a, b: pc.less(a, b), "left", "right")},
})
