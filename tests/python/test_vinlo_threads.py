"""Threads: reads and writes run concurrently with the interpreter lock
released, distinct writers are independent, and one writer refuses a second
thread while it is busy."""

import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import vinlo.vinlo_native as native
from vinlo.vinlo_native import VinloWriter
from vinlo_test_support import morsel_of, to_pydict, vector


@pytest.fixture(scope="module")
def big():
    rng = np.random.default_rng(11)
    return morsel_of({"a": vector(rng.integers(0, 1 << 40, 1_500_000), "int64"),
                      "b": vector(rng.random(1_500_000), "float64")})


def longest_stall(call):
    """Runs `call` on a thread while this thread keeps ticking; returns the
    call's duration and the longest gap between two ticks during it. With the
    lock held through the call, the gap is the whole call."""
    done = threading.Event()
    started = threading.Event()

    def run():
        started.set()
        t0 = time.perf_counter()
        call()
        run.duration = time.perf_counter() - t0
        done.set()

    worker = threading.Thread(target=run)
    worker.start()
    started.wait()
    last = time.perf_counter()
    gap = 0.0
    while not done.is_set():
        now = time.perf_counter()
        gap = max(gap, now - last)
        last = now
    worker.join()
    return run.duration, gap


def test_library_calls_release_the_lock(big):
    data = native.write_morsel(big, codec="zstd", zstd_level=3)
    for call in (lambda: native.write_morsel(big, codec="zstd", zstd_level=3, read_acceleration=True),
                 lambda: native.read_morsel(data, 0),
                 lambda: native.read_row_group_metadata(data, 0)):
        duration, gap = longest_stall(call)
        if duration < 0.05:
            continue  # too quick to tell a held lock from scheduling noise
        assert gap < duration * 0.5, (duration, gap)


def test_concurrent_reads_and_writes_agree():
    groups = [morsel_of({"k": vector(list(range(i, i + 2000)), "int64"),
                         "s": vector([f"s{j % 97}" for j in range(2000)], "varchar")})
              for i in range(8)]
    expected = [to_pydict(g) for g in groups]

    def write_and_read(i):
        data = native.write_morsel(groups[i], codec="lz4", read_acceleration=True)
        w = VinloWriter(codec="zstd", zstd_level=1)
        w.add_row_group(groups[i])
        w.add_row_group(groups[(i + 1) % 8])
        packed = w.finish()
        return (to_pydict(native.read_morsel(data, 0)), to_pydict(native.read_morsel(packed, 1)),
                native.read_metadata(packed)["row_count"])

    with ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            results = list(pool.map(write_and_read, range(8)))
            for i, (one, second, rows) in enumerate(results):
                assert one == expected[i]
                assert second == expected[(i + 1) % 8]
                assert rows == 4000


def test_shared_reader_buffer(big):
    data = bytearray(native.write_morsel(big))
    with ThreadPoolExecutor(4) as pool:
        sums = list(pool.map(lambda _: native.read_row_group_metadata(data, 0)["row_count"], range(8)))
    assert sums == [1_500_000] * 8


def test_a_busy_writer_refuses_a_second_thread(big):
    # The second thread is refused rather than let into a FileWriter that
    # another thread is changing.
    w = VinloWriter(codec="zstd", zstd_level=9, read_acceleration=True)
    errors = []
    inside = threading.Event()

    def add():
        inside.set()
        w.add_row_group(big)

    t = threading.Thread(target=add)
    t0 = time.perf_counter()
    t.start()
    inside.wait()
    while t.is_alive():
        try:
            w.row_group_count
        except RuntimeError as e:
            errors.append(str(e))
            break
    t.join()
    took = time.perf_counter() - t0
    assert errors == ["this VinloWriter is in use by another thread"] or took < 0.1, took
    assert w.row_group_count == 1
