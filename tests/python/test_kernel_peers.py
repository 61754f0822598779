"""bench/kernel_peers/run.py prints its table whatever peers the machine has:
with pyarrow, or numpy too, missing (hidden here by an import hook), every
peer file loads or is left out and the peers that are there are timed; and a
case whose time the kernels' TSV rounds to 0.0000 ns a row is listed without
ratios rather than ending the run."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
RUN = ROOT / "bench" / "kernel_peers" / "run.py"
if not RUN.is_file():
    pytest.skip("run.py is run from a source tree, and none is beside these tests", allow_module_level=True)

# Runs run.py with the modules of argv[1] (comma-separated) made unimportable.
HIDING = """
import runpy, sys
hidden = set(sys.argv[1].split(","))
class Hide:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in hidden:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, Hide())
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

# A case of narrow.py timed at 0.0000 in cache, and one of int64.py; a few
# hundred rows, so that each peer is timed in milliseconds.
TSV = ("name\tfamily\tsize\trows\tns_per_row\tmemcpy_ns_per_row\tstreaming\n"
       "i8_min\tnarrow\tin\t256\t0.0000\t0.0100\t1\n"
       "i64_sum\tint64\tin\t256\t0.2000\t0.1000\t1\n")


@pytest.mark.parametrize("hidden", ["pyarrow", "numpy,pyarrow"])
def test_the_table_prints_without_a_peer_and_beside_a_time_of_zero(tmp_path, hidden):
    tsv = tmp_path / "kernels.tsv"
    tsv.write_text(TSV)
    done = subprocess.run([sys.executable, "-c", HIDING, hidden, str(RUN), str(tsv)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "pyarrow missing" in out
    rows = {line.split()[0]: line.split() for line in out.splitlines() if line.startswith(("i8_min ", "i64_sum "))}
    # kernel, size, rows, ns/row, memcpy, x memcpy, numpy, x numpy, pyarrow, x arrow
    assert rows["i8_min"][5] == "-" and rows["i8_min"][7] == "-"
    assert rows["i64_sum"][5] == "0.50"
    numpy_timed = "numpy" not in hidden
    assert [rows[n][6] != "-" for n in ("i8_min", "i64_sum")] == [numpy_timed] * 2
    assert rows["i64_sum"][8:10] == ["-", "-"]
    untimed = out.split("timed at 0.0000 ns/row")[1].splitlines()[1:]
    assert [line.split() for line in untimed] == [["i8_min", "in"]]
