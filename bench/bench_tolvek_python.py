"""Benchmark of the tolvek Python conversions, each figure a ratio against a
baseline measured in the same run on the same data (best of several runs).

    build/venv/bin/python -P bench/bench_tolvek_python.py   (make bench runs it)
"""

import ctypes
import time

import numpy as np

from tolvek.vectors.vector import Vector

REPEATS = 7


def best(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def ratio(label, ours, baseline, baseline_label):
    print(f"  {label:44s} {best(ours) / best(baseline):6.2f}x  {baseline_label}")


def main():
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]

    ints = np.arange(10_000_000, dtype=np.int64)

    def fresh_copy():
        p = libc.malloc(ints.nbytes)
        ctypes.memmove(p, ints.ctypes.data, ints.nbytes)
        libc.free(p)

    int_list = list(range(1_000_000))
    strings = ["value %024d" % i for i in range(1_000_000)]
    dense = Vector(int_list)
    codes = np.arange(10_000_000) % 1000
    values = np.arange(1000, dtype=np.int64)
    dictionary = Vector.dictionary(codes, values)

    print("tolvek Python conversions (ratio to the baseline; below 1 is faster)")
    ratio("Vector(int64 ndarray, 80 MB)", lambda: Vector(ints), fresh_copy,
          "malloc + memcpy + free of the same bytes")
    ratio("Vector(int64 ndarray, 80 MB)", lambda: Vector(ints), ints.copy, "ndarray.copy()")
    ratio("Vector(list of 1M ints)", lambda: Vector(int_list),
          lambda: np.array(int_list, dtype=np.int64), "np.array(list, int64)")
    ratio("Vector(list of 1M 30-byte str)", lambda: Vector(strings),
          lambda: np.array(strings, dtype=object), "np.array(list, object)")
    ratio("Vector.to_pylist(), 1M int64", dense.to_pylist, ints[:1_000_000].tolist, "ndarray.tolist()")
    ratio("dictionary to_numpy(), 10M rows", dictionary.to_numpy, lambda: values.take(codes),
          "ndarray.take()")
    big = Vector(ints)
    ratio("dense to_numpy() of 80 MB (a view; per call)", big.to_numpy, ints.view, "ndarray.view()")


if __name__ == "__main__":
    main()
