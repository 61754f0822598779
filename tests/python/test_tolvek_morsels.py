"""Morsels, and the contract other extension modules bind to: instance sizes,
the capsule table with its exact names, and the conversion of batches built in
C++ the way the file reader builds them."""

import ctypes
import subprocess
import sys

import pytest

import tolvek._native as native
import tolvek.morsels.morsel as morsel_module
import tolvek.vectors.vector as vector_module
from tolvek.morsels.morsel import Morsel
from tolvek.vectors.vector import Vector

MORSEL_TO_CXX = "std::shared_ptr<CxxMorsel>  (struct __pyx_obj_6tolvek_7morsels_6morsel_Morsel *)"
CXX_TO_MORSEL = "struct __pyx_obj_6tolvek_7morsels_6morsel_Morsel *(std::shared_ptr<CxxMorsel> )"


def capsule_name(capsule):
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    return get_name(capsule).decode()


def test_binary_contract():
    assert isinstance(vector_module.Vector, type) and Vector.__basicsize__ == 40
    assert isinstance(morsel_module.Morsel, type) and Morsel.__basicsize__ == 80
    assert Vector.__module__ == "tolvek.vectors.vector"
    assert Morsel.__module__ == "tolvek.morsels.morsel"
    capi = morsel_module.__pyx_capi__
    assert sorted(capi) == ["cxx_to_morsel", "morsel_to_cxx"]
    assert capsule_name(capi["morsel_to_cxx"]) == MORSEL_TO_CXX
    assert capsule_name(capi["cxx_to_morsel"]) == CXX_TO_MORSEL


def test_morsel_from_a_dict():
    m = Morsel({"a": Vector([1, None, 3], "int32"), "b": ["x", "y", None], "c": [[1], [], None]})
    assert m.names == ["a", "b", "c"] and m.num_columns == 3
    assert len(m) == m.row_count == 3
    assert m["b"].type == "varchar" and m[2].type == "array" and m[-1] is m["c"]
    assert m.column("a") is m["a"] and [c.type for c in m.columns] == ["int32", "varchar", "array"]
    assert "a" in m and "z" not in m and 0 not in m
    assert m.to_pydict() == {"a": [1, None, 3], "b": ["x", "y", None], "c": [[1], [], None]}
    assert m == Morsel({"a": Vector([1, None, 3], "int32"), "b": ["x", "y", None], "c": [[1], [], None]})
    assert m != Morsel({"a": Vector([1, None, 4], "int32"), "b": ["x", "y", None], "c": [[1], [], None]})
    assert m != Morsel({"b": ["x", "y", None]})
    assert m.__eq__(1) is NotImplemented
    assert repr(m) == "<tolvek Morsel 3 rows: a int32, b varchar, c array>"


def test_morsel_without_columns():
    assert len(Morsel()) == 0 and Morsel().names == []
    m = Morsel(row_count=9)
    assert len(m) == 9 and m.to_pydict() == {}
    assert m == Morsel({}, row_count=9) and m != Morsel(row_count=8)
    assert Morsel({"a": [1, 2]}, row_count=2).row_count == 2


@pytest.mark.parametrize("make, error, text", [
    (lambda: Morsel({"a": [1, 2], "b": [1]}), ValueError, "has 1 rows"),
    (lambda: Morsel({1: [1]}), TypeError, "names must be str"),
    (lambda: Morsel([("a", [1])]), TypeError, "columns must be a dict"),
    (lambda: Morsel({"a": "text"}), TypeError, "not str"),
    (lambda: Morsel({"a": [1]}, row_count=2), ValueError, "differs"),
    (lambda: Morsel(row_count=-1), OverflowError, ""),
    (lambda: Morsel(row_count=2**32), OverflowError, "above"),
    (lambda: Morsel({"a": [1]})["b"], KeyError, "b"),
    (lambda: Morsel({"a": [1]})[1], IndexError, "out of range"),
    (lambda: Morsel({"a": [1]})[1.0], TypeError, "by name or index"),
    (lambda: native._capsule_round_trip(5), TypeError, "expected a Morsel"),
])
def test_invalid_morsels_are_refused(make, error, text):
    with pytest.raises(error) as info:
        make()
    assert text in str(info.value)


def test_subclasses_convert_as_morsels():
    class Batch(Morsel):
        def __init__(self, columns, tag):
            super().__init__(columns)
            self.tag = tag

    b = Batch({"a": [1, 2]}, "t")
    assert b.tag == "t" and type(b).__basicsize__ >= 80 and isinstance(b, Morsel)
    back = native._capsule_round_trip(b)
    assert type(back) is Morsel and back == b
    # A cycle through an attribute is collected.
    b.me = b


def test_reader_shaped_batch_round_trips_unchanged():
    m = native._testing_batch("reader_shapes")
    expected = {
        "flags": [-5, None, 7, 9],
        "stored": [30, 10, 20, 30],
        "constant": ["a string longer than twelve bytes"] * 4,
        "nulls": [None] * 4,
        "qualified": [1, 2, 3, 4],
        "array": [[1, 2], None, [3, 4, 5], []],
    }
    for batch in (m, native._capsule_round_trip(m)):
        assert batch.to_pydict() == expected
        assert batch["flags"].flags == 0xFF
        assert batch["stored"].flags == 0x3C and batch["stored"].shape == "dictionary"
        assert batch["stored"].codes == [2, 0, 1, 2]
        assert batch["constant"].shape == "constant"
        assert batch["nulls"].type == "null" and batch["nulls"].null_count == 4
        assert batch["qualified"].logical == {
            "kind": 3, "unit": 2, "offset_minutes": -90, "precision": 0, "scale": 0, "dimension": 0}
        assert batch["array"].child.to_pylist() == [1, 2, 3, 4, 5]
    assert native._capsule_round_trip(m) == m


def test_columns_without_an_owner_outlive_their_batch():
    m = native._testing_batch("no_owner")
    borrowed = m["borrowed"]
    back = native._capsule_round_trip(m)
    del m
    assert borrowed.to_pylist() == [-5, None, 7, 9]
    assert back["borrowed"].to_pylist() == [-5, None, 7, 9]


def test_batch_without_columns_keeps_row_count_and_flag():
    m = native._testing_batch("no_columns")
    assert len(m) == 7 and m.aux_flag == 1
    back = native._capsule_round_trip(m)
    assert len(back) == 7 and back.aux_flag == 1


def test_strings_read_for_lengths_only():
    m = native._testing_batch("elided")
    v = m["lengths"]
    assert v[0] == "short"
    with pytest.raises(ValueError, match="not loaded"):
        v.to_pylist()
    back = native._capsule_round_trip(m)
    assert back["lengths"] == v and back["lengths"][0] == "short"


def test_vectors_and_converted_batches_outlive_their_source():
    m = Morsel({"a": list(range(10)), "s": ["long enough string %d" % i for i in range(10)]})
    a, s = m["a"], m["s"]
    back = native._capsule_round_trip(m)
    del m
    assert a.to_pylist() == list(range(10)) and s[9] == "long enough string 9"
    del a, s
    assert back["s"][9] == "long enough string 9" and back["a"][9] == 9


def test_one_runtime_and_one_registry_across_modules(tmp_path):
    # A second image of the extension module stands in for another module that
    # carries the vector core: it must share the runtime (its hooks global, its
    # counters one) and the logical-type registry, yet own its types.
    code = f"""
import ctypes, importlib.util, shutil
import tolvek._native as native, tolvek.memory
from tolvek.vectors.vector import Vector
copy_path = shutil.copy(native.__file__, {str(tmp_path)!r})
spec = importlib.util.spec_from_file_location("_native", copy_path)
other = importlib.util.module_from_spec(spec)
spec.loader.exec_module(other)
assert other.Vector is not native.Vector
d = {{"kind": 201, "dimension": 77}}
assert other._intern_address(d) == native._intern_address(d)
assert other._intern_address({{"kind": 202}}) != native._intern_address(d)
before = tolvek.memory.stats()["charge_calls"]
v = other.Vector(list(range(100000)))
assert tolvek.memory.stats()["charge_calls"] > before
assert ctypes.CDLL(None).tolvek_mem_charge
"""
    subprocess.run([sys.executable, "-P", "-c", code], check=True)
