"""migrate() on the committed version-2 files (tests/data/v2): provenance
carried, rows unchanged, the posture applied; and reading version 2 directly."""

import pathlib

import pytest

import vinlo.vinlo_native as native
from vinlo.vinlo_native import VinloError
from vinlo_test_support import to_pydict

DATA = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data" / "v2"
TINY = (DATA / "tiny.vinlo").read_bytes()
MULTI = (DATA / "multi.vinlo").read_bytes()
CORRUPT = (DATA / "corrupt_row_group_footer.vinlo").read_bytes()

EXPECTED = {
    "tiny": dict(uuid=b"0123456789abcdef", created=1700000000000001, tag="w1",
                 columns=[("n", 101, 4), ("s", 102, 60)],
                 groups=[{"n": [7, -5, 1 << 40], "s": ["", "ab", "twenty bytes of text"]}]),
    "multi": dict(uuid=bytes(range(16)), created=1600000000000000, tag="v2-fixture",
                  columns=[("id", 7, 4), ("name", 8, 60)],
                  groups=[{"id": [1, 2], "name": ["a", "bb"]}, {"id": [], "name": []},
                          {"id": [3, 4, 5], "name": ["a string longer than twelve", "", "c"]}]),
}
FILES = {"tiny": TINY, "multi": MULTI}


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_version2_reads_directly(name):
    e, data = EXPECTED[name], FILES[name]
    m = native.read_metadata(data)
    assert (m["version"], m["block_row_groups"]) == (2, 0)
    assert [(c["name"], c["field_id"], c["type"]) for c in m["columns"]] == e["columns"]
    for i, rows in enumerate(e["groups"]):
        assert to_pydict(native.read_morsel(data, i)) == rows


def test_version2_sketches_and_statistics():
    m = native.read_metadata(MULTI)
    assert m["sketches"][0] == {"hash_family": 1, "k": 4, "hashes": [10, 20, 30, 40]}
    assert m["sketches"][1] is None
    stats = [g["column_statistics"][0] for g in m["row_groups"]]
    assert [(s["min_ordinal"], s["max_ordinal"]) for s in stats] == [(1, 2), (0, 0), (3, 5)]
    assert all(g["column_statistics"][1] is None for g in m["row_groups"])


@pytest.mark.parametrize("name", sorted(EXPECTED))
@pytest.mark.parametrize("posture", [{}, {"read_acceleration": False}, {"codec": "zstd", "zstd_level": 5},
                                     {"codec": "lz4", "read_acceleration": False}])
def test_migrate_carries_provenance_and_rows(name, posture):
    e = EXPECTED[name]
    migrated = native.migrate(FILES[name], **posture)
    m = native.read_metadata(migrated)
    assert (m["version"], m["file_uuid"], m["created_at_unix_us"], m["writer_tag"]) == (
        3, e["uuid"], e["created"], e["tag"])
    assert [(c["name"], c["field_id"], c["type"]) for c in m["columns"]] == e["columns"]
    assert [g["row_count"] for g in m["row_groups"]] == [len(g[e["columns"][0][0]]) for g in e["groups"]]
    for i, rows in enumerate(e["groups"]):
        assert to_pydict(native.read_morsel(migrated, i)) == rows
    # read_acceleration is on unless the posture turns it off.
    accelerated = posture.get("read_acceleration", True)
    first = m["row_groups"][0]["column_statistics"][0]
    assert (first is not None) == accelerated


def test_migrate_refusals():
    with pytest.raises(VinloError) as info:
        native.migrate(CORRUPT)
    assert info.value.code == "ChecksumMismatch"
    assert "row group 2 footer checksum mismatch" in str(info.value)
    with pytest.raises(VinloError, match="zstd_level is 0"):
        native.migrate(TINY, codec="zstd")
    with pytest.raises(VinloError, match="^Malformed: file is already version 3; there is nothing to migrate$"):
        native.migrate(native.migrate(TINY))
    with pytest.raises(VinloError) as info:
        native.migrate(TINY[:5])
    assert info.value.code == "Truncated" and "need at least" in str(info.value)
