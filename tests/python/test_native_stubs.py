"""The type stubs of the installed packages agree with the modules at run time:
mypy's stubtest checks every module of tolvek and vinlo, native or not."""

import subprocess
import sys

import pytest

pytest.importorskip("mypy.stubtest", reason="stubtest needs mypy in the test environment")

# Differences the stubs keep on purpose, each with its reason.
ALLOWLIST = """
# These methods' documented signatures leave out `$self`, so at run time they
# report no self parameter; the stubs give them the self they are called with.
tolvek.vectors.vector.Vector.to_pylist
tolvek.vectors.vector.Vector.to_numpy
tolvek.morsels.morsel.Morsel.column
tolvek.morsels.morsel.Morsel.to_pydict
# A Vector iterates through the sequence protocol (__len__ and __getitem__),
# which has no __iter__ of its own; the stub names it so type checkers know.
tolvek.vectors.vector.Vector.__iter__
# The host runtime's shared library, and the one that holds the C++ runtime's
# thread-local block in static TLS, sit beside the modules; they are no modules.
tolvek.libtolvek_runtime
tolvek.libtolvek_cxx_tls
"""


def test_stubs_match_the_installed_modules(tmp_path):
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text(ALLOWLIST)
    # Run outside the source tree, whose folders would shadow the installed
    # packages and their stubs.
    result = subprocess.run(
        [sys.executable, "-P", "-m", "mypy.stubtest", "--allowlist", str(allowlist), "tolvek", "vinlo"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
