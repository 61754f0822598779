"""Running out of memory: under an address-space limit every call that builds
a result raises MemoryError, or VinloError OutOfMemory, and never ends the
process, on the main thread and on a new one, whichever limit it meets.

A thread's first C++ exception is the one that matters: the interpreter loads
libstdc++ after start-up, and unless its thread-local block is held in static
TLS, glibc allocates it for the thread at that first throw, which is when
memory has run out, and ends the process when it cannot. So each limit runs in
a process forked from one that has never thrown, on its main thread or on a
thread started under the limit (which then cannot map an arena of its own).

The loader places that block in static TLS only while no thread has it yet:
after another module used one of libstdc++'s thread-locals (a C++ library that
ran std::call_once, as pyarrow does when it is imported), each call into tolvek
or vinlo makes the thread's block first. The sweeps run again with such a
module loaded first (SWEEPS), on new threads: the main thread got its block
from that module."""

import importlib.util
import os
import shutil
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

# A C++ library of another project, loaded before tolvek: the first use of
# libstdc++'s thread-locals in the process is its std::call_once.
CALL_ONCE_SOURCE = r"""
#include <mutex>

extern "C" int run_call_once() {
  static std::once_flag flag;
  static int runs = 0;
  std::call_once(flag, [] { ++runs; });
  return runs;
}
"""

# What the child loads before tolvek and vinlo, the rows of its batch, the
# limits (KiB above the process's size), threads and calls it sweeps. pyarrow
# leaves malloc arenas that a new thread can grow into without mapping more,
# so there the calls need more rows than that room to run out of memory.
SWEEPS = {
    "nothing": (1 << 16, LIMITS_KIB, THREADS, CALLS),
    "call_once": (1 << 16, LIMITS_KIB, ["new"], CALLS),
    "pyarrow": (1 << 21, range(0, 160 << 10, 8 << 10), ["new"], ["to_pydict", "to_pylist"]),
}

CHILD = r"""
import os, resource, sys, threading, traceback
folder, first, rows = sys.argv[1], sys.argv[3], int(sys.argv[4])
if first == "pyarrow":
    import pyarrow
elif first != "nothing":
    import ctypes
    assert ctypes.CDLL(first).run_call_once() == 1
import numpy as np
import tolvek.memory
from tolvek.morsels.morsel import Morsel
from tolvek.vectors.vector import Vector
from vinlo.vinlo_native import VinloError, VinloWriter, read_morsel, write_morsel

print("static", tolvek.memory.CXX_THREAD_STATE_STATIC, flush=True)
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
for name in sys.argv[6].split(","):
    for thread in sys.argv[5].split(","):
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
def call_once_library(tmp_path_factory):
    # Compiled here rather than by the project's build: it stands for a module
    # of another project, and belongs in no wheel. It takes about a second.
    compiler = shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler (c++) to build the library loaded first")
    folder = tmp_path_factory.mktemp("call_once")
    source = folder / "call_once.cc"
    source.write_text(CALL_ONCE_SOURCE)
    library = folder / "libcall_once.so"
    subprocess.run([compiler, "-std=c++20", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return str(library)


@pytest.fixture(scope="module")
def sweep(request, tmp_path_factory):
    """sweep(first) runs that sweep once for the module: the static
    placement the child reported, and its outcomes by (call, thread)."""
    done = {}

    def run(first):
        if first not in done:
            loaded = first
            if first == "call_once":
                loaded = request.getfixturevalue("call_once_library")
            elif first == "pyarrow" and importlib.util.find_spec("pyarrow") is None:
                pytest.skip("pyarrow is not installed")
            rows, limits, threads, calls = SWEEPS[first]
            # One process makes the inputs and forks a child for each limit. No
            # BLAS threads: a fork copies only the thread that forks.
            child = subprocess.run(
                [sys.executable, "-P", "-c", CHILD, str(tmp_path_factory.mktemp("limits")),
                 ",".join(map(str, limits)), loaded, str(rows), ",".join(threads), ",".join(calls)],
                capture_output=True, text=True, timeout=300, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
            assert child.returncode == 0, child.stderr
            lines = child.stdout.splitlines()
            found = {}
            for line in lines[1:]:
                name, thread, codes = line.split()
                found[name, thread] = {int(k): int(c) for k, c in (pair.split(":") for pair in codes.split(","))}
            done[first] = lines[0] == "static True", found, child.stderr
        return done[first]

    return run


CASES = [pytest.param(first, call, thread, id=f"{first}-{call}-{thread}")
         for first, (_, _, threads, calls) in SWEEPS.items() for call in calls for thread in threads]


@pytest.mark.parametrize("first, call, thread", CASES)
def test_a_call_out_of_memory_raises_and_the_process_goes_on(sweep, first, call, thread):
    static, found, stderr = sweep(first)
    # Only a process that loads nothing of the kind first keeps the block
    # static; the others sweep the calls that make it themselves.
    assert static == (first == "nothing")
    codes = found[call, thread]
    ended = {kib: code for kib, code in codes.items() if code not in OUTCOMES}
    assert not ended, f"ended (exit code, or minus the signal) at these limits in KiB: {ended}\n{stderr}"
    # The sweep reaches the limits at which the call runs out of memory.
    assert {1, 2} & set(codes.values()), codes


def test_tolvek_alone_keeps_the_thread_state_static():
    # A program that imports tolvek and never vinlo: tolvek loads the library
    # that makes the block static itself.
    code = (
        "import sys\n"
        "import tolvek.memory\n"
        "from tolvek.vectors.vector import Vector\n"
        "assert Vector([1, 2]).to_pylist() == [1, 2]\n"
        "assert not any(name.startswith('vinlo') for name in sys.modules)\n"
        "print(tolvek.memory.CXX_THREAD_STATE_STATIC)\n"
        "print(any(line.rstrip().endswith('/libtolvek_cxx_tls.so') for line in open('/proc/self/maps')))\n"
    )
    run = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["True", "True"]
