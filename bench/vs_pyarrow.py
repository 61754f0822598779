"""vinlo against pyarrow on the benchmark table, in one run on one core.

Runs bench_vs_pyarrow (the vinlo half: it dumps the table's buffers and times
vinlo and the baselines), builds the same table in pyarrow from that dump,
times Feather and Parquet on it, and prints every path as a ratio: vinlo to
its baseline (memcpy, the codec alone, or the plain write) and vinlo to each
peer. A ratio above 1 means vinlo is faster. All figures are the best of
several runs.

With --before OTHER_BUILD, the other build's bench_vs_pyarrow runs in the same
session too (against the same peers), and every ratio is printed as
before -> after: the figures a change to the write or read path is judged by.
Keys the other build's benchmark does not print show as "-".

    python3 bench/vs_pyarrow.py BUILD_DIR [--before OTHER_BUILD_DIR]
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.parquet as pq

REPETITIONS = 3
ZSTD_LEVEL = 3
SUBSET = ["random_i64", "long_str"]


def best(run):
    times = []
    for _ in range(REPETITIONS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def load_table(dump):
    with open(os.path.join(dump, "schema.txt")) as f:
        lines = [line.split() for line in f if line.strip()]
    groups, rows = int(lines[-1][1]), int(lines[-1][2])
    columns = lines[:-1]

    def buffer(path):
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return pa.py_buffer(f.read())

    fixed = {"int64": pa.int64(), "int32": pa.int32(), "float64": pa.float64(), "bool": pa.bool_()}
    batches = []
    for g in range(groups):
        arrays = []
        for name, kind in columns:
            stem = os.path.join(dump, f"{name}.{g}")
            validity = buffer(stem + ".validity")
            if kind == "string":
                layout = [validity, buffer(stem + ".offsets"), buffer(stem + ".values")]
                arrays.append(pa.Array.from_buffers(pa.large_string(), rows, layout))
            else:
                arrays.append(pa.Array.from_buffers(fixed[kind], rows, [validity, buffer(stem + ".values")]))
        batches.append(pa.record_batch(arrays, names=[c[0] for c in columns]))
    # Strings in Arrow's 32-bit offset form, which Feather and Parquet favour.
    table = pa.Table.from_batches(batches)
    schema = pa.schema([pa.field(f.name, pa.string() if f.type == pa.large_string() else f.type)
                        for f in table.schema])
    return table.cast(schema)


def run_vinlo(build, dump):
    out = subprocess.run([os.path.join(build, "bench_vs_pyarrow"), dump], check=True,
                         capture_output=True, text=True).stdout
    return {k: float(x) for k, x in (line.split() for line in out.splitlines())}


def paths(v, p):
    """(path, seconds, baseline name, baseline seconds, [(peer, seconds)], bytes) per path.

    Missing keys (an older benchmark) give None in place of seconds."""
    g = v.get
    n = v["input_bytes"]
    rows = [
        ("write, no codec", g("vinlo_write_none"), "memcpy", g("memcpy"),
         [("Feather", p["feather_write_none"])], n),
        ("write, no codec, reused output", g("vinlo_write_none_reused"), "memcpy", g("memcpy"),
         [("Feather", p["feather_write_none"])], n),
    ]
    for codec, name, peers in (
            ("lz4", "LZ4", [("Feather LZ4", p["feather_write_lz4"])]),
            ("zstd", "zstd-3", [("Feather zstd", p["feather_write_zstd"]),
                                ("Parquet zstd", p["parquet_write_zstd"])])):
        rows.append((f"write, {name}", g(f"vinlo_write_{codec}"), f"{name} alone, writer's bytes",
                     g(f"vinlo_write_{codec}_codec_alone"), peers, n))
        rows.append((f"write, {name}, reused output", g(f"vinlo_write_{codec}_reused"),
                     f"{name} alone, writer's bytes", g(f"vinlo_write_{codec}_codec_alone"), peers, n))
        rows.append((f"write, {name} (input buffers)", g(f"vinlo_write_{codec}"),
                     f"{name} alone, input buffers", g(f"{codec}_compress"), [], n))
    rows += [
        ("write, read acceleration", g("vinlo_write_accel"), "the plain write", g("vinlo_write_none"),
         [("Parquet dict+stats", p["parquet_write_none"])], n),
        ("read whole, no codec", g("vinlo_read_none"), "memcpy", g("memcpy"),
         [("Feather copying", p["feather_read_file_none"]), ("Feather buffer", p["feather_read_buffer_none"]),
          ("Parquet", p["parquet_read_none"])], n),
        ("read whole, LZ4", g("vinlo_read_lz4"), "LZ4 decompress alone", g("lz4_decompress"),
         [("Feather LZ4", p["feather_read_file_lz4"])], n),
        ("read whole, zstd-3", g("vinlo_read_zstd"), "zstd decompress alone", g("zstd_decompress"),
         [("Feather zstd", p["feather_read_file_zstd"]), ("Parquet zstd", p["parquet_read_zstd"])], n),
        ("read whole, read acceleration", g("vinlo_read_accel"), "memcpy", g("memcpy"),
         [("Feather copying", p["feather_read_file_none"])], n),
        ("read subset, no codec", g("vinlo_read_subset_none"), "memcpy of the subset", g("memcpy_subset"),
         [("Feather subset", p["feather_read_subset_none"])], v["subset_bytes"]),
        ("read subset, zstd-3", g("vinlo_read_subset_zstd"), "memcpy of the subset", g("memcpy_subset"),
         [("Feather zstd subset", p["feather_read_subset_zstd"])], v["subset_bytes"]),
        ("read subset, read acceleration", g("vinlo_read_subset_accel"), "memcpy of the subset",
         g("memcpy_subset"), [("Feather subset", p["feather_read_subset_none"])], v["subset_bytes"]),
    ]
    return rows


def ratio(base, seconds):
    return None if base is None or seconds is None else base / seconds


def text(x, digits=3):
    return "-" if x is None else f"{x:.{digits}f}"


def main():
    args = sys.argv[1:]
    before_build = None
    if "--before" in args:
        at = args.index("--before")
        before_build = args[at + 1]
        del args[at:at + 2]
    build = args[0] if args else "build/release"
    core = max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {core})
    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)

    with tempfile.TemporaryDirectory(prefix="vinlo-vs-pyarrow-") as tmp:
        dump = os.path.join(tmp, "dump")
        v = run_vinlo(build, dump)
        table = load_table(dump)
        assert table.num_rows == 8 * (1 << 20), table.num_rows
        p = measure_peers(table, tmp)
        del table
        vb = run_vinlo(before_build, os.path.join(tmp, "dump_before")) if before_build else None

    mb = v["input_bytes"] / 1e6
    print(f"vinlo vs pyarrow {pa.__version__}: {8 * (1 << 20)} rows, 7 columns, "
          f"{mb:.1f} MB of input, one core (cpu {core}), best of {REPETITIONS}")
    print("  ratio > 1: vinlo faster. MB/s are over the input bytes. Writes go to a fresh vector unless")
    print("  the row says reused; Feather's and Parquet's writes draw on pyarrow's memory pool, which")
    print("  keeps freed memory, so their output is not fresh memory.")
    if vb:
        print(f"  before = {before_build}, after = {build}, in this run; each cell is before -> after")

    def cell(x_before, x_after):
        return f"{text(x_before)} -> {text(x_after)}" if vb else text(x_after)

    rows_after = paths(v, p)
    rows_before = paths(vb, p) if vb else [None] * len(rows_after)
    for after, before in zip(rows_after, rows_before):
        path, s, base_name, base_s, peers, bytes_ = after
        rate = f"{bytes_ / 1e6 / s:8.1f} MB/s" if s else " " * 13
        base_cell = cell(ratio(before[3], before[1]) if before else None, ratio(base_s, s))
        peer_cells = []
        for i, (name, peer_s) in enumerate(peers):
            b = ratio(peer_s, before[1]) if before else None
            peer_cells.append(f"{name} {cell(b, ratio(peer_s, s))}")
        # A path measured against its baseline alone has no peer to name.
        peers_text = " vs " + "  ".join(peer_cells) if peer_cells else ""
        print(f"  {path:<34} {rate}  {base_cell} of {base_name:<28}{peers_text}".rstrip())

    for codec in ("lz4", "zstd"):
        key = f"vinlo_write_{codec}_codec_input_bytes"
        if key in v:
            print(f"  the {codec} writer hands its codec {v[key] / 1e6:.1f} MB (every candidate form "
                  f"included) for {mb:.1f} MB of input")
    # What bounds the write paths in this design: every section is staged
    # (copied, or compressed, into fresh memory, on huge pages where offered)
    # and then copied into the output, and every byte is checksummed once.
    if "memcpy_fresh_huge" in v:
        floor = v["memcpy_fresh_huge"] + v["memcpy"] + v["vinlo_write_none_xxh3"]
        print(f"  no-codec write floor (input copied into fresh huge pages, then into a warm output, "
              f"checksummed): {floor:.3f} s = {v['memcpy'] / floor:.3f} of memcpy; into a fresh output "
              f"add {v['memcpy_fresh_huge'] - v['memcpy']:.3f} s")
        for codec in ("lz4", "zstd"):
            warm, fresh = v[f"vinlo_write_{codec}_codec_alone"], v[f"vinlo_write_{codec}_codec_alone_fresh"]
            print(f"  {codec} alone over the writer's bytes into fresh pages, as staging is: {warm / fresh:.3f} "
                  f"of it into a warm buffer")
    for codec in ("none", "lz4", "zstd", "accel"):
        file_bytes = v[f"vinlo_write_{codec}_file_bytes"]
        peak = v[f"vinlo_write_{codec}_peak_bytes"]
        line = (f"  write {codec:<5}: file {file_bytes / 1e6:7.1f} MB, peak memory above the input "
                f"{peak / 1e6:7.1f} MB ({peak / file_bytes:.2f} x the file)")
        if vb:
            pb = vb[f"vinlo_write_{codec}_peak_bytes"]
            line += f"; before {pb / 1e6:7.1f} MB ({pb / file_bytes:.2f} x)"
        print(line)


def measure_peers(table, tmp):
    p = {}
    for codec, name in ((None, "none"), ("lz4", "lz4"), ("zstd", "zstd")):
        kwargs = {"compression": codec or "uncompressed", "chunksize": 1 << 20}
        if codec == "zstd":
            kwargs["compression_level"] = ZSTD_LEVEL

        def write_feather():
            sink = pa.BufferOutputStream()
            feather.write_feather(table, sink, **kwargs)
            return sink.getvalue()

        p[f"feather_write_{name}"] = best(write_feather)
        data = write_feather()
        path = os.path.join(tmp, f"t_{name}.feather")
        with open(path, "wb") as f:
            f.write(data)
        p[f"feather_read_buffer_{name}"] = best(lambda: feather.read_table(pa.BufferReader(data), use_threads=False))
        p[f"feather_read_file_{name}"] = best(lambda: feather.read_table(path, memory_map=False, use_threads=False))
        p[f"feather_read_subset_{name}"] = best(
            lambda: feather.read_table(path, columns=SUBSET, memory_map=False, use_threads=False))
    for codec, name in ((None, "none"), ("zstd", "zstd")):
        kwargs = {"compression": codec or "none", "row_group_size": 1 << 20, "use_dictionary": True,
                  "write_statistics": True}
        if codec == "zstd":
            kwargs["compression_level"] = ZSTD_LEVEL

        def write_parquet():
            sink = pa.BufferOutputStream()
            pq.write_table(table, sink, **kwargs)
            return sink.getvalue()

        p[f"parquet_write_{name}"] = best(write_parquet)
        data = write_parquet()
        p[f"parquet_read_{name}"] = best(lambda: pq.read_table(pa.BufferReader(data), use_threads=False))
    return p


if __name__ == "__main__":
    main()
