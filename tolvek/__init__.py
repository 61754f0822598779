"""tolvek: columnar vectors (Vector) and batches of named columns (Morsel).

The types live in tolvek.vectors.vector and tolvek.morsels.morsel; memory
accounting counters in tolvek.memory.
"""

from tolvek import _native  # noqa: F401  (loads the shared host runtime first)
