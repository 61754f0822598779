"""Memory: every buffer is charged when allocated and uncharged when freed, so
the host runtime's counters return to their baseline once vectors, morsels,
numpy views and batches converted through the capsules are gone, and after
refused input."""

import subprocess
import sys

import numpy as np
import pytest

import tolvek._native as native
import tolvek.memory
from tolvek.morsels.morsel import Morsel
from tolvek.vectors.vector import Vector
from vinlo.vinlo_native import read_morsel, write_morsel

ROWS = 200_000  # 1.6 MB of int64, well above the 64 KiB accounting threshold


def test_stats_keys():
    s = tolvek.memory.stats()
    assert set(s) == {"charged_bytes", "uncharged_bytes", "charge_calls", "uncharge_calls",
                      "outstanding_bytes", "outstanding_blocks"}
    assert s["outstanding_bytes"] == s["charged_bytes"] - s["uncharged_bytes"]


def test_import_tolvek_alone_gives_its_memory_functions():
    # This process has imported every submodule already; a fresh one has not.
    code = "import tolvek\ntolvek.memory.release_unused()\nprint(sorted(tolvek.memory.stats()))\n"
    run = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "outstanding_bytes" in run.stdout


def test_vectors_and_morsels_return_memory(memory):
    v = Vector(np.arange(ROWS))
    s = Vector(["a string of more than twelve bytes"] * ROWS)
    d = Vector.dictionary(np.zeros(ROWS, dtype=np.int64), ["x"])
    a = Vector.array(np.arange(ROWS + 1), v)
    m = Morsel({"v": v, "s": s, "d": d, "a": a})
    assert memory.outstanding() >= ROWS * 8
    back = native._capsule_round_trip(m)
    view = back["v"].to_numpy()
    del v, s, d, a, m, back
    assert memory.outstanding() > 0  # the view still holds its buffer
    del view
    memory.assert_balanced()


@pytest.mark.parametrize("make", [
    lambda: Vector(list(range(ROWS)) + ["x"], "int64"),
    lambda: Vector(list(range(ROWS)) + [2**40], "int32"),
    lambda: Vector(["a long enough string value"] * ROWS + [1]),
    lambda: Vector([[1]] * ROWS + [["x"]], "array<int64>"),
    lambda: Vector.dictionary(list(range(ROWS)) + [ROWS], list(range(ROWS))),
    lambda: Vector.array(list(range(ROWS)) + [0], Vector(list(range(ROWS)))),
    lambda: Vector(np.arange(ROWS), mask=np.zeros(ROWS - 1, dtype=bool)),
    lambda: Morsel({"a": np.arange(ROWS), "b": np.arange(ROWS - 1)}),
])
def test_refused_input_leaks_nothing(memory, make):
    with pytest.raises((TypeError, ValueError, OverflowError)):
        make()
    memory.assert_balanced()


def test_allocation_failure_is_memory_error():
    # Under an address-space limit the allocator's null becomes MemoryError,
    # not a crash or a C++ exception.
    code = (
        "import resource, sys\n"
        "from tolvek.vectors.vector import Vector\n"
        "size = int(next(l for l in open('/proc/self/status') if l.startswith('VmSize')).split()[1])\n"
        "limit = (size + 64 * 1024) * 1024\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "try:\n"
        "    Vector.nulls(2**31)\n"
        "except MemoryError:\n"
        "    sys.exit(0)\n"
        "sys.exit(1)\n"
    )
    assert subprocess.run([sys.executable, "-P", "-c", code]).returncode == 0


def test_shared_selection_that_cannot_grow_is_memory_error():
    # A vector of the most rows takes an 8 GiB shared selection. Under a limit
    # with room for numpy's 2 GiB array and the vector's copy of it, but not for
    # that, each build raises MemoryError naming the selection, gives back what
    # it allocated, and the interpreter goes on.
    code = (
        "import resource\n"
        "import numpy as np\n"
        "import tolvek.memory\n"
        "from tolvek.vectors.vector import Vector\n"
        "size = int(next(l for l in open('/proc/self/status') if l.startswith('VmSize')).split()[1])\n"
        "limit = size * 1024 + (5 << 30)\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "ROWS = 2**31\n"
        "cases = [\n"
        "    ('constant', lambda: Vector.constant(7, ROWS, 'int64')),\n"
        "    ('nulls', lambda: Vector.nulls(ROWS)),\n"
        "    ('numpy', lambda: Vector(np.zeros(ROWS, np.int8))),\n"
        "]\n"
        "for name, make in cases:\n"
        "    before = tolvek.memory.stats()['outstanding_bytes']\n"
        "    try:\n"
        "        make()\n"
        "    except MemoryError as e:\n"
        "        left = tolvek.memory.stats()['outstanding_bytes'] - before\n"
        "        print(f'{name}: {e} ({left} bytes left)', flush=True)\n"
        "assert Vector.constant(7, 3).to_pylist() == [7, 7, 7]\n"
        "print('went on')\n"
    )
    run = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    assert run.stdout.splitlines() == [
        "constant: cannot grow the shared zero selection to 2147483648 rows (0 bytes left)",
        "nulls: cannot grow the shared identity selection to 2147483648 rows (0 bytes left)",
        "numpy: cannot grow the shared identity selection to 2147483648 rows (0 bytes left)",
        "went on",
    ], run.stderr
    assert run.returncode == 0, run.stderr


def test_one_keep_of_released_blocks_for_the_process():
    # Both modules carry the allocator, and share the blocks it keeps for
    # reuse: a read in vinlo under an address-space limit takes the blocks that
    # tolvek's vectors left rather than failing beside them (with a keep each,
    # the read failed), and what either module reads of the keep is the same.
    code = (
        "import resource\n"
        "import numpy as np\n"
        "import tolvek.memory\n"
        "from tolvek.morsels.morsel import Morsel\n"
        "from tolvek.vectors.vector import Vector\n"
        "from vinlo.vinlo_native import read_morsel, write_morsel\n"
        "ROWS = 36 << 17\n"  # 36 MiB of int64 a column
        "def status(key):\n"
        "    return int(next(l for l in open('/proc/self/status') if l.startswith(key)).split()[1]) << 10\n"
        "data = write_morsel(Morsel({f'c{i}': Vector(np.arange(ROWS)) for i in range(7)}))\n"
        "for _ in range(7):\n"
        "    Vector(np.arange(ROWS))\n"
        "kept = tolvek.memory.kept_bytes()\n"
        "assert kept >= 7 * 36 << 20, kept\n"
        "limit = status('VmSize') + (200 << 20)\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "batch = read_morsel(data, 0)\n"
        "assert batch['c6'].to_numpy()[-1] == ROWS - 1\n"
        "assert tolvek.memory.kept_bytes() < kept\n"
        "print('read')\n"
    )
    run = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "read\n"


def test_release_unused_gives_every_kept_block_back():
    # Seven vectors of 36 MiB, dropped together, leave their blocks kept for
    # reuse: 252 MiB of the 400 MiB that the limit leaves. release_unused()
    # unmaps every one of them, and a 300 MiB bytearray fits.
    code = (
        "import resource\n"
        "import numpy as np\n"
        "import tolvek.memory\n"
        "from tolvek.vectors.vector import Vector\n"
        "ROWS = 36 << 17\n"  # 36 MiB of int64
        "def size():\n"
        "    return int(next(l for l in open('/proc/self/status') if l.startswith('VmSize')).split()[1]) << 10\n"
        "resource.setrlimit(resource.RLIMIT_AS, (size() + (400 << 20), resource.RLIM_INFINITY))\n"
        "vectors = [Vector(np.arange(ROWS)) for _ in range(7)]\n"
        "del vectors\n"
        "kept = size()\n"
        "tolvek.memory.release_unused()\n"
        "print((kept - size()) >> 20)\n"
        "bytearray(300 << 20)\n"
    )
    run = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert int(run.stdout) >= 7 * 36


ROWS_16_MIB = 2 << 20  # of int64


def vector_of_16_mib():
    return lambda: Vector(np.arange(ROWS_16_MIB))


def read_of_16_mib():
    data = write_morsel(Morsel({"c": Vector(np.arange(ROWS_16_MIB))}))
    return lambda: read_morsel(data, 0)


@pytest.mark.parametrize("prepare", [vector_of_16_mib, read_of_16_mib], ids=["vector", "read"])
def test_kept_bytes_counts_the_blocks_release_unused_gives_back(prepare):
    # One keep for the process: tolvek counts what a read of vinlo's left kept.
    make = prepare()
    tolvek.memory.release_unused()
    assert tolvek.memory.kept_bytes() == 0
    held = make()
    del held
    assert tolvek.memory.kept_bytes() >= ROWS_16_MIB * 8
    tolvek.memory.release_unused()
    assert tolvek.memory.kept_bytes() == 0
