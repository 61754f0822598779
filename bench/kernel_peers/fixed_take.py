"""numpy and pyarrow.compute doing the fixed-width layout family's kernel
cases on the same data as bench/kernels/fixed_take.cc: take (np.take,
pc.take), slice (a copied slice), materialisation of a dictionary-shaped
column (np.take of the dictionary, DictionaryArray.dictionary_decode) and
dictionary encoding (pc.dictionary_encode, which numbers the values in
first-seen order as the kernels do; numpy's np.unique sorts them, seconds per
run at 8 M rows, and is not timed). The
16-byte rows (decimal, interval) are an (n, 2) int64 array for numpy and
fixed_size_binary(16) for pyarrow. The interval row's encoding keeps the valid
rows in row order, which a boolean mask (numpy) and drop_null (pyarrow) do."""
import numpy as np

from peer_data import bench_i64, cached, take_indices, words

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:  # numpy-only tables still print
    pa = pc = None

_DTYPES = {"i8": np.int8, "i16": np.int16, "i32": np.int32, "i64": np.int64, "u8": np.uint8, "u16": np.uint16,
           "u32": np.uint32, "u64": np.uint64, "f32": np.float32, "f64": np.float64}


@cached
def _values(kind, count, shift=0):
    x = bench_i64(1, count) >> shift
    if kind in ("i128", "interval"):
        return np.stack([x, x * 3 + 1], axis=1)  # low half, high half
    if kind in ("f32", "f64"):
        return (x.astype(np.float64) * 0.25).astype(_DTYPES[kind])
    return x.astype(_DTYPES[kind])  # cut to the width, as the C++ cast does


def _arrow(a, validity=None):
    if a.ndim == 2:
        buffers = [None if validity is None else pa.py_buffer(np.packbits(validity, bitorder="little")),
                   pa.py_buffer(a.tobytes())]
        return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), len(a), buffers)
    return pa.array(a)


def _codes(rows, d):
    return (words(4, rows) % np.uint64(d)).astype(np.int32)


def _take(kind, sorted_):
    def np_(rows):
        a, idx = _values(kind, rows), take_indices(3, rows, rows, sorted_)
        return lambda: np.take(a, idx, axis=0)

    def pa_(rows):
        a, idx = _arrow(_values(kind, rows)), pa.array(take_indices(3, rows, rows, sorted_))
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

    def pa_(rows):
        a = _arrow(_values(kind, rows, shift))
        return lambda: pc.dictionary_encode(a)
    return {"pyarrow": pa_}


def _compact_valid():
    def valid(rows):
        return (words(6, rows) % np.uint64(8)) != 0

    def np_(rows):
        a, v = _values("interval", rows), valid(rows)
        return lambda: a[v]

    def pa_(rows):
        a = _arrow(_values("interval", rows), valid(rows))
        return lambda: pc.drop_null(a)
    return {"numpy": np_, "pyarrow": pa_}


PEERS = {}
for _k in ("i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64", "i128", "interval"):
    if _k != "i64":  # the int64 family's i64_take and i64_dictionary_encode
        PEERS[f"{_k}_take_random"] = _take(_k, False)
    PEERS[f"{_k}_take_sorted"] = _take(_k, True)
    PEERS[f"{_k}_slice"] = _slice(_k)
    PEERS[f"{_k}_materialize_dict"] = _materialize(_k)
    if _k == "interval":
        continue
    if _k != "i64":
        PEERS[f"{_k}_dict_encode_low"] = _encode(_k, True)
    if _k not in ("i8", "u8"):
        PEERS[f"{_k}_dict_encode_high"] = _encode(_k, False)
PEERS["interval_dict_encode"] = _compact_valid()
