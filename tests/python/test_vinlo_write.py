"""Write -> read round trips through write_morsel and VinloWriter: every type,
shape, codec and option, and migrate's refusals."""

import uuid
from decimal import Decimal

import numpy as np
import pytest

import vinlo.vinlo_native as native
from vinlo.vinlo_native import VinloError
from vinlo_test_support import constant, dictionary, morsel_of, to_pydict, vector

MAGIC = b"VINL"

# (name, type, values, vector keywords); None is a null row.
TYPES = [
    ("i8", "int8", [1, None, -128, 127]),
    ("i16", "int16", [-32768, 32767, None, 0]),
    ("i32", "int32", [2**31 - 1, -(2**31), 0, None]),
    ("i64", "int64", [2**63 - 1, -(2**63), None, 5]),
    ("u8", "uint8", [0, 255, None, 7]),
    ("u16", "uint16", [65535, None, 1, 2]),
    ("u32", "uint32", [2**32 - 1, 0, None, 3]),
    ("u64", "uint64", [2**64 - 1, None, 0, 9]),
    ("f32", "float32", [1.5, None, -0.0, float("inf")]),
    ("f64", "float64", [1e300, None, -2.5, float("-inf")]),
    ("b", "bool", [True, False, None, True]),
    ("s", "varchar", ["", None, "short", "a string longer than twelve bytes \u00e9"]),
    ("vb", "varbinary", [b"\x00\xff", None, b"", b"x" * 40]),
    ("arr", "array<int64>", [[1, 2, None], None, [], [4]]),
    ("nest", "array<array<varchar>>", [[["a"], []], None, [[None, "bb"]], []]),
    ("nul", "null", [None, None, None, None]),
    ("iv", "interval", [(1, 2), None, (-3, -4), (0, 0)]),
    ("uu", "uuid", [uuid.UUID(int=1), None, uuid.UUID(int=2**128 - 1), uuid.UUID(int=0)]),
]


def every_type():
    cols = {}
    for name, type_, values in TYPES:
        cols[name] = vector(values, type_)
    return morsel_of(cols)


def expected_values():
    return {name: values for name, _, values in TYPES}


@pytest.mark.parametrize("options", [
    {},
    {"read_acceleration": True},
    {"codec": "zstd", "zstd_level": 1},
    {"codec": "zstd", "zstd_level": 19, "read_acceleration": True},
    {"codec": "lz4"},
    {"codec": "lz4", "read_acceleration": True, "bloom_false_positive_rate": 0.001},
])
def test_every_type_round_trips_through_write_morsel(options):
    data = native.write_morsel(every_type(), **options)
    assert data[:4] == MAGIC
    assert to_pydict(native.read_morsel(data, 0)) == expected_values()
    m = native.read_metadata(data)
    assert [c["name"] for c in m["columns"]] == [n for n, _, _ in TYPES]
    assert m["row_count"] == 4 and len(m["row_groups"]) == 1


def test_defaults_write_an_uncompressed_file_without_statistics():
    data = native.write_morsel(every_type())
    m = native.read_metadata(data)
    assert all(s is None for s in m["row_groups"][0]["column_statistics"])
    assert all(c["statistics"] is None and not c["has_bloom"]
               for c in native.read_row_group_metadata(data, 0)["columns"])
    assert native.write_morsel(every_type()) == data  # deterministic


def test_logical_types_round_trip():
    decimal = {"precision": 30, "scale": 4}
    m = morsel_of({
        "dec": vector([Decimal("1.2345"), None, Decimal("-99999.0001")], "decimal128", logical=decimal),
        "fx": vector([b"abcd", b"efgh", None], "fixed_dim", logical={"dimension": 2}),
        "ts": vector([1, 2, None], "int64_alias_5", logical={"kind": 3, "unit": 2, "offset_minutes": -90}),
    })
    data = native.write_morsel(m, read_acceleration=True)
    back = native.read_morsel(data, 0)
    assert to_pydict(back) == to_pydict(m)
    cols = native.read_metadata(data)["columns"]
    assert cols[0]["logical"]["precision"] == 30 and cols[0]["logical"]["scale"] == 4
    assert cols[2]["logical"]["offset_minutes"] == -90 and cols[2]["logical"]["kind"] == 3


@pytest.mark.parametrize("shape", ["constant", "dictionary", "all_null_constant"])
@pytest.mark.parametrize("type_, values", [
    ("int64", [3, 1, None, 3, 1]),
    ("varchar", ["x", "yy", None, "x", "a longer string than twelve"]),
    ("float64", [0.5, 0.25, None, 0.5, 0.25]),
])
def test_shapes_round_trip(shape, type_, values):
    if shape == "constant":
        col = constant(values[0], 5, type_)
        expect = [values[0]] * 5
    elif shape == "all_null_constant":
        col = constant(None, 5, type_)
        expect = [None] * 5
    else:
        col = dictionary([0, 1, None, 0, 2], [values[0], values[1], values[4]], type_)
        expect = [values[0], values[1], None, values[0], values[4]]
    m = morsel_of({"c": col, "d": vector(list(range(5)), "int64")})
    for options in ({}, {"read_acceleration": True, "codec": "zstd", "zstd_level": 3}):
        data = native.write_morsel(m, **options)
        assert to_pydict(native.read_morsel(data, 0))["c"] == expect


def test_numpy_columns_round_trip():
    rng = np.random.default_rng(5)
    ints = rng.integers(-(2**40), 2**40, 10_000)
    floats = rng.random(10_000)
    m = morsel_of({"i": vector(ints, "int64"), "f": vector(floats, "float64")})
    for options in ({}, {"codec": "lz4", "read_acceleration": True}):
        got = to_pydict(native.read_morsel(native.write_morsel(m, **options), 0))
        assert got["i"] == ints.tolist() and got["f"] == floats.tolist()


def test_zero_rows_and_no_columns():
    empty = morsel_of({"a": vector([], "int64"), "s": vector([], "varchar")})
    data = native.write_morsel(empty, read_acceleration=True)
    assert to_pydict(native.read_morsel(data, 0)) == {"a": [], "s": []}
    assert native.read_metadata(data)["row_count"] == 0


def test_provenance_options_reach_the_file():
    data = native.write_morsel(every_type(), field_ids=list(range(100, 100 + len(TYPES))),
                               created_at_unix_us=2**64 - 1, writer_tag="ingest/\u2603")
    m = native.read_metadata(data)
    assert [c["field_id"] for c in m["columns"]] == list(range(100, 100 + len(TYPES)))
    assert m["created_at_unix_us"] == 2**64 - 1
    assert m["writer_tag"] == "ingest/\u2603"


def test_bloom_columns_select_string_columns():
    m = morsel_of({"a": vector(list(range(100)), "int64"),
                   "b": vector([str(i) for i in range(100)], "varchar"),
                   "c": vector([f"c{i}" for i in range(100)], "varchar")})

    def blooms(**kw):
        data = native.write_morsel(m, read_acceleration=True, **kw)
        return [c["has_bloom"] for c in native.read_row_group_metadata(data, 0)["columns"]]

    assert blooms() == [False, True, True]  # every column that can have one
    assert blooms(bloom_columns=["c"]) == [False, False, True]
    assert blooms(bloom_columns=["c"], bloom_false_positive_rate=0.0001) == [False, False, True]


def test_writer_round_trips_row_groups_in_both_modes(tmp_path):
    groups = [morsel_of({"k": vector(list(range(i * 10, i * 10 + 10)), "int64"),
                         "s": vector([f"r{i}-{j}" if j % 3 else None for j in range(10)], "varchar")})
              for i in range(5)]
    options = {"read_acceleration": True, "codec": "zstd", "zstd_level": 3, "block_row_groups": 2}

    w = native.VinloWriter(**options)
    for g in groups:
        w.add_row_group(g)
    buffered = w.finish()

    out, scratch = tmp_path / "out.vinlo", tmp_path / "scratch"
    w = native.VinloWriter(path=str(out), scratch_path=str(scratch), **options)
    for g in groups:
        w.add_row_group(g)
    assert w.finish() == len(buffered)
    assert not scratch.exists() and not (tmp_path / "out.vinlo.vinlo-partial").exists()
    assert out.read_bytes() == buffered  # both modes lay out the same file

    m = native.read_metadata(buffered)
    assert m["block_row_groups"] == 2
    assert [g["first_row"] for g in m["row_groups"]] == [0, 10, 20, 30, 40]
    for i, g in enumerate(groups):
        assert to_pydict(native.read_morsel(buffered, i)) == to_pydict(g)


def test_write_morsel_and_writer_agree():
    m = every_type()
    w = native.VinloWriter(codec="lz4", read_acceleration=True)
    w.add_row_group(m)
    assert w.finish() == native.write_morsel(m, codec="lz4", read_acceleration=True)


def test_written_bytes_do_not_alias_the_morsel():
    m = morsel_of({"a": vector([1, 2, 3], "int64")})
    data = native.write_morsel(m)
    del m
    assert to_pydict(native.read_morsel(data, 0)) == {"a": [1, 2, 3]}


# ---------------------------------------------------------------- migrate

def test_migrate_refuses_what_is_not_version_2():
    v3 = native.write_morsel(every_type())
    with pytest.raises(VinloError) as info:
        native.migrate(v3)
    assert info.value.code == "Malformed"
    assert str(info.value) == "Malformed: file is already version 3; there is nothing to migrate"
    v1 = bytearray(v3)
    v1[4] = 1
    v1[-14] = 1  # the tail's copy of the version
    with pytest.raises(VinloError) as info:
        native.migrate(bytes(v1))
    assert info.value.code == "UnsupportedVersion"
    with pytest.raises(VinloError) as info:
        native.migrate(b"")
    assert info.value.code == "Truncated" and "empty buffer" not in str(info.value)


# ---------------------------------------------------------------- memory

def outstanding_bytes():
    import gc

    import tolvek.memory

    gc.collect()
    return tolvek.memory.stats()["outstanding_bytes"]


def test_reads_writes_and_failures_give_memory_back(tmp_path):
    # Columns of 200,000 rows: every buffer is above the accounting threshold.
    rows = 200_000

    def work():
        m = morsel_of({"a": vector(np.arange(rows), "int64"),
                       "s": vector([f"row {i % 1000} of a longer text" for i in range(rows)], "varchar")})
        data = native.write_morsel(m, read_acceleration=True, codec="lz4")
        back = native.read_morsel(data, 0)
        w = native.VinloWriter(path=str(tmp_path / "f"), scratch_path=str(tmp_path / "s"))
        w.add_row_group(m)
        with pytest.raises(VinloError):
            native.read_morsel(data[:-1], 0)
        with pytest.raises(VinloError):
            native.read_morsel(data, 0, ["a", "missing"])
        with pytest.raises(VinloError):
            native.write_morsel(m, field_ids=[1])
        assert outstanding_bytes() > baseline
        return back

    # This module has shared selection buffers of its own, which grow once to
    # the largest batch it reads and then stay.
    baseline = 0
    work()
    baseline = outstanding_bytes()
    work()
    assert outstanding_bytes() == baseline


def test_no_python_objects_leak_per_call(tmp_path):
    import tracemalloc

    m = morsel_of({"a": vector([1, None, 3], "int64"), "l": vector([[1], None, []], "array<int64>")})
    data = native.write_morsel(m, read_acceleration=True)

    def calls():
        native.read_metadata(data)
        native.read_row_group_metadata(data, 0)
        to_pydict(native.read_morsel(data, 0, ["a"]))
        native.write_morsel(m, field_ids=[1, 2], bloom_columns=["l"], writer_tag="t")
        w = native.VinloWriter()
        w.add_row_group(m)
        w.finish()
        for bad in (lambda: native.read_morsel(data, 5), lambda: native.probe_version(b"x"),
                    lambda: native.write_morsel(m, codec="nope"), lambda: w.finish(),
                    lambda: native.read_morsel(data, 0, [object()])):
            try:
                bad()
            except (VinloError, ValueError, AttributeError):
                pass

    for _ in range(200):
        calls()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(2000):
        calls()
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert grown < 64 * 1024, grown
