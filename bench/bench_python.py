"""Writing and reading through the Python module, against pyarrow on the same data.

The table has the writer benchmark's shape (bench/bench_table.h): 8 row groups of
1,048,576 rows; sorted and random int64 (5% nulls), float64 (1% nulls), low-
cardinality int32, bool, short strings and long strings (10% nulls). Every figure
is a ratio to a baseline measured in this run on the same rows: pyarrow Feather
with the same codec, and Parquet. The binding's own overhead is the Python
writer's time over the C++ writer benchmark's time for the same shape
(build/release/bench_write, run here when it exists).

    python3 bench/bench_python.py [rows_per_group]
"""
import io
import os
import re
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.parquet as pq

from tolvek.morsels.morsel import Morsel
from tolvek.vectors.vector import Vector
import vinlo.vinlo_native as native

ROW_GROUPS = 8
ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1 << 20
REPETITIONS = 3
ZSTD_LEVEL = 3
WORDS = np.array(["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"])


def best(run):
    times = []
    for _ in range(REPETITIONS):
        t0 = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - t0)
    return min(times), result


def make_groups():
    """Per row group: the columns as numpy arrays (values, null mask) or lists."""
    rng = np.random.default_rng(42)
    groups, start = [], 0
    for _ in range(ROW_GROUPS):
        n = ROWS
        steps = rng.integers(0, 4, n)
        sorted_i64 = start + np.cumsum(steps)
        start = int(sorted_i64[-1])
        short = np.char.add(WORDS[rng.integers(0, 8, n)], rng.integers(0, 100, n).astype(str)).tolist()
        long_ = np.char.add(np.char.add("customer-", rng.integers(0, 50000, n).astype(str)),
                            np.char.add("-segment-", WORDS[rng.integers(0, 8, n)])).tolist()
        long_null = rng.integers(0, 10, n) == 0
        for i in np.flatnonzero(long_null):
            long_[i] = None
        groups.append({
            "sorted_i64": (sorted_i64.astype(np.int64), None),
            "random_i64": (rng.integers(-(2**63), 2**63 - 1, n, dtype=np.int64), rng.integers(0, 20, n) == 0),
            "f64": ((rng.integers(0, 1_000_000, n) / 100.0), rng.integers(0, 100, n) == 0),
            "low_i32": (rng.integers(0, 16, n).astype(np.int32), None),
            "flag": (rng.integers(0, 2, n).astype(bool), None),
            "short_str": (short, None),
            "long_str": (long_, None),
        })
    return groups


TYPES = {"sorted_i64": "int64", "random_i64": "int64", "f64": "float64", "low_i32": "int32",
         "flag": "bool", "short_str": "varchar", "long_str": "varchar"}


def to_morsel(group):
    return Morsel({name: Vector(values, type=TYPES[name], mask=mask)
                   for name, (values, mask) in group.items()})


def to_arrow(groups):
    batches = []
    for g in groups:
        arrays = []
        for name, (values, mask) in g.items():
            arrays.append(pa.array(values, mask=mask) if mask is not None else pa.array(values))
        batches.append(pa.RecordBatch.from_arrays(arrays, names=list(g)))
    return pa.Table.from_batches(batches)


def cxx_writer_seconds():
    """Seconds of the C++ writer benchmark's no-codec run, or None."""
    exe = os.path.join(os.path.dirname(__file__), "..", "build", "release", "bench_write")
    if not os.path.exists(exe):
        return None
    out = subprocess.run([exe, "no codec"], capture_output=True, text=True, check=True).stdout
    mb = float(re.search(r"([\d.]+) MB of input", out).group(1))
    rate = float(re.search(r"writer, no codec\s+([\d.]+) MB/s", out).group(1))
    rows = int(re.search(r"bench_write: (\d+) rows", out).group(1))
    return mb / rate, rows


def main():
    print(f"bench_python: {ROW_GROUPS} row groups of {ROWS} rows, 7 columns; best of {REPETITIONS}")
    groups = make_groups()
    t0 = time.perf_counter()
    morsels = [to_morsel(g) for g in groups]
    build_s = time.perf_counter() - t0
    table = to_arrow(groups)
    print(f"  building the morsels from numpy/lists took {build_s:.2f} s (not counted below)")

    codecs = [("no codec", {}, "uncompressed", "NONE"),
              ("lz4", {"codec": "lz4"}, "lz4", "LZ4"),
              ("zstd", {"codec": "zstd", "zstd_level": ZSTD_LEVEL}, "zstd", "ZSTD")]
    files, write_s = {}, {}
    print("  write (vinlo VinloWriter, buffer mode, finish() to bytes; speed ratio = other's time / vinlo's):")
    for name, options, feather_codec, parquet_codec in codecs:
        def vinlo_write():
            w = native.VinloWriter(**options)
            for m in morsels:
                w.add_row_group(m)
            return w.finish()

        def feather_write():
            sink = io.BytesIO()
            kw = {"compression_level": ZSTD_LEVEL} if feather_codec == "zstd" else {}
            feather.write_feather(table, sink, compression=feather_codec, chunksize=ROWS, **kw)
            return sink.getvalue()

        def parquet_write():
            sink = io.BytesIO()
            kw = {"compression_level": ZSTD_LEVEL} if parquet_codec == "ZSTD" else {}
            pq.write_table(table, sink, compression=parquet_codec, row_group_size=ROWS, **kw)
            return sink.getvalue()

        v_s, data = best(vinlo_write)
        f_s, fdata = best(feather_write)
        p_s, pdata = best(parquet_write)
        files[name] = (data, fdata, pdata)
        write_s[name] = v_s
        print(f"    {name:9s} vinlo {v_s:6.3f} s  {len(data) / 1e6:7.1f} MB | "
              f"{f_s / v_s:5.2f}x Feather's speed ({len(fdata) / 1e6:.1f} MB) | "
              f"{p_s / v_s:5.2f}x Parquet's speed ({len(pdata) / 1e6:.1f} MB)")

    print("  read every row group (vinlo read_morsel per row group; pyarrow read_table from memory):")
    for name, _, _, _ in codecs:
        data, fdata, pdata = files[name]
        v_s, _ = best(lambda: [native.read_morsel(data, i) for i in range(ROW_GROUPS)])
        f_s, _ = best(lambda: feather.read_table(pa.BufferReader(fdata), memory_map=False))
        p_s, _ = best(lambda: pq.read_table(pa.BufferReader(pdata)))
        print(f"    {name:9s} vinlo {v_s:6.3f} s | {f_s / v_s:5.2f}x Feather's speed | "
              f"{p_s / v_s:5.2f}x Parquet's speed")

    data, fdata, pdata = files["zstd"]
    cols = ["random_i64", "long_str"]
    v_s, _ = best(lambda: [native.read_morsel(data, i, cols) for i in range(ROW_GROUPS)])
    f_s, _ = best(lambda: feather.read_table(pa.BufferReader(fdata), columns=cols, memory_map=False))
    p_s, _ = best(lambda: pq.read_table(pa.BufferReader(pdata), columns=cols))
    print(f"    2 of 7 columns, zstd: vinlo {v_s:6.3f} s | {f_s / v_s:5.2f}x Feather's speed | "
          f"{p_s / v_s:5.2f}x Parquet's speed")

    cxx = cxx_writer_seconds()
    if cxx is None:
        print("  binding overhead: build/release/bench_write not built (make build), skipped")
    else:
        cxx_s, cxx_rows = cxx
        scaled = cxx_s * ROW_GROUPS * ROWS / cxx_rows
        print(f"  binding overhead: the Python no-codec write takes {write_s['no codec'] / scaled:.2f}x the "
              f"C++ writer benchmark's time for the same shape ({scaled:.3f} s; includes morsel_to_cxx "
              f"and the copy into bytes)")

    tiny = native.write_morsel(Morsel({"a": Vector([1, 2, 3], type="int64")}))
    per_call, _ = best(lambda: [native.probe_version(tiny) for _ in range(100_000)])
    per_read, _ = best(lambda: [native.read_morsel(tiny, 0) for _ in range(10_000)])
    print(f"  per call: probe_version {per_call / 100_000 * 1e9:.0f} ns (argument binding, buffer export, "
          f"result); read_morsel of a 3-row file {per_read / 10_000 * 1e6:.1f} us")


if __name__ == "__main__":
    main()
