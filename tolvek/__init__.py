"""tolvek: columnar vectors (Vector) and batches of named columns (Morsel).

The types live in tolvek.vectors.vector and tolvek.morsels.morsel; memory
accounting counters in tolvek.memory. __version__ is the version of the
installed distribution "vinlo", which holds both tolvek and vinlo.
"""

from importlib import metadata as _metadata

from tolvek import _native  # noqa: F401  (loads the shared host runtime first)

try:
    __version__ = _metadata.version("vinlo")
except _metadata.PackageNotFoundError:  # run from a tree that was never installed
    __version__ = "0+unknown"
