"""numpy and pyarrow.compute doing the fixed-width layout family's kernel
cases on the same data as bench/kernels/fixed_take.cc: take (np.take,
pc.take), slice (a copied slice), materialisation of a dictionary-shaped
column (np.take of the dictionary, DictionaryArray.dictionary_decode) and
dictionary encoding (np.unique with inverse, pc.dictionary_encode). The
16-byte rows are an (n, 2) int64 array for numpy and fixed_size_binary(16)
for pyarrow."""
import numpy as np

from peer_data import bench_i64, splitmix64

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:  # numpy-only tables still print
    pa = pc = None


def _values(kind, count, shift=0):
    x = bench_i64(1, count) >> shift
    if kind == "i32":
        return x.astype(np.int32)
    if kind == "i64":
        return x
    if kind == "f64":
        return x.astype(np.float64) * 0.25
    return np.stack([x, x * 3 + 1], axis=1)  # i128: low half, high half


def _arrow(a):
    if a.ndim == 2:
        return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(a), [None, pa.py_buffer(a.tobytes())])
    return pa.array(a)


def _indices(rows, sorted_=False):
    i = np.arange(rows, dtype=np.uint64) + (np.uint64(3) << np.uint64(32))
    idx = (splitmix64(i) % np.uint64(rows)).astype(np.int32)
    return np.sort(idx) if sorted_ else idx


def _codes(rows, d):
    i = np.arange(rows, dtype=np.uint64) + (np.uint64(4) << np.uint64(32))
    return (splitmix64(i) % np.uint64(d)).astype(np.int32)


def _take(kind, sorted_):
    def np_(rows):
        a, idx = _values(kind, rows), _indices(rows, sorted_)
        return lambda: np.take(a, idx, axis=0)

    def pa_(rows):
        a, idx = _arrow(_values(kind, rows)), pa.array(_indices(rows, sorted_))
        return lambda: pc.take(a, idx)
    return {"numpy": np_, "pyarrow": pa_}


def _slice(kind):
    def np_(rows):
        a = _values(kind, rows)
        return lambda: a[rows // 4: rows // 4 + rows // 2].copy()

    def pa_(rows):
        a = _arrow(_values(kind, rows))
        return lambda: pa.concat_arrays([a.slice(rows // 4, rows // 2)])
    return {"numpy": np_, "pyarrow": pa_}


def _materialize(kind):
    def np_(rows):
        d, c = _values(kind, 1024), _codes(rows, 1024)
        return lambda: np.take(d, c, axis=0)

    def pa_(rows):
        da = pa.DictionaryArray.from_arrays(pa.array(_codes(rows, 1024)), _arrow(_values(kind, 1024)))
        return lambda: da.dictionary_decode()
    return {"numpy": np_, "pyarrow": pa_}


def _encode(kind, low):
    shift = 10 if low else 0

    def np_(rows):
        a = _values(kind, rows, shift)
        if a.ndim == 2:
            return lambda: np.unique(a, axis=0, return_inverse=True)
        return lambda: np.unique(a, return_inverse=True)

    def pa_(rows):
        a = _arrow(_values(kind, rows, shift))
        return lambda: pc.dictionary_encode(a)
    return {"numpy": np_, "pyarrow": pa_}


PEERS = {}
for _k in ("i32", "f64", "i128"):
    PEERS[f"{_k}_take_random"] = _take(_k, False)
    PEERS[f"{_k}_take_sorted"] = _take(_k, True)
    PEERS[f"{_k}_slice"] = _slice(_k)
    PEERS[f"{_k}_materialize_dict"] = _materialize(_k)
for _k in ("i32", "f64", "i128"):
    PEERS[f"{_k}_dict_encode_low"] = _encode(_k, True)
for _k in ("i32", "i64", "f64", "i128"):
    PEERS[f"{_k}_dict_encode_high"] = _encode(_k, False)
