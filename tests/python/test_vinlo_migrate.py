"""migrate() on the version-2 test files: provenance carried, rows unchanged,
the posture applied."""

import ctypes
import ctypes.util
import pathlib
import re

import pytest

import vinlo.vinlo_native as native
from vinlo.vinlo_native import VinloError
from vinlo_test_support import to_pydict

ROOT = pathlib.Path(__file__).resolve().parents[2]
TINY_TABLE = ROOT / "tests" / "cpp" / "v2" / "tiny_file_table.h"


def xxh3_64(data):
    lib = ctypes.CDLL(ctypes.util.find_library("xxhash") or "libxxhash.so.0")
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib.XXH3_64bits(bytes(data), len(data))


def tiny_version2_file():
    """The version-2 reader's hand-written test file, assembled from its
    annotated byte table: U(offset, width, value), T(offset, text),
    P(offset, width) for 0xA5 filler, X(offset, from, to) for an XXH3-64."""
    source = TINY_TABLE.read_text()
    long_text = re.search(r'kLong = "([^"]*)"', source).group(1)
    start = source.index("rows() {")
    body = source[start:source.index("description()", start)]
    fields, checksums = [], []
    for call in re.finditer(r"\b([UTPX])\(", body):
        kind, depth, quoted, end = call.group(1), 1, False, call.end()
        while depth:  # to the matching parenthesis, skipping quoted text
            c = body[end]
            if c == '"' and body[end - 1] != "\\":
                quoted = not quoted
            elif not quoted:
                depth += {"(": 1, ")": -1}.get(c, 0)
            end += 1
        parts = [a.strip() for a in re.split(r',(?=(?:[^"]*"[^"]*")*[^"]*$)', body[call.end():end - 1])]
        at = int(parts[0])
        if kind == "U":
            width, expr = int(parts[1]), parts[2]
            expr = re.sub(r"uint64_t\((-?\d+)\)", r"(\1) % 2**64", expr).replace("ull", "")
            fields.append((at, (eval(expr, {}) % 2 ** (8 * width)).to_bytes(width, "little")))
        elif kind == "T":
            text = long_text if parts[1] == "kLong" else parts[1].strip('"')
            fields.append((at, text.encode()))
        elif kind == "P":
            fields.append((at, b"\xa5" * int(parts[1])))
        else:
            checksums.append((at, int(parts[1]), int(parts[2])))
            fields.append((at, bytes(8)))
    size = max(at + len(b) for at, b in fields)
    data = bytearray(size)
    for at, b in fields:
        data[at:at + len(b)] = b
    for at, lo, hi in sorted(checksums, key=lambda c: c[2]):  # inner ranges first
        data[at:at + 8] = xxh3_64(data[lo:hi]).to_bytes(8, "little")
    return bytes(data)


def version2_files():
    found = {}
    if TINY_TABLE.exists():
        found["tiny_file_table.h"] = tiny_version2_file()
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
pytestmark = pytest.mark.skipif(not V2, reason="no version-2 test files in this tree")


def test_tiny_file_migrates_with_its_values_and_provenance():
    migrated = native.migrate(V2["tiny_file_table.h"])
    m = native.read_metadata(migrated)
    assert (m["version"], m["row_count"], m["file_uuid"], m["created_at_unix_us"], m["writer_tag"]) == (
        3, 3, b"0123456789abcdef", 1700000000000001, "w1")
    assert [(c["name"], c["field_id"], c["type"]) for c in m["columns"]] == [("n", 101, 4), ("s", 102, 60)]
    assert to_pydict(native.read_morsel(migrated, 0)) == {
        "n": [7, -5, 1 << 40], "s": ["", "ab", "twenty bytes of text"]}
    # read_acceleration is on by default for migrate: the new file has statistics.
    assert m["row_groups"][0]["column_statistics"][0]["min_ordinal"] == -5


def test_corrupt_row_group_footer_fails_migration():
    data = bytearray(V2["tiny_file_table.h"])
    data[120] ^= 0x01  # inside row group 0's footer, under its checksum
    with pytest.raises(VinloError) as info:
        native.migrate(bytes(data))
    assert info.value.code == "ChecksumMismatch"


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
