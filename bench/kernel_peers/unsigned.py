"""numpy and pyarrow.compute doing the unsigned family's kernel cases on the
same data (bench_unsigned below, seed 1 for the left column, 2 for the right)."""
import numpy as np

from peer_data import splitmix64

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:  # numpy-only tables still print
    pa = pc = None

_DTYPES = {8: np.uint8, 16: np.uint16, 32: np.uint32, 64: np.uint64}
_WIDER = {8: np.uint16, 16: np.uint32, 32: np.uint64, 64: np.uint64}


def bench_unsigned(bits, seed, rows):
    """The same values as bench_unsigned<T> in bench/kernels/unsigned.cc."""
    i = np.arange(rows, dtype=np.uint64) + (np.uint64(seed) << np.uint64(32))
    x = splitmix64(i)
    shift = 33 if bits == 64 else 64 - bits
    return (x >> np.uint64(shift)).astype(_DTYPES[bits])


def _np(bits, fn):
    def make(rows):
        a = bench_unsigned(bits, 1, rows)
        return lambda: fn(a)
    return make


def _pa(bits, fn):
    def make(rows):
        a = pa.array(bench_unsigned(bits, 1, rows))
        return lambda: fn(a)
    return make


def _np2(bits, fn):
    def make(rows):
        a, b = bench_unsigned(bits, 1, rows), bench_unsigned(bits, 2, rows)
        return lambda: fn(a, b)
    return make


def _pa2(bits, fn):
    def make(rows):
        a, b = pa.array(bench_unsigned(bits, 1, rows)), pa.array(bench_unsigned(bits, 2, rows))
        return lambda: fn(a, b)
    return make


PEERS = {}
for _bits in (8, 16, 32, 64):
    _w = _WIDER[_bits]
    _pw = pa.from_numpy_dtype(_w) if pa else None
    PEERS[f"u{_bits}_sum"] = {"numpy": _np(_bits, lambda a: np.sum(a, dtype=np.uint64)),
                              "pyarrow": _pa(_bits, lambda a: pc.sum(a))}
    PEERS[f"u{_bits}_min"] = {"numpy": _np(_bits, np.min), "pyarrow": _pa(_bits, lambda a: pc.min(a))}
    PEERS[f"u{_bits}_max"] = {"numpy": _np(_bits, np.max), "pyarrow": _pa(_bits, lambda a: pc.max(a))}
    if _bits == 64:
        # The uint64 kernels check every row: pyarrow's *_checked functions do
        # the same; numpy wraps silently (its time is the floor).
        PEERS["u64_add"] = {"numpy": _np2(64, np.add), "pyarrow": _pa2(64, lambda a, b: pc.add_checked(a, b))}
        PEERS["u64_mul"] = {"numpy": _np2(64, np.multiply),
                            "pyarrow": _pa2(64, lambda a, b: pc.multiply_checked(a, b))}
    else:
        # The narrow kernels widen: the peers widen the left side first, as a
        # caller wanting the exact answer must.
        PEERS[f"u{_bits}_add"] = {
            "numpy": _np2(_bits, lambda a, b, w=_w: np.add(a, b, dtype=w)),
            "pyarrow": _pa2(_bits, lambda a, b, w=_pw: pc.add_checked(pc.cast(a, w), pc.cast(b, w)))}
        PEERS[f"u{_bits}_mul"] = {
            "numpy": _np2(_bits, lambda a, b, w=_w: np.multiply(a, b, dtype=w)),
            "pyarrow": _pa2(_bits, lambda a, b, w=_pw: pc.multiply_checked(pc.cast(a, w), pc.cast(b, w)))}

PEERS.update({
    "u64_add_scalar": {"numpy": _np(64, lambda a: a + np.uint64(12345)),
                       "pyarrow": _pa(64, lambda a: pc.add_checked(a, pa.scalar(12345, pa.uint64())))},
    "u64_mul_scalar": {"numpy": _np(64, lambda a: a * np.uint64(3)),
                       "pyarrow": _pa(64, lambda a: pc.multiply_checked(a, pa.scalar(3, pa.uint64())))},
    # Comparisons: numpy gives a byte per row, pyarrow a bitmap like the kernels.
    "u64_compare_scalar_gt": {"numpy": _np(64, lambda a: a > np.uint64(1 << 30)),
                              "pyarrow": _pa(64, lambda a: pc.greater(a, pa.scalar(1 << 30, pa.uint64())))},
    "u64_compare_vector_lt": {"numpy": _np2(64, np.less), "pyarrow": _pa2(64, lambda a, b: pc.less(a, b))},
})
