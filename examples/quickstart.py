"""vinlo from Python: build a table, write it, read back what you need.

Needs numpy besides the packages (`pip install ".[numpy]"`). Run it from
outside the repository root, or with `python -P`, so that the installed
packages are imported rather than the source folders.
"""
import os
import tempfile

import numpy as np

from tolvek.morsels.morsel import Morsel
from tolvek.vectors.vector import Vector
from vinlo.vinlo_native import VinloWriter, read_metadata, read_morsel, write_morsel


def rows(start: int, n: int) -> Morsel:
    """One batch: ints with nulls, floats and strings from numpy and Python, a list column."""
    ids = np.arange(start, start + n, dtype=np.int64)
    return Morsel({
        "id": Vector(ids, type="int64", mask=ids % 7 == 3),  # every 7th row null
        "score": Vector(ids * 0.5, type="float64"),
        "name": Vector([f"user-{i}" for i in ids], type="varchar"),
        "tags": Vector([["new", "vip", "eu"][: i % 4] for i in ids], type="array<varchar>"),
    })


# One call: a batch becomes the bytes of a one-row-group file.
print(f"write_morsel: {len(write_morsel(rows(0, 5)))} bytes")

# Row group by row group into a file, zstd-compressed, with statistics for pruning.
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "users.vinlo")
    writer = VinloWriter(path=path, scratch_path=path + ".scratch", codec="zstd", zstd_level=3,
                         read_acceleration=True)
    for start in (0, 1000, 2000):
        writer.add_row_group(rows(start, 1000))
    print(f"VinloWriter: {writer.finish()} bytes in 3 row groups")
    with open(path, "rb") as f:
        data = f.read()

meta = read_metadata(data)
print("schema:", [(c["name"], c["type"]) for c in meta["columns"]])
for g in meta["row_groups"]:
    stats = g["column_statistics"][0]
    assert stats is not None  # written with read_acceleration=True
    # An int64 column's ordinals are its values.
    print(f"row group at row {g['first_row']}: {g['row_count']} rows, "
          f"id in [{stats['min_ordinal']}, {stats['max_ordinal']}], {stats['null_count']} nulls")

# Read two columns of the second row group and check them against what was written.
back = read_morsel(data, 1, columns=["id", "tags"]).to_pydict()
written = rows(1000, 1000).to_pydict()
assert back == {"id": written["id"], "tags": written["tags"]}
print("row group 1, first rows:", list(zip(back["id"][:4], back["tags"][:4])))
