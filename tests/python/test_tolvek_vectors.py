"""Vectors built from Python values: every type with nulls, in every shape,
type inference, and the refusal of invalid input."""

import datetime
import math
from decimal import Decimal

import pytest

import tolvek._native as native
from tolvek.morsels.morsel import Morsel
from tolvek.vectors.vector import TYPE_CODES, Vector
from type_cases import IDS, TYPE_CASES, U1


def base_type(name):
    return "array" if name.startswith("array") else name


def round_trip(vector):
    """The vector through a Morsel and the two capsules, as another module converts it."""
    back = native._capsule_round_trip(Morsel({"c": vector}))
    return back["c"]


@pytest.mark.parametrize("type_name, logical, rows", TYPE_CASES, ids=IDS)
def test_dense_round_trip(type_name, logical, rows):
    v = Vector(rows, type_name, logical=logical)
    assert v.type == base_type(type_name)
    assert v.type_code == TYPE_CODES[v.type]
    assert len(v) == v.data_length == len(rows)
    assert v.shape == "dense" and v.flags == 0x03
    assert v.logical == (None if logical is None else {**dict.fromkeys(
        ["kind", "unit", "offset_minutes", "precision", "scale", "dimension"], 0), **logical})
    assert v.to_pylist() == rows
    assert v.null_count == rows.count(None)
    assert [v[i] for i in range(len(v))] == rows
    back = round_trip(v)
    assert back == v and back.to_pylist() == rows and back.logical == v.logical


@pytest.mark.parametrize("type_name, logical, rows", TYPE_CASES, ids=IDS)
def test_constant_round_trip(type_name, logical, rows):
    for value in (rows[0], None):
        v = Vector.constant(value, 5, type_name, logical=logical)
        assert v.type == base_type(type_name) and v.data_length == 1 and v.flags == 0
        assert v.shape == "constant"
        assert v.to_pylist() == [value] * 5
        assert round_trip(v).to_pylist() == [value] * 5
    empty = Vector.constant(rows[0], 0, type_name, logical=logical)
    assert len(empty) == 0 and empty.data_length == 1 and empty.to_pylist() == []


@pytest.mark.parametrize("type_name, logical, rows", TYPE_CASES, ids=IDS)
def test_dictionary_round_trip(type_name, logical, rows):
    codes = [len(rows) - 1, 0, None, 0, 1, len(rows) - 1, 0]
    expected = [None if c is None else rows[c] for c in codes]
    from_values = Vector.dictionary(codes, rows, type_name, logical=logical)
    from_vector = Vector.dictionary(codes, Vector(rows, type_name, logical=logical))
    for v in (from_values, from_vector):
        assert v.type == base_type(type_name) and v.data_length == len(rows) and v.flags == 0
        assert v.shape == "dictionary"
        assert v.to_pylist() == expected
        assert v.codes == [0 if c is None else c for c in codes]
        assert round_trip(v).to_pylist() == expected
    # Equal rows compare equal whatever the shape.
    assert from_values == Vector(expected, type_name, logical=logical)


def test_dictionary_masks_and_null_values():
    v = Vector.dictionary([0, 1, 0, 1], ["a", None], mask=[False, False, True, False])
    assert v.to_pylist() == ["a", None, None, None]
    assert v.null_count == 3


def test_array_from_offsets_and_elements():
    elements = Vector([1, 2, None, 4], "int16")
    v = Vector.array([0, 2, 2, 4], elements, mask=[False, True, False])
    assert v.type == "array" and v.offsets == [0, 2, 2, 4]
    assert v.to_pylist() == [[1, 2], None, [None, 4]]
    assert v.child == elements and v.child.type == "int16"
    # The elements stay alive through the array alone.
    del elements
    assert round_trip(v).to_pylist() == [[1, 2], None, [None, 4]]
    nested = Vector.array([0, 1, 3], v)
    assert nested.to_pylist() == [[[1, 2]], [None, [None, 4]]]
    assert round_trip(nested) == nested


def test_array_of_a_dictionary_and_a_dictionary_of_arrays():
    inner = Vector.dictionary([1, 0, 1], ["x", "a string longer than twelve"])
    v = Vector.array([0, 1, 3], inner)
    assert v.to_pylist() == [["a string longer than twelve"], ["x", "a string longer than twelve"]]
    d = Vector.dictionary([1, 1, 0], Vector([[1], [2, 3]]))
    assert d.to_pylist() == [[2, 3], [2, 3], [1]]
    assert round_trip(d).to_pylist() == [[2, 3], [2, 3], [1]]


def test_nulls_and_empty():
    n = Vector.nulls(3)
    assert n.type == "null" and n.to_pylist() == [None] * 3 and n.null_count == 3
    assert n == Vector([None, None, None])
    e = Vector([], "float32")
    assert len(e) == 0 and e.to_pylist() == [] and round_trip(e) == e


@pytest.mark.parametrize("rows, type_name", [
    ([1, None, 2], "int64"),
    ([1, 2.5], "float64"),
    ([True, False], "bool"),
    ([True, 2], "int64"),
    (["a", None], "varchar"),
    ([b"a", bytearray(b"b"), memoryview(b"c")], "varbinary"),
    ([U1], "uuid"),
    ([datetime.timedelta(days=1, microseconds=3)], "interval"),
    ([[1, None], []], "array"),
    ([None], "null"),
    ([], "null"),
    (range(3), "int64"),
])
def test_type_inference(rows, type_name):
    assert Vector(rows).type == type_name


def test_inferred_values():
    assert Vector([datetime.timedelta(days=1, microseconds=3)]).to_pylist() == [(0, 86_400_000_003)]
    assert Vector([memoryview(b"c")]).to_pylist() == [b"c"]
    assert Vector([[1, None], []]).child.type == "int64"
    assert Vector(i for i in (1, 2)).to_pylist() == [1, 2]


def test_float_rows_keep_nan_and_equal_themselves():
    v = Vector([float("nan"), 1.0], "float32")
    assert math.isnan(v[0]) and v == Vector([float("nan"), 1.0], "float32")
    assert v != Vector([1.0, 1.0], "float32")


def test_equality_needs_same_type_and_logical():
    assert Vector([1, 2], "int64") != Vector([1, 2], "int32")
    a = Vector([1], "int64_alias_40", logical={"kind": 1})
    assert a == Vector([1], "int64_alias_40", logical={"kind": 1})
    assert a != Vector([1], "int64_alias_40", logical={"kind": 2})
    assert Vector([1]).__eq__(5) is NotImplemented
    assert Vector([[]], "array<int8>") != Vector([[]], "array<int16>")
    assert Vector([[]], "array<int8>") == Vector([[]], "array<int8>")


def test_text_keeps_undecodable_bytes():
    raw = b"\xff\xfe not utf-8 and long"
    text = raw.decode("utf-8", "surrogateescape")
    v = Vector([text])
    assert v.to_pylist() == [text]
    assert round_trip(v).to_pylist()[0].encode("utf-8", "surrogateescape") == raw


def test_decimal_scale_and_ints():
    v = Vector([1, Decimal("2.5"), Decimal("-0.01")], "decimal128", logical={"scale": 2, "precision": 10})
    assert v.to_pylist() == [Decimal("1.00"), Decimal("2.50"), Decimal("-0.01")]
    assert Vector([2**127 - 1, -(2**127)], "decimal128", logical={"scale": 0}).to_pylist() == [
        Decimal(2**127 - 1), Decimal(-(2**127))]


def test_uuid_from_bytes():
    assert Vector([U1.bytes], "uuid").to_pylist() == [U1]


@pytest.mark.parametrize("make, error, text", [
    (lambda: Vector([1.5], "int32"), TypeError, "float"),
    (lambda: Vector([300], "int8"), OverflowError, "out of range for int8"),
    (lambda: Vector([-1], "uint8"), OverflowError, "out of range"),
    (lambda: Vector([2**64], "uint64"), OverflowError, "out of range"),
    (lambda: Vector([2**63], "int64"), OverflowError, "out of range"),
    (lambda: Vector([1, "a"], "int64"), TypeError, "row 1"),
    (lambda: Vector([1], "varchar"), TypeError, "varchar"),
    (lambda: Vector(["a"], "varbinary"), TypeError, "varbinary"),
    (lambda: Vector([1], "bool"), TypeError, "bool"),
    (lambda: Vector([1], "nope"), ValueError, "unknown type"),
    (lambda: Vector([1], "array<nope>"), ValueError, "unknown type"),
    (lambda: Vector([1], 999), ValueError, "unknown type code"),
    (lambda: Vector([1], 1.5), TypeError, "type must be"),
    (lambda: Vector([1], "decimal128"), ValueError, "needs a logical type"),
    (lambda: Vector([1], "int64_alias_40"), ValueError, "needs a logical type"),
    (lambda: Vector([b"ab"], "fixed_dim", logical={"dimension": 0}), ValueError, "non-zero dimension"),
    (lambda: Vector([b"ab"], "fixed_dim", logical={"dimension": 2}), ValueError, "4 bytes"),
    (lambda: Vector([Decimal("1.234")], "decimal128", logical={"scale": 2}), ValueError, "decimal places"),
    (lambda: Vector([Decimal("1e40")], "decimal128", logical={"scale": 0}), OverflowError, "out of range"),
    (lambda: Vector([Decimal("nan")], "decimal128", logical={"scale": 0}), ValueError, "no decimal128"),
    (lambda: Vector([1], logical={"bogus": 1}), ValueError, "unknown logical type key"),
    (lambda: Vector([1], logical={"scale": 256}), OverflowError, "scale"),
    (lambda: Vector([1], logical={"scale": "2"}), TypeError, "scale"),
    (lambda: Vector([1], logical=[1]), TypeError, "logical must be a dict"),
    (lambda: Vector("abc"), TypeError, "not str"),
    (lambda: Vector(5), TypeError, ""),
    (lambda: Vector([1, 2], mask=[True]), ValueError, "mask has 1 entries"),
    (lambda: Vector([(1,)], "interval"), ValueError, "(months, microseconds)"),
    (lambda: Vector([(1, 2**63)], "interval"), OverflowError, "out of range"),
    (lambda: Vector([datetime.timedelta.max], "interval"), OverflowError, "out of range"),
    (lambda: Vector([b"short"], "uuid"), ValueError, "16 bytes"),
    (lambda: Vector([None, 1], "null"), TypeError, "only None"),
    (lambda: Vector([1, "a"]), TypeError, "cannot infer one vector type"),
    (lambda: Vector([object()]), TypeError, "cannot infer"),
    (lambda: Vector([Decimal(1)]), TypeError, "cannot infer"),
    (lambda: Vector([[1], "a"], "array<int64>"), TypeError, "array"),
    (lambda: Vector(Vector([1])), TypeError, "already a Vector"),
    (lambda: Vector.constant(1, -1), ValueError, "length"),
    (lambda: Vector.constant(1, 2**31 + 1), ValueError, "length"),
    (lambda: Vector.nulls(1.0), TypeError, "length"),
    (lambda: Vector.dictionary([0, 3], [1, 2, 3]), ValueError, "codes[1] is 3, not below"),
    (lambda: Vector.dictionary([-1], [1]), ValueError, "codes[0]"),
    (lambda: Vector.dictionary([0.0], [1]), TypeError, "expected an int"),
    (lambda: Vector.dictionary([0], []), ValueError, "at least one dictionary value"),
    (lambda: Vector.dictionary([None], []), ValueError, "at least one dictionary value"),
    (lambda: Vector.dictionary([0], Vector.dictionary([0], [1])), ValueError, "dense"),
    (lambda: Vector.dictionary([0], Vector([1]), "int8"), TypeError, "come from the dictionary"),
    (lambda: Vector.array([0, 2, 1], Vector([1, 2])), ValueError, "must not decrease"),
    (lambda: Vector.array([0, 3], Vector([1, 2])), ValueError, "beyond the 2 elements"),
    (lambda: Vector.array([-1, 0], Vector([1])), ValueError, "offsets[0]"),
    (lambda: Vector.array([0, 2**31], Vector([1])), ValueError, "offsets[1]"),
    (lambda: Vector.array([], Vector([1])), ValueError, "at least one"),
    (lambda: Vector.array([0, 1], Vector([1]), mask=[True, False]), ValueError, "mask has 2 entries"),
])
def test_invalid_input_is_refused(make, error, text):
    with pytest.raises(error) as info:
        make()
    assert text in str(info.value)


def test_deep_nesting_is_a_recursion_error():
    deep = [1]
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        Vector([deep])
    with pytest.raises(RecursionError):
        Vector([], "array<" * 100_000 + "int8" + ">" * 100_000)
    nested = Vector([[[[1]]]])
    assert nested.to_pylist() == [[[[1]]]] and nested.child.child.child.type == "int64"


def test_vectors_are_immutable_and_unhashable():
    v = Vector([1])
    with pytest.raises(AttributeError):
        v.type = "int8"
    with pytest.raises(TypeError):
        hash(v)
    with pytest.raises(IndexError):
        v[1]
    with pytest.raises(TypeError):
        class Sub(Vector):  # noqa: F841 - Vector is final
            pass
