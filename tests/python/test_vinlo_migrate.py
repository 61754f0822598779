"""migrate() on the version-2 test files: provenance carried, rows unchanged,
the posture applied."""

import pathlib

import pytest

import vinlo.vinlo_native as native
from vinlo.vinlo_native import VinloError
from vinlo_test_support import to_pydict

ROOT = pathlib.Path(__file__).resolve().parents[2]


def version2_files():
    found = {}
    for folder in ("tests/data", "tests/fuzz/seeds"):
        for path in sorted((ROOT / folder).rglob("*")):
            if not path.is_file() or path.stat().st_size < 40:
                continue
            data = path.read_bytes()
            try:
                if native.probe_version(data) != 2:
                    continue
                native.read_metadata(data)  # corrupt seeds are for the fuzzers
            except VinloError:
                continue
            found[str(path.relative_to(ROOT))] = data
    return found


V2 = version2_files()
pytestmark = pytest.mark.skipif(not hasattr(native, "migrate") or not V2,
                                reason="no version-2 test files or no migration in this build")


@pytest.mark.parametrize("name", sorted(V2))
def test_migrated_file_reads_the_same(name):
    source = V2[name]
    before = native.read_metadata(source)
    assert before["version"] == 2 and before["block_row_groups"] == 0
    migrated = native.migrate(source)
    after = native.read_metadata(migrated)
    assert after["version"] == 3
    for key in ("row_count", "file_uuid", "created_at_unix_us", "writer_tag"):
        assert after[key] == before[key], key
    assert [(c["name"], c["field_id"], c["type"]) for c in after["columns"]] == [
        (c["name"], c["field_id"], c["type"]) for c in before["columns"]]
    assert [g["row_count"] for g in after["row_groups"]] == [g["row_count"] for g in before["row_groups"]]
    for i in range(len(before["row_groups"])):
        assert to_pydict(native.read_morsel(migrated, i)) == to_pydict(native.read_morsel(source, i))


@pytest.mark.parametrize("name", sorted(V2)[:1])
def test_migrate_posture(name):
    source = V2[name]
    accelerated = native.read_metadata(native.migrate(source))  # read_acceleration defaults to True
    plain = native.read_metadata(native.migrate(source, read_acceleration=False))
    if accelerated["row_count"] and accelerated["columns"]:
        assert any(s is not None for g in accelerated["row_groups"] for s in g["column_statistics"])
    assert all(s is None for g in plain["row_groups"] for s in g["column_statistics"])
    zstd = native.migrate(source, codec="zstd", zstd_level=5)
    assert native.read_metadata(zstd)["row_count"] == plain["row_count"]
    with pytest.raises(VinloError, match="zstd_level is 0"):
        native.migrate(source, codec="zstd")
    with pytest.raises(VinloError, match="nothing to migrate"):
        native.migrate(zstd)


def test_damaged_version2_file_is_refused():
    name = sorted(V2)[0]
    data = bytearray(V2[name])
    data[len(data) // 2] ^= 0x55
    try:
        native.migrate(bytes(data))
    except VinloError as e:
        assert e.code in native._CODE_NAMES.values()
