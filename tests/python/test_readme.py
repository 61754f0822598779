"""README.md says what the packages do: its Python examples run and print what
it says they print, they and examples/quickstart.py pass `mypy --strict`, its
ordinal() helper gives the ordinals the writer records and its pruning helper
keeps what statistics cannot rule out, its list of types is the packages', its
table of errors names the exceptions the calls raise, and its limits hold. Its
layout, and CONTRIBUTING.md's, name paths that exist."""

import contextlib
import io
import re
import shutil
import subprocess
import sys
import uuid
from collections import Counter
from decimal import Decimal
from pathlib import Path

import numpy as np
import pytest

import vinlo.vinlo_native as native
from tolvek.vectors.vector import TYPE_CODES, Vector
from vinlo.vinlo_native import VinloError, VinloWriter
from vinlo_test_support import morsel_of, vector

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)


def python_examples():
    """Each fenced python block of the README, in order, with the text of the
    plain block that follows it after a "prints" line, or None."""
    fences = list(FENCE.finditer(README))
    examples = []
    for i, f in enumerate(fences):
        if f.group(1) != "python":
            continue
        printed = None
        if i + 1 < len(fences):
            between = README[f.end():fences[i + 1].start()]
            if between.strip() == "prints" and fences[i + 1].group(1) == "":
                printed = fences[i + 1].group(2)
        examples.append((f.group(2), printed))
    return examples


def section(title, text=README):
    """A document's text under a heading, up to the next heading."""
    m = re.search(rf"^#+ {re.escape(title)}\n(.*?)(?=^#|\Z)", text, re.S | re.M)
    assert m, title
    return m.group(1)


# ------------------------------------------------------------ the examples

def test_every_example_prints_what_the_readme_says(tmp_path, monkeypatch):
    # The blocks build on each other (imports, `data`), as a reader runs them.
    monkeypatch.chdir(tmp_path)  # the examples write files of their own
    examples = python_examples()
    assert len(examples) >= 5 and sum(p is not None for _, p in examples) >= 4
    namespace = {"__name__": "readme"}
    for code, printed in examples:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, "README.md", "exec"), namespace)
        assert out.getvalue() == (printed or ""), code


# Claims of the README about the writer's types: checked, never run. A
# `type: ignore` that is not needed fails under --strict (unused ignore).
WRITER_TYPES = """
from typing import assert_type

from vinlo.vinlo_native import VinloWriter, read_metadata

buffer_writer = VinloWriter(codec="lz4")
assert_type(buffer_writer, VinloWriter[bytes])
assert_type(buffer_writer.finish(), bytes)
path_writer = VinloWriter(path="t.vinlo", scratch_path="t.scratch")
assert_type(path_writer.finish(), int)
read_metadata(path_writer.finish())  # type: ignore[arg-type]
path_writer.write_to("u.vinlo")  # type: ignore[misc]
VinloWriter(path="t.vinlo")  # type: ignore[call-overload]
"""


def test_examples_pass_mypy_strict(tmp_path):
    pytest.importorskip("mypy", reason="the type check needs mypy in the test environment")
    (tmp_path / "readme_examples.py").write_text("\n".join(code for code, _ in python_examples()))
    shutil.copy(ROOT / "examples" / "quickstart.py", tmp_path / "quickstart.py")
    (tmp_path / "writer_types.py").write_text(WRITER_TYPES)
    # -P and a folder outside the source tree: the installed packages and
    # their stubs are checked against, not the source folders.
    result = subprocess.run(
        [sys.executable, "-P", "-m", "mypy", "--strict", "--no-incremental",
         "readme_examples.py", "quickstart.py", "writer_types.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_writer_class_is_not_subscriptable_at_run_time():
    # The README tells readers to quote VinloWriter[bytes] for this reason.
    with pytest.raises(TypeError):
        VinloWriter[bytes]  # noqa: B018


# ------------------------------------------------------------ ordinals

def readme_helpers():
    """The names the README's block of helpers defines (ordinal, ...), run on its own."""
    [code] = [code for code, _ in python_examples() if "def ordinal(" in code]
    namespace = {}
    exec(compile(code, "README.md", "exec"), namespace)
    return namespace


def readme_ordinal():
    return readme_helpers()["ordinal"]


LOGICAL = {"kind": 1, "unit": 2}
INT32 = [-(2**31), -1, 0, 1, 2**31 - 1]
INT64 = [-(2**63), -1, 0, 1, 2**63 - 1]
NAN = float("nan")
STRINGS = ["", "\x00", "a", "abcdefgh", "abcdefghZ", "abcdefghA", "123456789012", "1234567890123",
           "a string longer than twelve bytes", "\u00e9t\u00e9", "\u00ff" * 6, "\U0001f600"]

# (type, logical type, values): every type with a minimum and a maximum.
ORDERED = [
    ("int8", None, [-128, -1, 0, 1, 127]),
    ("int16", None, [-32768, 0, 32767]),
    ("int32", None, INT32),
    ("int64", None, INT64),
    ("int64", LOGICAL, INT64),
    ("int64_alias_5", LOGICAL, INT64),
    ("int32_alias_30", None, INT32),
    ("int32_alias_30", LOGICAL, INT32),
    ("int64_alias_40", LOGICAL, INT64),
    ("int32_alias_41", LOGICAL, INT32),
    ("int64_alias_42", LOGICAL, INT64),
    ("uint8", None, [0, 1, 255]),
    ("uint16", None, [0, 65535]),
    ("uint32", None, [0, 2**31, 2**32 - 1]),
    ("uint64", None, [0, 1, 2**63 - 1, 2**63, 2**64 - 1]),
    ("float32", None, [float("-inf"), -3.5, -0.0, 0.0, 0.1, 1e-45, 3.4028234663852886e38,
                       float("inf"), NAN, -NAN, 1e300]),
    ("float64", None, [float("-inf"), -1e308, -0.0, 0.0, 5e-324, 1e308, float("inf"), NAN, -NAN,
                       np.frombuffer(np.uint64(0x7FF0_0000_0000_0001).tobytes(), np.float64)[0].item()]),
    ("interval", None, [(0, 0), (1, -1), (-1, 0), (0, -1), (12, 5), (0, 2**63 - 1), (0, -(2**63)),
                        (2**63 - 1, 0), (-(2**63), 0), (3558399, 2**62)]),
    ("bool", None, [False, True]),
    ("varchar", None, STRINGS),
    ("string_alias_63", None, STRINGS),
    ("string_alias_63", LOGICAL, STRINGS),
    ("varbinary", None, [b"", b"\x00", b"\x00\x00", b"\x7f\xff", b"\x80", b"\xff" * 8, b"\xff" * 20,
                         bytes(range(13))]),
]

# Types without ordinals: no minimum or maximum whatever the values.
UNORDERED = [
    ("string_alias_65", None, ["", "a", "zz"]),
    ("decimal128", {"precision": 10, "scale": 2}, [Decimal("1.50"), Decimal("-2.25")]),
    ("uuid", None, [uuid.UUID(int=1), uuid.UUID(int=2**127)]),
    ("fixed_dim", {"dimension": 2}, [b"abcd", b"efgh"]),
    ("array<int64>", None, [[1, 2], [], [3]]),
    ("null", None, [None, None]),
]


def case_id(case):
    type_, logical, _ = case
    return type_ + ("+logical" if logical else "")


def statistics_of_groups(type_, logical, groups):
    """Writes each list of values as a row group of one column; the column's
    type code and each row group's statistics of it."""
    writer = VinloWriter(read_acceleration=True)
    for values in groups:
        writer.add_row_group(morsel_of({"c": vector(values, type_, logical)}))
    meta = native.read_metadata(writer.finish())
    return meta["columns"][0]["type"], [g["column_statistics"][0] for g in meta["row_groups"]]


@pytest.mark.parametrize("case", ORDERED, ids=case_id)
def test_the_readme_ordinal_is_what_the_writer_records(case):
    type_, logical, values = case
    ordinal = readme_ordinal()
    # Each value alone; all of them with a null row; all of them twice, which
    # the writer stores as a sorted dictionary and ranges from its ends; and a
    # row group without a valid row.
    groups = [[v] for v in values] + [values + [None], values + values[::-1] + [None], [None]]
    code, stats = statistics_of_groups(type_, logical, groups)
    keys = [ordinal(v, code) for v in values]
    expected = [(k, k) for k in keys] + [(min(keys), max(keys))] * 2
    recorded = [(s["min_ordinal"], s["max_ordinal"]) for s in stats[:-1]]
    assert recorded == expected
    assert all(s["flags"] & 0x3 == 0x3 for s in stats[:-1])
    # The sums the README promises, of the integer types it names.
    summed = code in (1, 2, 3, 4, 5, 104, 105, 106, 107)
    assert stats[-2]["flags"] & 0x8 == (0x8 if summed else 0)
    assert stats[-2]["sum"] == (2 * sum(values) if summed else 0)
    assert stats[-1]["flags"] & 0x3 == 0 and stats[-1]["null_count"] == 1


@pytest.mark.parametrize("case", UNORDERED, ids=case_id)
def test_types_without_ordinals_record_no_range(case):
    type_, logical, values = case
    ordinal = readme_ordinal()
    code, stats = statistics_of_groups(type_, logical, [values, values + values])
    assert [s["flags"] & 0x3 for s in stats] == [0, 0]
    with pytest.raises(ValueError, match="has no ordinal"):
        ordinal(values[0], code)


def test_the_cases_cover_every_type():
    assert {TYPE_CODES[t.split("<")[0]] for t, _, _ in ORDERED + UNORDERED} == set(TYPE_CODES.values())


def test_the_pruning_helper_keeps_what_statistics_cannot_rule_out():
    may_hold = readme_helpers()["row_groups_that_may_hold"]
    cents = {"precision": 10, "scale": 2}
    groups = [([1, 2], [Decimal("1.00"), None]), ([None, None], [None, None]), ([5, 6], [Decimal("9.99")] * 2)]

    def metadata(read_acceleration):
        writer = VinloWriter(read_acceleration=read_acceleration)
        for ids, prices in groups:
            writer.add_row_group(morsel_of({"id": vector(ids, "int64"), "price": vector(prices, "decimal128", cents)}))
        return native.read_metadata(writer.finish())

    meta = metadata(True)
    # The group without a valid id records no minimum and maximum.
    assert may_hold(meta, "id", 5) == [1, 2]
    assert may_hold(meta, "id", 3) == [1]
    # decimal128 has no ordinal: nothing is ruled out, and nothing raises.
    assert may_hold(meta, "price", Decimal("9.99")) == [0, 1, 2]
    assert may_hold(metadata(False), "id", 3) == [0, 1, 2]


# ------------------------------------------------------------ types

def test_the_type_list_is_the_packages():
    text = section("Types")
    named = {}  # every name in backquotes that is a type name, and the type it names
    for word in re.findall(r"`([\w<>]+)`", text):
        try:
            named[word] = Vector([None], type=word, logical={"precision": 10, "scale": 2, "dimension": 1}).type
        except ValueError as e:
            assert "unknown type" in str(e), word
    assert {name.split("<")[0] for name in named if name == named[name] or name.startswith("array<")} == set(TYPE_CODES)
    # Every other spelling is in a "`string` and `str` for `varchar`;" phrase,
    # and names the type the phrase says.
    spelled = {}
    for phrase in " ".join(text.split()).split(";"):
        if m := re.search(r"((?:`\w+` and )*`\w+`) for `(\w+)`", phrase):
            spelled |= dict.fromkeys(re.findall(r"`(\w+)`", m.group(1)), m.group(2))
    assert spelled == {n: t for n, t in named.items() if n != t and not n.startswith("array<")}


# ------------------------------------------------------------ building columns

def prose(text):
    """Text with its line breaks and runs of spaces as single spaces."""
    return " ".join(text.split())


# (column, its shape, the shape it reads back in, and with read_acceleration).
SHAPES = [
    (lambda: Vector(["a", "b", "a"], type="varchar"), "dense", "dense", "dictionary"),
    (lambda: Vector([5, 5], type="int64"), "dense", "dense", "constant"),
    (lambda: Vector.array([0, 1, 1], Vector([1], type="int64")), "dense", "dense", "dense"),
    (lambda: Vector.nulls(2), "dense", "dense", "dense"),
    (lambda: Vector.constant("x", 3, type="varchar"), "constant", "constant", "constant"),
    (lambda: Vector.constant("x", 0, type="varchar"), "constant", "constant", "constant"),
    (lambda: Vector.dictionary([0, 0, 0], ["a"], type="varchar"), "constant", "constant", "constant"),
    (lambda: Vector.dictionary([1, 0, 1], ["a", "b"], type="varchar"), "dictionary", "dictionary", "dictionary"),
    (lambda: Vector.dictionary([1, 0], ["a", "b"], type="varchar"), "gathered", "gathered", "gathered"),
    (lambda: Vector.dictionary([0, 1], ["a", "a"], type="varchar"), "gathered", "gathered", "constant"),
    (lambda: Vector.dictionary([1, 0, 1], ["a", "b", "c", "d"], type="varchar"), "gathered", "dictionary",
     "dictionary"),
    (lambda: Vector.constant("x", 1, type="varchar"), "gathered", "gathered", "gathered"),
    (lambda: Vector.dictionary([], ["a", "b"], type="varchar"), "gathered", "constant", "constant"),
]


def test_the_shapes_are_the_readmes_and_read_back_as_it_says():
    named = re.findall(r"^- `(\w+)`: ", section("Building columns"), re.M)
    assert named == ["dense", "constant", "dictionary", "gathered"]
    assert {shape for _, shape, _, _ in SHAPES} == set(named)
    for make, shape, plain, accelerated in SHAPES:
        column = make()
        assert column.shape == shape, column
        for read_acceleration, expected in ((False, plain), (True, accelerated)):
            back = native.read_morsel(native.write_morsel(morsel_of({"c": column}),
                                                          read_acceleration=read_acceleration), 0)["c"]
            assert (back.shape, back.to_pylist()) == (expected, column.to_pylist()), (column, read_acceleration)


# The dictionaries the writer refuses, each with the message the README quotes
# (in Building columns and in the table of errors).
REFUSED = [
    ("every selection code is 0 but data_length is 2, so 1 data values are unreachable",
     lambda: Vector.dictionary([0, 0], ["a", "b"], type="varchar")),
    ("every selection code is 0 but data_length is 2, so 1 data values are unreachable",
     lambda: Vector.dictionary([None, 0], ["a", "b"], type="varchar")),  # a None code counts as 0
    ("selection is the identity but data_length (2) != length (1)",
     lambda: Vector.dictionary([0], ["a", "b"], type="varchar")),
    ("ARRAY data_length (3) exceeds length (2)",
     lambda: Vector.dictionary([0, 2], Vector([[1], [2], [3]], type="array<int64>"))),
]


@pytest.mark.parametrize("quoted, make", REFUSED, ids=["codes 0", "a None code", "identity", "lists"])
def test_the_writer_refuses_the_dictionaries_the_readme_names(quoted, make):
    for title in ("Building columns", "Errors"):
        assert quoted in prose(section(title)), title
    # Alone and as the elements of a list column, whatever the options.
    refused = make()
    for name, column in [("c", refused), ("c.element", Vector.array([0, len(refused)], refused))]:
        for read_acceleration in (False, True):
            with pytest.raises(VinloError) as info:
                native.write_morsel(morsel_of({"c": column}), read_acceleration=read_acceleration)
            assert info.value.code == "Malformed"
            assert str(info.value).startswith(f"Malformed: column '{name}': {quoted}"), info.value


# The types whose dictionaries read_acceleration cuts, as the README names them.
CUT = {"int8", "int16", "int32", "int64", "int64_alias_5", "int32_alias_30", "int64_alias_40", "int32_alias_41",
       "int64_alias_42", "uint8", "uint16", "uint32", "uint64", "float32", "float64", "decimal128", "interval",
       "varchar", "string_alias_63", "varbinary"}


def test_read_acceleration_cuts_the_dictionaries_the_readme_says():
    assert "(`varchar`, `string_alias_63`, `varbinary`) with more rows than dictionary values, one of them not null" \
        in prose(section("Building columns"))
    for type_, logical, values in ORDERED + UNORDERED:
        # Codes 0 over two values, in three rows of which one is null: refused,
        # unless read_acceleration cuts the dictionary to one value.
        column = Vector.dictionary([0, None, 0], vector(values[:2], type_, logical))
        with pytest.raises(VinloError, match="every selection code is 0"):
            native.write_morsel(morsel_of({"c": column}))
        try:
            back = native.read_morsel(native.write_morsel(morsel_of({"c": column}), read_acceleration=True), 0)
            assert type_ in CUT and back["c"].to_pylist() == column.to_pylist(), type_
        except VinloError as e:
            assert type_ not in CUT and "every selection code is 0" in str(e), type_
    # Not cut: no more rows than values, or no row that is not null.
    for codes in ([0, 0], [None, None, None]):
        with pytest.raises(VinloError, match="every selection code is 0"):
            native.write_morsel(morsel_of({"c": Vector.dictionary(codes, ["a", "b"], type="varchar")}),
                                read_acceleration=True)


# ------------------------------------------------------------ errors

class Limited:
    """A call made in a process of its own, whose address space may grow by
    `room_mib` past what `setup` left it: what it raises, as
    (class name, code or None, message)."""

    CODE = (
        "import resource, sys\n"
        "import numpy as np\n"
        "from tolvek.vectors.vector import Vector\n"
        "from tolvek.morsels.morsel import Morsel\n"
        "from vinlo.vinlo_native import read_morsel, write_morsel\n"
        "{setup}\n"
        "size = next(int(line.split()[1]) << 10 for line in open('/proc/self/status')\n"
        "            if line.startswith('VmSize:'))\n"
        "limit = size + ({room} << 20)\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "try:\n"
        "    {call}\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, getattr(e, 'code', None), str(e), sep='|')\n"
    )

    def __init__(self, setup, call, room_mib):
        self.code = self.CODE.format(setup=setup, call=call, room=room_mib)

    def run(self):
        out = subprocess.run([sys.executable, "-P", "-c", self.code], capture_output=True, text=True,
                             timeout=120)
        assert out.returncode == 0, out.stderr
        name, code, message = out.stdout.rstrip("\n").split("|", 2)
        return name, None if code == "None" else code, message


# Out of memory inside the library and outside it, each in a process limited
# to a little more than it holds, with the message the table quotes: the
# 2 GiB read of the untrusted dictionary, the write of 64 MiB of values, and a
# Vector of 2^26 int8 values, which cannot copy them, or can but cannot grow
# the shared selection (256 MiB).
VALUES_2P26 = "a = np.zeros(1 << 26, np.int8)"
OUT_OF_MEMORY = [
    (VinloError, "OutOfMemory", Limited(
        "data = open(%r, 'rb').read()" % str(ROOT / "tests/data/untrusted/dictionary_of_2p28_values.vinlo"),
        "read_morsel(data, 0)", 1024), "failed to allocate 2147483648 bytes"),
    (VinloError, "OutOfMemory", Limited(
        "m = Morsel({'a': Vector(np.arange(1 << 23), type='int64')})", "write_morsel(m)", 16),
     "out of memory"),
    (MemoryError, None, Limited(VALUES_2P26, "Vector(a, type='int8')", 32), "std::bad_alloc"),
    (MemoryError, None, Limited(VALUES_2P26, "Vector(a, type='int8')", 96),
     "cannot grow the shared identity selection to 67108864 rows"),
]


def error_cases(tmp_path):
    """(exception, code, call) for every cause the README's error table names."""
    small = morsel_of({"a": vector([1, 2], "int64")})
    data = native.write_morsel(small)
    folder = str(tmp_path)
    missing = str(tmp_path / "missing" / "out.vinlo")
    taken = tmp_path / "taken"
    taken.write_bytes(b"")

    def filled():
        w = VinloWriter()
        w.add_row_group(small)
        return w

    def finished():
        w = filled()
        w.finish()
        return w

    def refused():
        w = filled()
        with pytest.raises(VinloError):
            w.add_row_group(morsel_of({"a": Vector.dictionary([0, 0], [1, 2], type="int64")}))
        return w

    def streaming(name):
        return VinloWriter(path=str(tmp_path / name), scratch_path=str(tmp_path / (name + ".s")))

    def flipped(at):
        b = bytearray(data)
        b[at] ^= 1
        return bytes(b)

    def version(v):
        b = bytearray(data)
        b[4] = b[-12] = v  # the head's and the tail's
        return bytes(b)

    malformed = "Malformed"
    return [
        (TypeError, None, lambda: native.write_morsel([1, 2])),
        (TypeError, None, lambda: filled().add_row_group({"a": [1]})),
        (TypeError, None, lambda: native.read_metadata(None)),
        (TypeError, None, lambda: native.read_metadata("text")),
        (TypeError, None, lambda: native.read_morsel(data, "0")),
        (TypeError, None, lambda: filled().write_to(b"out.vinlo")),
        (AttributeError, None, lambda: VinloWriter(path=b"out.vinlo", scratch_path=folder + "/scratch")),
        (AttributeError, None, lambda: native.write_morsel(small, writer_tag=b"tag")),
        (AttributeError, None, lambda: native.read_morsel(data, 0, columns=[0])),
        (ValueError, None, lambda: native.write_morsel(small, codec="gzip")),
        (ValueError, None, lambda: vector([1], "int128")),
        (ValueError, None, lambda: native.read_metadata(np.frombuffer(data, np.uint8).reshape(-1, 1))),
        (ValueError, None, lambda: native.read_metadata(memoryview(data)[::2])),
        (ValueError, None, lambda: filled().write_to(folder + "/a\0b")),
        (OverflowError, None, lambda: native.read_morsel(data, -1)),
        (OverflowError, None, lambda: native.read_morsel(data, 2**32)),
        (OverflowError, None, lambda: native.write_morsel(small, created_at_unix_us=-1)),
        (OverflowError, None, lambda: VinloWriter(codec="zstd", zstd_level=2**40)),
        (VinloError, malformed, lambda: VinloWriter(codec="zstd", zstd_level=23)),
        (VinloError, malformed, lambda: VinloWriter(codec="zstd")),
        (VinloError, malformed, lambda: native.write_morsel(small, codec="lz4", zstd_level=3)),
        (VinloError, malformed, lambda: VinloWriter(block_row_groups=0)),
        (VinloError, malformed, lambda: VinloWriter(path=folder + "/out.vinlo")),
        (VinloError, malformed, lambda: VinloWriter(scratch_path=folder + "/scratch")),
        (VinloError, malformed, lambda: VinloWriter(path=folder + "/out.vinlo", scratch_path=str(taken))),
        (VinloError, malformed, lambda: VinloWriter(path=folder + "/out.vinlo", scratch_path=folder)),
        (VinloError, malformed, lambda: VinloWriter(path=folder + "/out.vinlo", scratch_path=missing)),
        (VinloError, malformed, lambda: native.write_morsel(small, field_ids=[1, 2])),
        (VinloError, malformed, lambda: native.read_morsel(data, 0, columns=["b"])),
        (VinloError, malformed, lambda: native.read_morsel(data, 1)),
        (VinloError, malformed, lambda: native.read_row_group_metadata(data, 1)),
        (VinloError, malformed, lambda: filled().write_to(missing)),
        (VinloError, malformed, lambda: VinloWriter(path=missing, scratch_path=folder + "/scratch")),
        (VinloError, malformed, lambda: filled().write_to(folder)),
        (VinloError, malformed, lambda: VinloWriter(path=folder, scratch_path=folder + "/scratch")),
        (VinloError, malformed,
         lambda: filled().add_row_group(morsel_of({"b": vector([1], "int64")}))),
        (VinloError, malformed, lambda: native.migrate(data)),
        *[(VinloError, malformed, lambda make=make: native.write_morsel(morsel_of({"c": make()})))
          for _, make in REFUSED],
        (VinloError, malformed, lambda: VinloWriter().finish()),
        (VinloError, malformed, lambda: finished().finish()),
        (VinloError, malformed, lambda: finished().add_row_group(small)),
        (VinloError, malformed, lambda: refused().add_row_group(small)),
        (VinloError, malformed, lambda: refused().finish()),
        (VinloError, malformed, lambda: streaming("p.vinlo").write_to(folder + "/q.vinlo")),
        (VinloError, "NotVinlo", lambda: native.read_metadata(b"x" * 200)),
        (VinloError, "Truncated", lambda: native.read_metadata(data[:50])),
        (VinloError, "UnsupportedVersion", lambda: native.read_metadata(version(9))),
        (VinloError, "ChecksumMismatch", lambda: native.read_morsel(flipped(20), 0)),
        (VinloError, malformed, lambda: native.read_metadata(flipped(len(data) - 12))),
        *[(e, c, call) for e, c, call, _ in OUT_OF_MEMORY],
    ]


def readme_error_rows():
    """(exception, code or None) for every row of the README's error table."""
    rows = set()
    for line in section("Errors").splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        exception = cells[0].strip("`")
        codes = re.findall(r"`(\w+)`", cells[1])
        rows |= {(exception, c) for c in codes} if codes else {(exception, None)}
    return rows


def test_the_error_table_names_what_the_calls_raise(tmp_path):
    cases = error_cases(tmp_path)
    # RuntimeError needs two threads inside one writer at once:
    # test_vinlo_threads.py provokes it.
    assert readme_error_rows() - {("RuntimeError", None)} == {(e.__name__, c) for e, c, _ in cases}
    for exception, code, call in cases:
        if isinstance(call, Limited):
            continue  # test_running_out_of_memory_raises_what_the_table_says
        with pytest.raises(exception) as info:
            call()
        assert getattr(info.value, "code", None) == code, info.value


@pytest.mark.parametrize("exception, code, call, message", OUT_OF_MEMORY)
def test_running_out_of_memory_raises_what_the_table_says(exception, code, call, message):
    # A VinloError's text starts with its code, as the example below the table shows.
    assert call.run() == (exception.__name__, code, f"{code}: {message}" if code else message)
    assert f'"{message}"' in section("Errors")


def test_integer_parameters_take_what_int_takes():
    writer = VinloWriter(block_row_groups=2.5)
    for first in (0, 10):
        writer.add_row_group(morsel_of({"a": vector([first], "int64")}))
    data = writer.finish()
    assert native.read_metadata(data)["block_row_groups"] == 2
    for row_group, first in [(0.9, 0), (-0.5, 0), (1.9, 10), (True, 10), (np.int64(1), 10)]:
        assert native.read_morsel(data, row_group)["a"][0] == first, row_group
        assert native.read_row_group_metadata(data, row_group)["columns"][0]["byte_offset"] > 0
    meta = native.read_metadata(native.write_morsel(
        morsel_of({"a": vector([1], "int64")}), codec="zstd", zstd_level=3.7, created_at_unix_us=1.5,
        field_ids=[7.9]))
    assert (meta["created_at_unix_us"], meta["columns"][0]["field_id"]) == (1, 7)
    assert "`read_morsel(data, 0.9)` reads row group 0" in section("Errors")


def test_a_file_cut_short_gives_the_errors_the_readme_names():
    data = native.write_morsel(morsel_of({"a": vector(list(range(100)), "int64"), "b": vector(["x"] * 100, "varchar")}))
    seen = Counter()
    for size in range(1, len(data)):
        with pytest.raises(VinloError) as info:
            native.read_metadata(data[:size])
        code, text = info.value.code, str(info.value)
        if size < 104:
            assert code == "Truncated" and "the smallest well-formed .vinlo file is 104" in text
        elif code == "Malformed":
            assert "head and tail disagree" in text and "the file is inconsistent with itself" in text
        else:
            assert code == "NotVinlo" and "(tail magic mismatch)" in text, text
        seen[code] += 1
    assert seen["Malformed"] > 10 * seen["NotVinlo"] > 0  # "mostly", and now and then
    errors = " ".join(section("Errors").split())
    for quoted in ("the smallest well-formed .vinlo file is 104", "head and tail disagree",
                   "the file is inconsistent with itself", "not a .vinlo file (tail magic mismatch)"):
        assert quoted in errors, quoted


def test_writer_state_refusals_carry_the_library_message():
    # The README quotes this message as the library's.
    with pytest.raises(VinloError, match=r"^Malformed: FileWriter::finish with no row groups "):
        VinloWriter().finish()
    assert "`FileWriter::finish with no row groups ...`" in section("Errors")


# ------------------------------------------------------------ limits

def test_a_dense_vector_borrows_a_shared_selection_that_stays():
    # The README's 256 MiB int8 array at a sixteenth of the size, in a process
    # of its own: no earlier vector has grown the selection.
    code = (
        "import numpy as np, tolvek.memory\n"
        "from tolvek.vectors.vector import Vector\n"
        "def held(): return tolvek.memory.stats()['outstanding_bytes']\n"
        "before = held()\n"
        "v = Vector(np.zeros(16 << 20, dtype=np.int8), type='int8')\n"
        "with_vector = held() - before\n"
        "del v\n"
        "print(with_vector >> 20, (held() - before) >> 20)\n"
    )
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.split() == ["80", "64"], out.stderr  # 16 MiB of values, 64 MiB of selection
    assert "a 256 MiB int8 array costs 1280 MiB" in " ".join(section("Limits").split())


def test_a_read_takes_the_shared_selections_for_short_columns_only(tmp_path):
    # Written in one process and read in another, whose selections no vector
    # has grown: a column of 2^20 rows leaves the shared one grown to 4 MiB,
    # one more row gets a selection of its own, gone with the batch.
    paths = [str(tmp_path / f"{rows}.vinlo") for rows in (2**20 + 1, 2**20)]
    write = (
        "import sys\n"
        "from tolvek.morsels.morsel import Morsel\n"
        "from tolvek.vectors.vector import Vector\n"
        "from vinlo.vinlo_native import write_morsel\n"
        "for path, rows in zip(sys.argv[1:], (2**20 + 1, 2**20)):\n"
        "    open(path, 'wb').write(write_morsel(Morsel({'n': Vector.nulls(rows)})))\n"
    )
    read = (
        "import sys, tolvek.memory\n"
        "from vinlo.vinlo_native import read_morsel\n"
        "def held(): return tolvek.memory.stats()['outstanding_bytes']\n"
        "before = held()\n"
        "for path in sys.argv[1:]:\n"
        "    batch = read_morsel(open(path, 'rb').read(), 0)\n"
        "    with_batch = held() - before\n"
        "    del batch\n"
        "    print(with_batch >> 20, (held() - before) >> 20)\n"
    )
    for code in (write, read):
        out = subprocess.run([sys.executable, "-P", "-c", code, *paths], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["4 0", "4 4"]
    assert "for columns of up to 2^20 rows only, so a file makes them grow to 4 MiB each at most" in \
        prose(section("Limits"))


UNTRUSTED = ROOT / "tests" / "data" / "untrusted"


def test_the_untrusted_files_are_what_the_readme_says():
    limits = prose(section("Limits"))
    files = {name: (UNTRUSTED / name).read_bytes()
             for name in ("dictionary_of_2p28_values.vinlo", "dictionary_in_a_wide_window.vinlo",
                          "list_of_2p32_strings.vinlo")}
    for name, data in files.items():
        assert f"`{name}`, {len(data):,} bytes that declare" in limits, name
    [d] = native.read_row_group_metadata(files["dictionary_of_2p28_values.vinlo"], 0)["columns"]
    assert (d["length"], d["data_length"]) == (1, 2**28)
    # The 1 GiB it takes: UntrustedFiles.OneRowOfASectionInAWideWindowTakesItWhole.
    [w] = native.read_row_group_metadata(files["dictionary_in_a_wide_window.vinlo"], 0)["columns"]
    assert (w["length"], w["data_length"]) == (1, 2**27)
    [[element]] = [c["children"] for c in native.read_row_group_metadata(files["list_of_2p32_strings.vinlo"], 0)["columns"]]
    assert (element["type"], element["length"]) == (TYPE_CODES["varchar"], 2**32 - 1)
    # The README's read of the first, under its limit. The 2 GiB it takes
    # without one: UntrustedFiles.OneRowOfTheLastOf2p28ValuesTakes2Gib.
    code = (
        "import resource, sys\n"
        "from vinlo.vinlo_native import VinloError, read_morsel\n"
        "resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))\n"
        "try:\n"
        "    batch = read_morsel(open(sys.argv[1], 'rb').read(), 0)\n"
        "except VinloError as e:\n"
        "    print(e.code)\n"
    )
    out = subprocess.run([sys.executable, "-P", "-c", code, str(UNTRUSTED / "dictionary_of_2p28_values.vinlo")],
                         capture_output=True, text=True, timeout=120)
    assert out.stdout == "OutOfMemory\n", out.stderr
    assert "in a process limited to 2 GiB of address space the read fails with `OutOfMemory`" in limits


def test_a_vector_holds_at_most_2_31_rows():
    with pytest.raises(ValueError):
        Vector.constant(0, 2**31 + 1, type="int8")
    assert "a vector holds at most 2^31 rows" in section("Limits")


def test_bloom_filters_are_built_for_string_columns_only():
    columns = morsel_of({t: vector(values, t) for t, values in [
        ("int64", [1, 2]), ("float64", [0.5, 1.5]), ("uuid", [uuid.UUID(int=1), uuid.UUID(int=2)]),
        ("varchar", ["a", "b"]), ("string_alias_63", ["a", "b"]), ("string_alias_65", ["a", "b"]),
        ("varbinary", [b"a", b"b"]), ("array<varchar>", [["a"], ["b"]]), ("array<int64>", [[1], [2]])]})

    def filtered(**options):
        def walk(c):
            return ({c["name"]} if c["has_bloom"] else set()).union(*map(walk, c["children"]))
        meta = native.read_row_group_metadata(native.write_morsel(columns, **options), 0)
        return set().union(*map(walk, meta["columns"]))

    strings = {"varchar", "string_alias_63", "string_alias_65", "varbinary", "array<varchar>.element"}
    assert filtered(read_acceleration=True) == strings
    assert filtered(read_acceleration=True, bloom_columns=["int64", "uuid", "varbinary"]) == {"varbinary"}
    assert filtered() == set()


# ------------------------------------------------------------ layouts

@pytest.mark.parametrize("document, title", [("README.md", "Layout"), ("CONTRIBUTING.md", "Source layout")])
def test_the_layouts_name_paths_that_exist(document, title):
    [table] = FENCE.findall(section(title, (ROOT / document).read_text()))
    named = []
    for line in table[1].splitlines():
        # The first column: a path, or several separated by ", ". Lines with
        # <layer> or *.pyi stand for several paths and are not checked.
        first = re.match(r"(?:\S+, )*\S+", line)
        if first and "<" not in first.group() and "*" not in first.group():
            named += first.group().split(", ")
    assert len(named) >= 6
    assert [p for p in named if not (ROOT / p).exists()] == []


def test_the_source_layout_names_every_folder():
    text = (ROOT / "CONTRIBUTING.md").read_text()
    layers = {"tests/cpp/core", "tests/cpp/common", "tests/cpp/write", "tests/cpp/read"}  # <layer>
    folders = [f"{parent}/{d.name}" for parent in ("tolvek", "vinlo/src", "tests/cpp", "bench")
               for d in (ROOT / parent).iterdir() if d.is_dir() and d.name[0] not in "_."]
    assert [f for f in folders if f not in layers and f + "/" not in text] == []


def test_the_hand_written_link_lines_are_those_make_test_builds_with():
    # make test-consumer builds a program and a plugin with README's two lines
    # as they stand there (the compiler's arguments but for the file names).
    readme = (ROOT / "README.md").read_text()
    makefile = (ROOT / "Makefile").read_text()
    flags = lambda text: [w for w in text.replace("\\\n", " ").split() if w.startswith(("-l", "-W"))]
    blocks = re.findall(r"```\n(c\+\+ -std=c\+\+20 .*?)```", readme, re.S)
    program = next(b for b in blocks if "app.cc" in b)
    plugin = next(b for b in blocks if "plugin.cc" in b)
    assert " ".join(flags(program)) in " ".join(flags(makefile))
    assert " ".join(flags(plugin)) in " ".join(flags(makefile))
