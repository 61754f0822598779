"""Reads repeated through the Python module: part reads, as bench_read_patterns reads
them in C++, and whole reads of wide tables.

Each pattern runs in a fresh interpreter, so nothing read before is in its
allocators: the same read_morsel of an eighth of 2^20 strings under zstd 9
(frames of 2^22-byte windows) repeated, and that read alternated with a read
of an eighth of 2^22 strings under LZ4. Each of these files is one row group
of one dictionary-coded string column of three rows whose codes reach the
first eighth of the dictionary. Then whole reads of a wide table repeated,
each batch dropped before the next read: 64 int64 columns of 2^15 rows (a
buffer of 256 KiB each) with no codec, 48 of 2^17 rows under LZ4 and 64 of
2^16 rows under zstd 3, one row group of values of 20 bits. Every file is read
from a mapping. For each pattern it prints the minor page faults of a read
(the reads from the third on, where the allocators have settled: median, mean
and maximum; and of the second), the processor time of such a read (median and
mean) and the growth of peak resident memory over the first read and over the
reads after it. Builds are compared by running this file against each build's
modules.

    build/venv/bin/python -P bench/bench_python_patterns.py [NAME]   (make bench runs it)
"""

import mmap
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

from tolvek.morsels.morsel import Morsel
from tolvek.vectors.vector import Vector
import vinlo.vinlo_native as native

READS = 20
FILES = {
    # name: (strings in the dictionary, codec, zstd level)
    "str_eighth_of_2p20_zstd9": (1 << 20, "zstd", 9),
    "str_eighth_of_2p22_lz4": (1 << 22, "lz4", 0),
}
WIDE_FILES = {
    # name: (int64 columns, rows, codec, zstd level)
    "wide_64x2p15_none": (64, 1 << 15, "none", 0),
    "wide_48x2p17_lz4": (48, 1 << 17, "lz4", 0),
    "wide_64x2p16_zstd3": (64, 1 << 16, "zstd", 3),
}
PATTERNS = {
    "repeat str_eighth_of_2p20_zstd9": ["str_eighth_of_2p20_zstd9"],
    "two part reads alternated": ["str_eighth_of_2p22_lz4", "str_eighth_of_2p20_zstd9"],
    **{f"repeat {name}": [name] for name in WIDE_FILES},
}


def write_files(folder):
    rng = random.Random(11)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(32)) for _ in range(1024)]
    for name, (count, codec, level) in FILES.items():
        # 0 to 31 bytes of a vocabulary word each, as bench/read_shapes.h's many_strings.
        dictionary = [words[rng.randrange(1024)][:rng.randrange(32)] for _ in range(count)]
        column = Vector.dictionary([0, count // 8 - 1, 0], dictionary, type="varchar")
        data = native.write_morsel(Morsel({"c": column}), codec=codec, zstd_level=level)
        with open(os.path.join(folder, name + ".vinlo"), "wb") as f:
            f.write(data)
    values = np.random.default_rng(11)
    for name, (columns, rows, codec, level) in WIDE_FILES.items():
        # Values of 20 bits, as bench_read_patterns' tables: the codecs have something to take out.
        morsel = Morsel({f"c{i}": Vector(values.integers(0, 1_000_000, rows)) for i in range(columns)})
        data = native.write_morsel(morsel, codec=codec, zstd_level=level)
        with open(os.path.join(folder, name + ".vinlo"), "wb") as f:
            f.write(data)


def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def run_pattern(name, folder):
    maps = []
    for f in PATTERNS[name]:
        with open(os.path.join(folder, f + ".vinlo"), "rb") as fh:
            maps.append(mmap.mmap(fh.fileno(), 0, flags=mmap.MAP_PRIVATE | getattr(mmap, "MAP_POPULATE", 0),
                                  prot=mmap.PROT_READ))
    files = [memoryview(m) for m in maps]
    reset_peak()
    start = status_kib("VmRSS")
    faults, cpu = [], []
    fresh = repeated = 0
    for r in range(READS):
        if r > 0:
            reset_peak()
        f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        c0 = cpu_seconds()
        morsel = native.read_morsel(files[r % len(files)], 0)
        del morsel
        cpu.append(cpu_seconds() - c0)
        faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0)
        peak = status_kib("VmHWM") - start
        if r == 0:
            fresh = peak
        else:
            repeated = max(repeated, peak)
    steady_faults, steady_cpu = faults[2:], cpu[2:]
    median = lambda v: sorted(v)[len(v) // 2]  # noqa: E731
    print(f"  {name:<{WIDTH}} {READS:5d} {fresh / 1024:7.1f} {repeated / 1024:8.1f} {median(steady_faults):8d} "
          f"{sum(steady_faults) / len(steady_faults):9.1f} {max(steady_faults):8d} {faults[1]:8d} "
          f"{1e3 * median(steady_cpu):8.2f} {1e3 * sum(steady_cpu) / len(steady_cpu):8.2f}", flush=True)


WIDTH = max(len(p) for p in PATTERNS)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--run":
        run_pattern(sys.argv[2], sys.argv[3])
        return
    only = sys.argv[1] if len(sys.argv) > 1 else ""
    with tempfile.TemporaryDirectory(prefix="bench_python_patterns_") as folder:
        write_files(folder)
        print("bench_python_patterns: each pattern in a fresh interpreter, one read_morsel a read. MB fresh and\n"
              "  repeated: peak resident growth over the first read and over the reads after it. faults: minor\n"
              "  page faults of a steady read (the 3rd to the last: median, mean, max) and of the 2nd. CPU ms:\n"
              "  processor time of a steady read (median, mean)")
        heads = [("", "", "MB", "MB", "faults", "faults", "faults", "faults", "CPU ms", "CPU ms"),
                 ("pattern", "reads", "fresh", "repeated", "median", "mean", "max", "2nd", "median", "mean")]
        for h in heads:
            print(f"  {h[0]:<{WIDTH}} {h[1]:>5} {h[2]:>7} {h[3]:>8} {h[4]:>8} {h[5]:>9} {h[6]:>8} {h[7]:>8} "
                  f"{h[8]:>8} {h[9]:>8}", flush=True)
        for name in PATTERNS:
            if only in name:
                subprocess.run([sys.executable, "-P", os.path.abspath(__file__), "--run", name, folder], check=True)


if __name__ == "__main__":
    main()
