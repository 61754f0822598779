"""Running out of memory: under an address-space limit every call that builds
a result raises MemoryError, or VinloError OutOfMemory, and never ends the
process, on the main thread and on a new one, whichever limit it meets.

A thread's first C++ exception is the one that matters: the interpreter loads
libstdc++ after start-up, and unless its thread-local block is held in static
TLS, glibc allocates it for the thread at that first throw, which is when
memory has run out, and ends the process when it cannot. So each limit runs in
a process forked from one that has never thrown, on its main thread or on a
thread started under the limit (which then cannot map an arena of its own)."""

import os
import subprocess
import sys

import pytest

CALLS = ["to_pydict", "to_pylist", "read", "read_file", "vector_list", "vector_numpy", "write",
         "write_path"]
THREADS = ["main", "new"]
# The limits above the process's size, in KiB: from none to past what the
# largest call needs.
LIMITS_KIB = range(0, 3 << 10, 64)
OUTCOMES = {0: "ok", 1: "MemoryError", 2: "OutOfMemory", 3: "no thread"}

CHILD = r"""
import os, resource, sys, threading, traceback
import numpy as np
from tolvek.morsels.morsel import Morsel
from tolvek.vectors.vector import Vector
from vinlo.vinlo_native import VinloError, VinloWriter, read_morsel, write_morsel

folder = sys.argv[1]
rows = 1 << 16
batch = Morsel({"v": Vector(np.arange(rows))})
data = write_morsel(batch)
path = os.path.join(folder, "input.vinlo")
with open(path, "wb") as f:
    f.write(data)
values = list(range(rows))
array = np.arange(rows)

def write_path():
    out = os.path.join(folder, f"{os.getpid()}.vinlo")
    writer = VinloWriter(path=out, scratch_path=out + ".scratch")
    writer.add_row_group(batch)
    writer.finish()

def read_file():
    with open(path, "rb") as f:
        read_morsel(f.read(), 0)

CALLS = {
    "to_pydict": batch.to_pydict,
    "to_pylist": batch["v"].to_pylist,
    "read": lambda: read_morsel(data, 0),
    "read_file": read_file,
    "vector_list": lambda: Vector(values),
    "vector_numpy": lambda: Vector(array),
    "write": lambda: write_morsel(batch),
    "write_path": write_path,
}

def outcome(call):
    try:
        call()
        return 0
    except MemoryError:
        return 1
    except VinloError as e:
        if e.code == "OutOfMemory":
            return 2
        raise

def limited(call, thread, kib):
    size = next(int(line.split()[1]) << 10 for line in open("/proc/self/status") if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + (kib << 10), resource.RLIM_INFINITY))
    if thread == "main":
        return outcome(call)
    got = []
    worker = threading.Thread(target=lambda: got.append(outcome(call)))
    try:
        worker.start()
    except RuntimeError:  # no room for its stack
        return 3
    worker.join()
    return got[0] if got else 4

threading.stack_size(256 << 10)
limits = [int(k) for k in sys.argv[2].split(",")]
for name in CALLS:
    for thread in ("main", "new"):
        ended, running = {}, {}
        for kib in limits + [None] * 4:
            if len(running) == 4 or kib is None and running:
                pid, status = os.wait()
                ended[running.pop(pid)] = os.waitstatus_to_exitcode(status)
            if kib is not None:
                pid = os.fork()
                if pid == 0:
                    try:
                        code = limited(CALLS[name], thread, kib)
                    except BaseException:  # never back into this loop
                        traceback.print_exc()
                        code = 5
                    os._exit(code)
                running[pid] = kib
        print(name, thread, ",".join(f"{kib}:{code}" for kib, code in sorted(ended.items())), flush=True)
"""


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    # One process makes the inputs and forks a child for each limit. No BLAS
    # threads: a fork copies only the thread that forks.
    run = subprocess.run(
        [sys.executable, "-P", "-c", CHILD, str(tmp_path_factory.mktemp("limits")),
         ",".join(map(str, LIMITS_KIB))],
        capture_output=True, text=True, timeout=300, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert run.returncode == 0, run.stderr
    found = {}
    for line in run.stdout.splitlines():
        name, thread, codes = line.split()
        found[name, thread] = {int(k): int(c) for k, c in (pair.split(":") for pair in codes.split(","))}
    return found, run.stderr


@pytest.mark.parametrize("thread", THREADS)
@pytest.mark.parametrize("call", CALLS)
def test_a_call_out_of_memory_raises_and_the_process_goes_on(outcomes, call, thread):
    found, stderr = outcomes
    codes = found[call, thread]
    ended = {kib: code for kib, code in codes.items() if code not in OUTCOMES}
    assert not ended, f"ended (exit code, or minus the signal) at these limits in KiB: {ended}\n{stderr}"
    # The sweep reaches the limits at which the call runs out of memory.
    assert {1, 2} & set(codes.values()), codes
