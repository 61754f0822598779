"""pyarrow.compute and numpy doing the string family's kernel cases on the
same strings that bench/kernels/strings.cc builds: K distinct strings, string
j of length 1-12 (short) or 13-32 (long, beginning "www."), letters a-z from
splitmix64 words, row i holding string splitmix64(i) mod K.

numpy holds strings as fixed-width 32-byte values (dtype S32), a different
layout from the kernels' slots and arena, which its note says; it compares,
takes, slices and gathers them. Its dictionary encoding and list membership
sort every row (np.unique, np.isin), seconds per run at 8 M rows, and are not
timed."""
import numpy as np

from peer_data import cached, splitmix64, take_indices

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:  # numpy-only tables still print
    pa = pc = None

LOW = 1000
_U = np.uint64
FIXED = "fixed-width S32 strings"


@cached
def _distinct(is_long, seed, k):
    j = np.arange(k, dtype=np.uint64)
    h = splitmix64((_U(seed) << _U(32)) + j)
    lens = (13 + h % _U(20)) if is_long else (1 + h % _U(12))
    base = (_U(seed + 100) << _U(32)) + j[:, None] * _U(4) + np.arange(4, dtype=np.uint64)[None, :]
    raw = np.ascontiguousarray(splitmix64(base)).view(np.uint8).reshape(k, 32)
    mat = (raw % 26 + ord("a")).astype(np.uint8)
    if is_long:
        mat[:, :4] = np.frombuffer(b"www.", dtype=np.uint8)
    return lens.astype(np.int64), mat


def _ids(seed, rows, k):
    i = np.arange(rows, dtype=np.uint64)
    return (splitmix64((_U(seed + 200) << _U(32)) + i) % _U(k)).astype(np.int64)


def _strings(lens, mat, ids):
    """A pyarrow string array of the distinct strings ids[0], ids[1], ..."""
    rows = len(ids)
    row_lens = lens[ids]
    offsets = np.zeros(rows + 1, dtype=np.int64)
    np.cumsum(row_lens, out=offsets[1:])
    data = np.empty(int(offsets[-1]), dtype=np.uint8)
    cols = np.arange(32)
    for start in range(0, rows, 1 << 20):  # in chunks, to bound the temporaries
        stop = min(rows, start + (1 << 20))
        part = mat[ids[start:stop]]
        chunk = part[cols[None, :] < row_lens[start:stop, None]]
        data[offsets[start]:offsets[stop]] = chunk
    return pa.Array.from_buffers(pa.large_string(), rows, [None, pa.py_buffer(offsets), pa.py_buffer(data)]).cast(
        pa.string())


@cached
def column(rows, is_long, seed, k):
    """The column as a pyarrow string array."""
    lens, mat = _distinct(is_long, seed, k)
    return _strings(lens, mat, _ids(seed, rows, k))


@cached
def fixed_distinct(is_long, seed, k):
    """The k distinct strings as numpy S32 strings (zero bytes past each end)."""
    lens, mat = _distinct(is_long, seed, k)
    padded = np.where(np.arange(32)[None, :] < lens[:, None], mat, 0).astype(np.uint8)
    return np.ascontiguousarray(padded).view("S32").ravel()


@cached
def fixed_column(rows, is_long, seed, k):
    """The column as numpy S32 strings."""
    return fixed_distinct(is_long, seed, k)[_ids(seed, rows, k)]


def one(is_long, seed, j):
    lens, mat = _distinct(is_long, seed, j + 1)
    return bytes(mat[j, : lens[j]]).decode()


# Each comparison as pyarrow.compute names it and as numpy spells it.
_OPS = {"eq": ("equal", np.equal), "lt": ("less", np.less)}


def _scalar(op, is_long):
    pa_fn, np_fn = getattr(pc, _OPS[op][0]), _OPS[op][1]

    def pa_make(rows):
        a, s = column(rows, is_long, 1, max(rows, 1)), pa.scalar(one(is_long, 1, 0))
        return lambda: pa_fn(a, s)

    def np_make(rows):
        a, s = fixed_column(rows, is_long, 1, max(rows, 1)), np.bytes_(one(is_long, 1, 0).encode())
        return lambda: np_fn(a, s)
    return {"pyarrow": pa_make, "numpy": np_make, "notes": {"numpy": FIXED}}


def _vector(op, is_long):
    pa_fn, np_fn = getattr(pc, _OPS[op][0]), _OPS[op][1]

    def pa_make(rows):
        a, b = column(rows, is_long, 1, LOW), column(rows, is_long, 2, LOW)
        return lambda: pa_fn(a, b)

    def np_make(rows):
        a, b = fixed_column(rows, is_long, 1, LOW), fixed_column(rows, is_long, 2, LOW)
        return lambda: np_fn(a, b)
    return {"pyarrow": pa_make, "numpy": np_make, "notes": {"numpy": FIXED}}


def _between(is_long):
    def pa_make(rows):
        a = column(rows, is_long, 1, max(rows, 1))
        lo, hi = pa.scalar(one(is_long, 3, 0)), pa.scalar(one(is_long, 3, 1))
        return lambda: pc.and_(pc.greater_equal(a, lo), pc.less_equal(a, hi))

    def np_make(rows):
        a = fixed_column(rows, is_long, 1, max(rows, 1))
        lo, hi = one(is_long, 3, 0).encode(), one(is_long, 3, 1).encode()
        return lambda: (a >= lo) & (a <= hi)
    return {"pyarrow": pa_make, "numpy": np_make, "notes": {"numpy": FIXED}}


def _take(is_long, high, divisor, sorted_=False):
    def k(rows):
        return max(rows, 1) if high else LOW

    def pa_make(rows):
        a = column(rows, is_long, 1, k(rows))
        idx = pa.array(take_indices(7, rows // divisor, rows, sorted_))
        return lambda: pc.take(a, idx)

    def np_make(rows):
        a = fixed_column(rows, is_long, 1, k(rows))
        idx = take_indices(7, rows // divisor, rows, sorted_)
        return lambda: np.take(a, idx)
    return {"pyarrow": pa_make, "numpy": np_make, "notes": {"numpy": FIXED}}


def _slice(is_long):
    def pa_make(rows):
        a = column(rows, is_long, 1, max(rows, 1))
        return lambda: pa.concat_arrays([a.slice(rows // 4, rows // 2)])

    def np_make(rows):
        a = fixed_column(rows, is_long, 1, max(rows, 1))
        return lambda: a[rows // 4: rows // 4 + rows // 2].copy()
    return {"pyarrow": pa_make, "numpy": np_make, "notes": {"numpy": FIXED}}


def _materialize(is_long):
    def pa_make(rows):
        lens, mat = _distinct(is_long, 1, LOW)
        dictionary = _strings(lens, mat, np.arange(LOW))
        da = pa.DictionaryArray.from_arrays(pa.array(_ids(1, rows, LOW).astype(np.int32)), dictionary)
        return lambda: da.dictionary_decode()

    def np_make(rows):
        dictionary, codes = fixed_distinct(is_long, 1, LOW), _ids(1, rows, LOW)
        return lambda: np.take(dictionary, codes)
    return {"pyarrow": pa_make, "numpy": np_make, "notes": {"numpy": FIXED}}


def _dict(is_long, high):
    def pa_make(rows):
        a = column(rows, is_long, 1, max(rows, 1) if high else LOW)
        return lambda: pc.dictionary_encode(a)
    return {"pyarrow": pa_make}


def _in_list(is_long):
    def pa_make(rows):
        a, wanted = column(rows, is_long, 1, LOW), column(100, is_long, 1, 100)
        return lambda: pc.is_in(a, value_set=wanted)
    return {"pyarrow": pa_make}


PEERS = {} if pc is None else {
    "str_eq_scalar_short": _scalar("eq", False),
    "str_lt_scalar_short": _scalar("lt", False),
    "str_eq_scalar_long": _scalar("eq", True),
    "str_lt_scalar_long": _scalar("lt", True),
    "str_eq_vector_short": _vector("eq", False),
    "str_lt_vector_short": _vector("lt", False),
    "str_eq_vector_long": _vector("eq", True),
    "str_lt_vector_long": _vector("lt", True),
    "str_between_short": _between(False),
    "str_between_long": _between(True),
    "str_take_short_high": _take(False, True, 1),
    "str_take_long_high": _take(True, True, 1),
    "str_take_half_short_high": _take(False, True, 2),
    "str_take_half_long_high": _take(True, True, 2),
    "str_take_half_short_low": _take(False, False, 2),
    "str_take_half_long_low": _take(True, False, 2),
    "str_take_sorted_short_high": _take(False, True, 1, True),
    "str_take_sorted_long_high": _take(True, True, 1, True),
    "str_slice_short": _slice(False),
    "str_slice_long": _slice(True),
    "str_materialize_dict_short": _materialize(False),
    "str_materialize_dict_long": _materialize(True),
    "str_dict_short_high": _dict(False, True),
    "str_dict_long_high": _dict(True, True),
    "str_dict_short_low": _dict(False, False),
    "str_dict_long_low": _dict(True, False),
    "str_in_list_short": _in_list(False),
    "str_in_list_long": _in_list(True),
}
