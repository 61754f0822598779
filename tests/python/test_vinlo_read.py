"""The read functions: probe_version, footer_extent, the metadata dicts with
their exact keys, order and values, and read_morsel's column selection."""

import struct

import pytest

import vinlo.vinlo_native as native
from vinlo.vinlo_native import VinloError
from vinlo_test_support import morsel_of, to_pydict, vector

METADATA_KEYS = ["version", "row_count", "file_uuid", "created_at_unix_us", "writer_tag", "columns",
                 "row_groups", "block_row_groups", "sketches"]
SCHEMA_KEYS = ["name", "field_id", "type", "logical", "children"]
LOGICAL_KEYS = ["kind", "unit", "offset_minutes", "precision", "scale", "dimension"]
ROW_GROUP_KEYS = ["row_count", "first_row", "column_statistics"]
STATISTICS_KEYS = ["flags", "min_ordinal", "max_ordinal", "null_count", "sum", "ndv", "ndv_exact"]
SKETCH_KEYS = ["hash_family", "k", "hashes"]
COLUMN_KEYS = ["name", "field_id", "type", "logical", "length", "data_length", "vector_flags",
               "selection_kind", "value_order", "byte_offset", "byte_bytes", "statistics",
               "zone_map", "has_bloom", "children"]
STAT_NDV, STAT_NDV_EXACT = 0x40, 0x80


def two_groups():
    return [
        morsel_of({"i": vector([5, None, -7, 2**62], "int64"),
                   "u": vector([2**64 - 1, 2**64 - 1, 0, 1], "uint64"),
                   "l": vector([[1, 2], None, [], [3]], "array<int32>"),
                   "d": vector([1, 2, 3, 4], "decimal128", logical={"precision": 20, "scale": 2}),
                   "s": vector(["a", "b", None, "d"], "varchar")}),
        morsel_of({"i": vector([-1, -2], "int64"),
                   "u": vector([3, 4], "uint64"),
                   "l": vector([[9], [8, 7]], "array<int32>"),
                   "d": vector([None, 5], "decimal128", logical={"precision": 20, "scale": 2}),
                   "s": vector(["e", "f"], "varchar")}),
    ]


@pytest.fixture(scope="module")
def accelerated():
    w = native.VinloWriter(read_acceleration=True, field_ids=[10, 11, 12, 13, 14],
                           created_at_unix_us=2**63, writer_tag="t\u00e9st", bloom_columns=["s"],
                           block_row_groups=1)
    for m in two_groups():
        w.add_row_group(m)
    return w.finish()


@pytest.fixture(scope="module")
def plain():
    return native.write_morsel(two_groups()[0])


def test_probe_version(plain):
    assert native.probe_version(plain) == 3
    assert native.probe_version(plain[:8]) == 3
    head9 = bytearray(plain[:16])
    head9[4:6] = struct.pack("<H", 9)
    assert native.probe_version(head9) == 9  # a version this build cannot read is still reported
    with pytest.raises(VinloError) as info:
        native.probe_version(plain[:4])
    assert (info.value.code, str(info.value)) == (
        "Truncated", "Truncated: probe_version: need at least 8 bytes, got 4")
    with pytest.raises(VinloError) as info:
        native.probe_version(b"PAR1\x00\x00\x00\x00")
    assert info.value.code == "NotVinlo"


def test_footer_extent(accelerated):
    size = len(accelerated)
    tail = accelerated[-24:]
    (footer_bytes,) = struct.unpack_from("<I", tail, 0)
    assert native.footer_extent(tail, size) == (size - 24 - footer_bytes, footer_bytes)
    assert native.footer_extent(accelerated[-100:], size) == (size - 24 - footer_bytes, footer_bytes)
    with pytest.raises(VinloError) as info:
        native.footer_extent(tail[:10], size)
    assert info.value.code == "Truncated"
    assert "footer_extent: need the last 24 bytes, got 10" in str(info.value)
    with pytest.raises(VinloError, match="empty buffer"):
        native.footer_extent(b"", 100)
    with pytest.raises(OverflowError):
        native.footer_extent(tail, -1)


def keys_in_order(d, expected):
    assert list(d) == expected
    assert type(d) is dict


def test_metadata_dict(accelerated):
    m = native.read_metadata(accelerated)
    keys_in_order(m, METADATA_KEYS)
    assert m["version"] == 3
    assert m["row_count"] == 6
    assert m["file_uuid"] == bytes(16)
    assert m["created_at_unix_us"] == 2**63
    assert m["writer_tag"] == "t\u00e9st"
    assert m["block_row_groups"] == 1

    cols = m["columns"]
    for c in cols:
        keys_in_order(c, SCHEMA_KEYS)
    assert [(c["name"], c["field_id"], c["type"]) for c in cols] == [
        ("i", 10, 4), ("u", 11, 107), ("l", 12, 80), ("d", 13, 103), ("s", 14, 60)]
    assert cols[2]["children"][0]["type"] == 3 and cols[2]["children"][0]["children"] == []
    assert cols[0]["logical"] is None
    keys_in_order(cols[3]["logical"], LOGICAL_KEYS)
    assert cols[3]["logical"]["precision"] == 20 and cols[3]["logical"]["scale"] == 2

    groups = m["row_groups"]
    assert [(g["row_count"], g["first_row"]) for g in groups] == [(4, 0), (2, 4)]
    nodes = 6  # i, u, l, l's elements, d, s: pre-order
    for g in groups:
        keys_in_order(g, ROW_GROUP_KEYS)
        assert len(g["column_statistics"]) == nodes
        for s in g["column_statistics"]:
            if s is not None:
                keys_in_order(s, STATISTICS_KEYS)
    i0 = groups[0]["column_statistics"][0]
    assert (i0["null_count"], i0["min_ordinal"], i0["max_ordinal"]) == (1, -7, 2**62)
    assert i0["sum"] == 5 - 7 + 2**62
    assert groups[1]["column_statistics"][0]["sum"] == -3  # negative: the high word is -1
    assert groups[0]["column_statistics"][1]["sum"] == 2 * (2**64 - 1) + 1  # past 64 bits
    for g in groups:
        for s in g["column_statistics"]:
            if s is None:
                continue
            if s["flags"] & STAT_NDV:
                assert s["ndv_exact"] == bool(s["flags"] & STAT_NDV_EXACT)
            else:
                assert s["ndv"] is None and s["ndv_exact"] is None

    assert len(m["sketches"]) == nodes
    for s in m["sketches"]:
        if s is not None:
            keys_in_order(s, SKETCH_KEYS)
            assert s["hash_family"] == 2 and s["k"] == 32
            assert s["hashes"] == sorted(s["hashes"]) and all(0 <= h < 2**64 for h in s["hashes"])
    assert any(s is not None for s in m["sketches"])


def test_metadata_without_acceleration(plain):
    m = native.read_metadata(plain)
    assert m["created_at_unix_us"] == 0 and m["writer_tag"] == "" and m["block_row_groups"] == 4
    assert [c["field_id"] for c in m["columns"]] == [0, 0, 0, 0, 0]
    assert all(s is None for s in m["row_groups"][0]["column_statistics"])
    assert all(s is None for s in m["sketches"])


def test_row_group_metadata_dict(accelerated):
    rg = native.read_row_group_metadata(accelerated, 1)
    keys_in_order(rg, ["row_count", "columns"])
    assert rg["row_count"] == 2
    cols = rg["columns"]
    for c in cols:
        keys_in_order(c, COLUMN_KEYS)
        assert c["length"] == 2
    assert [c["name"] for c in cols] == ["i", "u", "l", "d", "s"]
    assert [c["field_id"] for c in cols] == [10, 11, 12, 13, 14]
    assert [c["has_bloom"] for c in cols] == [False, False, False, False, True]
    child = cols[2]["children"]
    assert len(child) == 1 and child[0]["length"] == 3 and child[0]["type"] == 3
    keys_in_order(child[0], COLUMN_KEYS)
    assert cols[3]["logical"]["scale"] == 2
    stats = cols[0]["statistics"]
    keys_in_order(stats, STATISTICS_KEYS)
    assert (stats["min_ordinal"], stats["max_ordinal"], stats["sum"]) == (-2, -1, -3)
    for c in cols:
        assert c["byte_offset"] > 0 and c["byte_bytes"] >= 0
        if c["zone_map"] is not None:
            keys_in_order(c["zone_map"], ["chunk_rows", "chunks"])
            assert c["zone_map"]["chunk_rows"] > 0
            assert all(type(z) is tuple and len(z) == 2 for z in c["zone_map"]["chunks"])
    with pytest.raises(VinloError):
        native.read_row_group_metadata(accelerated, 2)


def test_read_morsel_columns(accelerated):
    everything = to_pydict(native.read_morsel(accelerated, 0))
    assert list(everything) == ["i", "u", "l", "d", "s"]
    assert everything["i"] == [5, None, -7, 2**62]
    assert everything["l"] == [[1, 2], None, [], [3]]
    assert to_pydict(native.read_morsel(accelerated, 0, [])) == everything
    assert list(to_pydict(native.read_morsel(accelerated, 1, ("u", "i")))) == ["u", "i"]
    assert to_pydict(native.read_morsel(accelerated, 1, iter(["u"])))["u"] == [3, 4]
    with pytest.raises(VinloError) as info:
        native.read_morsel(accelerated, 0, ["nope"])
    assert "nope" in str(info.value)
    with pytest.raises(AttributeError):
        native.read_morsel(accelerated, 0, [b"i"])


def test_read_morsel_iterates_a_bare_str():
    # "ab" names the two columns a and b, not one column "ab".
    data = native.write_morsel(morsel_of({"a": vector([1], "int64"), "b": vector([2], "int64"),
                                          "ab": vector([3], "int64")}))
    assert to_pydict(native.read_morsel(data, 0, "ab")) == {"a": [1], "b": [2]}
    with pytest.raises(VinloError):
        native.read_morsel(data, 0, "abc")


def test_read_morsel_keeps_duplicate_names(plain):
    m = native.read_morsel(plain, 0, ["s", "i", "s"])
    assert m.names == ["s", "i", "s"]
    assert [c.to_pylist() for c in m.columns] == [["a", "b", None, "d"], [5, None, -7, 2**62],
                                                   ["a", "b", None, "d"]]


def test_invalid_utf8_in_a_library_message_is_replaced(plain):
    class Raw:
        def encode(self, encoding):
            return b"\xff\xfe"

    with pytest.raises(VinloError) as info:
        native.read_morsel(plain, 0, [Raw()])
    assert "\ufffd" in str(info.value)


@pytest.mark.parametrize("damage", ["magic", "checksum", "truncate"])
def test_damaged_files_raise_vinlo_error(plain, damage):
    data = bytearray(plain)
    if damage == "magic":
        data[0] ^= 0xFF
    elif damage == "checksum":
        data[len(data) - 30] ^= 0x01  # inside the footer
    else:
        data = data[: len(data) // 2]
    for call in (native.read_metadata, lambda d: native.read_morsel(d, 0),
                 lambda d: native.read_row_group_metadata(d, 0)):
        with pytest.raises(VinloError) as info:
            call(bytes(data))
        assert info.value.code in native._CODE_NAMES.values()
