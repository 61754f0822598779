"""Dictionaries and constants of every type, over fewer, as many and more
values than rows, with and without nulls: each writes through write_morsel and
VinloWriter (to a buffer and to a path) and reads back row for row, or is
refused by name before anything is written."""

import subprocess
import sys

import pytest

import vinlo.vinlo_native as native
from tolvek.morsels.morsel import Morsel
from tolvek.vectors.vector import Vector
from type_cases import IDS, TYPE_CASES
from vinlo.vinlo_native import VinloError

ROWS = 7

# Value counts below, at and above the rows; one value is a constant.
VALUE_COUNTS = {"one": 1, "below": 3, "equal": ROWS, "above": ROWS + 4}


def writes(tmp_path):
    """The three ways to write one morsel, each giving the file's bytes."""
    def buffer_writer(morsel):
        w = native.VinloWriter(read_acceleration=True, codec="lz4")
        w.add_row_group(morsel)
        return w.finish()

    def path_writer(morsel):
        out = tmp_path / "out.vinlo"
        out.unlink(missing_ok=True)
        w = native.VinloWriter(path=str(out), scratch_path=str(tmp_path / "scratch"))
        w.add_row_group(morsel)
        w.finish()
        return out.read_bytes()

    return [lambda m: native.write_morsel(m, read_acceleration=True, codec="zstd", zstd_level=1),
            buffer_writer, path_writer]


@pytest.mark.parametrize("nulls", [False, True], ids=["valid", "nulls"])
@pytest.mark.parametrize("count", VALUE_COUNTS)
@pytest.mark.parametrize("type_name, logical, values", TYPE_CASES, ids=IDS)
def test_a_dictionary_reads_back_row_for_row(tmp_path, type_name, logical, values, count, nulls):
    n = VALUE_COUNTS[count]
    dictionary = [values[j % len(values)] for j in range(n)]
    codes = [(3 * i + 1) % n for i in range(ROWS)]
    mask = None
    if nulls:
        codes[2] = None
        mask = [i == 5 for i in range(ROWS)]
    expected = [None if c is None or (mask and mask[i]) else dictionary[c] for i, c in enumerate(codes)]
    column = Vector.dictionary(codes, dictionary, type_name, logical=logical, mask=mask)
    morsel = Morsel({"c": column})
    for write in writes(tmp_path):
        if type_name.startswith("array") and n > ROWS:
            with pytest.raises(VinloError, match=rf"^Malformed: column 'c': ARRAY data_length \({n}\) "
                                                 rf"exceeds length \({ROWS}\)"):
                write(morsel)
            continue
        assert native.read_morsel(write(morsel), 0).to_pydict()["c"] == expected


@pytest.mark.parametrize("type_name, logical, values", TYPE_CASES, ids=IDS)
def test_a_constant_reads_back_row_for_row(tmp_path, type_name, logical, values):
    for value in (values[0], None):
        for rows in (0, 1, ROWS):
            morsel = Morsel({"c": Vector.constant(value, rows, type_name, logical=logical)})
            for write in writes(tmp_path):
                assert native.read_morsel(write(morsel), 0).to_pydict()["c"] == [value] * rows


def test_three_million_rows_of_a_dictionary_of_lists_read_back():
    # In a child process: before this was mended the write read past the
    # dictionary's offsets and the interpreter could end on a signal.
    code = (
        "import numpy as np\n"
        "import vinlo.vinlo_native as native\n"
        "from tolvek.morsels.morsel import Morsel\n"
        "from tolvek.vectors.vector import Vector\n"
        "n = 3_000_000\n"
        "lists = Vector.array([0, 1, 3], Vector([1, 2, 3], 'int64'))\n"
        "data = native.write_morsel(Morsel({'a': Vector.dictionary(np.ones(n, dtype=np.int64), lists)}))\n"
        "back = native.read_morsel(data, 0)['a']\n"
        "print(len(back), back[0], back[n // 2], back[n - 1], back.null_count)\n"
    )
    run = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[0] == "3000000 [2, 3] [2, 3] [2, 3] 0"
