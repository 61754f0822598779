"""tolvek: columnar vectors (Vector) and batches of named columns (Morsel).

The types live in tolvek.vectors.vector and tolvek.morsels.morsel; memory
accounting counters in tolvek.memory. __version__ is the version of the
installed distribution "vinlo", which holds both tolvek and vinlo.
"""

from importlib import metadata as _metadata

try:
    from tolvek import _native  # noqa: F401  (loads the shared host runtime first)
except ImportError as _error:
    import os as _os

    _here = _os.path.dirname(__file__)
    if not any(n.startswith("_native") and n.endswith(".so") for n in _os.listdir(_here)):
        # Python put the source tree ahead of the installed package (it runs
        # from the repository root): say so instead of a puzzling circular import.
        raise ImportError(
            f"tolvek was imported from the source folder {_here}, which holds no built "
            "modules; run Python outside the repository root, or with `python -P`"
        ) from _error
    raise

# `import tolvek` alone gives tolvek.memory, as the README uses it.
from tolvek import memory as memory  # noqa: E402

try:
    __version__ = _metadata.version("vinlo")
except _metadata.PackageNotFoundError:  # run from a tree that was never installed
    __version__ = "0+unknown"
