"""numpy interop: building from arrays is one copy into the vector's own
buffers; reading back is a zero-copy read-only view for dense fixed-width
vectors and one copy for every other shape."""

import uuid

import numpy as np
import pytest

import tolvek._native as native
from tolvek.morsels.morsel import Morsel
from tolvek.vectors.vector import Vector

NATURAL = [
    ("i1", "int8"), ("i2", "int16"), ("i4", "int32"), ("i8", "int64"),
    ("u1", "uint8"), ("u2", "uint16"), ("u4", "uint32"), ("u8", "uint64"),
    ("f4", "float32"), ("f8", "float64"), ("?", "bool"),
]


@pytest.mark.parametrize("dtype, type_name", NATURAL)
def test_every_numeric_dtype_round_trips(dtype, type_name):
    source = (np.arange(20) % 7).astype(dtype)
    v = Vector(source)
    assert v.type == type_name and v.shape == "dense"
    out = v.to_numpy()
    assert out.dtype == np.dtype(dtype) and np.array_equal(out, source)
    assert v.to_pylist() == source.tolist()
    back = native._capsule_round_trip(Morsel({"c": v}))["c"].to_numpy()
    assert np.array_equal(back, source)
    codes = np.array([2, 0, 2, 1], dtype=np.uint16)
    mask = np.array([False, False, True, False])
    d = Vector.dictionary(codes, source[:3], mask=mask)
    assert d.type == type_name and d.shape == "dictionary"
    out = native._capsule_round_trip(Morsel({"d": d}))["d"].to_numpy()
    assert out.dtype == np.dtype(dtype) and out.mask.tolist() == mask.tolist()
    assert out.compressed().tolist() == source[[2, 0, 1]].tolist()


def test_building_copies_once_and_reading_views():
    source = np.arange(1000, dtype=np.int64)
    v = Vector(source)
    source[:] = -1  # the vector has its own copy
    a = v.to_numpy(zero_copy_only=True)
    b = v.to_numpy()
    assert a[999] == 999 and np.shares_memory(a, b)
    assert not a.flags.writeable
    with pytest.raises(ValueError):
        a[0] = 5
    del v  # the view keeps the buffer alive
    assert a.sum() == 999 * 1000 // 2


def test_other_shapes_are_one_copy():
    d = Vector.dictionary(np.array([2, 0, 2], dtype=np.uint8), np.array([1.5, 2.5, 3.5]))
    assert d.to_numpy().tolist() == [3.5, 1.5, 3.5]
    c = Vector.constant(7, 4, "int16")
    assert c.to_numpy().tolist() == [7] * 4 and c.to_numpy().dtype == np.int16
    with pytest.raises(ValueError, match="without a copy"):
        d.to_numpy(zero_copy_only=True)
    bits = Vector(np.array([True, False, True]))
    with pytest.raises(ValueError, match="without a copy"):
        bits.to_numpy(zero_copy_only=True)
    assert Vector.dictionary([1, 1, 0], [False, True]).to_numpy().tolist() == [True, True, False]


def test_nulls_come_and_go_as_masks():
    masked = np.ma.MaskedArray([1, 2, 3], mask=[False, True, False], dtype=np.int32)
    v = Vector(masked)
    assert v.to_pylist() == [1, None, 3]
    out = v.to_numpy()
    assert isinstance(out, np.ma.MaskedArray) and out.mask.tolist() == [False, True, False]
    assert out.compressed().tolist() == [1, 3]
    assert Vector(np.array([1.0, 2.0]), mask=np.array([True, False])).to_pylist() == [None, 2.0]
    both = Vector(masked, mask=[True, False, False])
    assert both.to_pylist() == [None, None, 3]
    # NaN is a value, not a null.
    assert Vector(np.array([np.nan])).null_count == 0


def test_dtype_conversions_are_checked():
    assert Vector(np.array([1, 2], dtype=np.int64), "int32").to_pylist() == [1, 2]
    with pytest.raises(OverflowError, match="out of range for int8"):
        Vector(np.array([1, 300]), "int8")
    with pytest.raises(TypeError, match="row 0"):
        Vector(np.array([1.5]), "int64")
    with pytest.raises(ValueError, match="one-dimensional"):
        Vector(np.zeros((2, 2)))
    big_endian = np.array([1, 2, 3], dtype=">i4")
    assert Vector(big_endian).to_pylist() == [1, 2, 3]
    assert Vector(np.arange(3)[::2]).to_pylist() == [0, 2]
    assert Vector(np.array(["a", "bb"])).to_pylist() == ["a", "bb"]
    assert Vector(np.array(["a", None], dtype=object)).to_pylist() == ["a", None]
    assert Vector(np.array([1, 2], dtype=np.int64), "int64_alias_40", logical={"kind": 1}).type == "int64_alias_40"


def test_sixteen_byte_types_as_numpy_records():
    interval = np.dtype([("months", "<i8"), ("micros", "<i8")])
    v = Vector(np.array([(1, 2), (3, -4)], dtype=interval), "interval")
    assert v.to_pylist() == [(1, 2), (3, -4)]
    out = v.to_numpy()
    assert out.dtype == interval and out["micros"].tolist() == [2, -4]
    u = uuid.UUID(int=12345)
    raw = np.frombuffer(u.bytes, dtype="V16")
    uv = Vector(raw, "uuid")
    assert uv.to_pylist() == [u] and uv.to_numpy().tobytes() == u.bytes
    assert Vector([b"abcd"], "fixed_dim", logical={"dimension": 2}).to_numpy().dtype == np.dtype("V4")


def test_object_arrays_for_strings_lists_and_nulls():
    assert Vector(["a", None]).to_numpy().tolist() == ["a", None]
    lists = Vector([[1], [2, 3]]).to_numpy()
    assert lists.dtype == object and lists[1] == [2, 3]
    assert Vector.nulls(2).to_numpy().tolist() == [None, None]
