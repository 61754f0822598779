"""Shared fixtures of the Python tests. They run against the installed packages
(`make python` installs them into build/venv); the source folders hold no
built modules and must not shadow them (pytest runs with `python -P`)."""

import gc

import pytest

try:
    import tolvek._native  # noqa: F401
except ImportError as e:  # pragma: no cover - only on a broken setup
    raise pytest.UsageError(f"tolvek is not installed (run `make python`): {e}") from e

import tolvek.memory
from tolvek.vectors.vector import Vector

# Rows of the largest vector a memory test makes. The shared selection and
# validity buffers grow to the largest request and are never freed, so they are
# grown past this once before any baseline is taken.
WARM_ROWS = 1 << 20


@pytest.fixture(scope="session")
def _warm_shared_buffers():
    Vector.constant(0, WARM_ROWS)  # the all-zero selection
    Vector([None] * WARM_ROWS)  # identity selection and a validity bitmap
    gc.collect()


class MemoryCheck:
    """Asserts that the host runtime's outstanding bytes come back to where they were."""

    def __init__(self):
        gc.collect()
        self.baseline = tolvek.memory.stats()["outstanding_bytes"]

    def outstanding(self):
        gc.collect()
        return tolvek.memory.stats()["outstanding_bytes"] - self.baseline

    def assert_balanced(self):
        assert self.outstanding() == 0


@pytest.fixture
def memory(_warm_shared_buffers):
    return MemoryCheck()
