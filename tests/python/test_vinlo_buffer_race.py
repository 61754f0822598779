"""A bytearray written by another thread while read_morsel reads it: the
module reads the buffer without the interpreter lock, so pure Python can
change it under the reader. The bytes that decide a width or an offset flip
between a value that passes the checks and one that would not; a read may then
fail or return garbage, but it never reads past the buffers and every batch it
returns can be used. Each run is a child process, so that a crash fails the
test instead of ending the session."""

import struct
import subprocess
import sys

import pytest

import vinlo.vinlo_native as native
from vinlo_test_support import morsel_of, vector

LANE0, LANE3 = 6, 9
PLAIN = 0

CHILD = r"""
import sys
import threading

import vinlo.vinlo_native as native

path, at, size, calm, wild, reads = sys.argv[1:]
at, size, calm, wild, reads = int(at), int(size), int(calm), int(wild), int(reads)
with open(path, "rb") as f:
    data = bytearray(f.read())
cell = memoryview(data)[at:at + size].cast("I" if size == 4 else "B")
stop = []

def flip():
    # Each value is held for a while that varies, so that a read and a read
    # again soon after may see different ones.
    holds = (0, 2, 20, 200)
    n = 0
    while not stop:
        cell[0] = wild if n % 2 == 0 else calm
        for _ in range(holds[n // 2 % 4]):
            pass
        n += 1

sys.setswitchinterval(1e-6)  # the reader takes the lock back at once
flipper = threading.Thread(target=flip)
flipper.start()
try:
    for _ in range(reads):
        try:
            batch = native.read_morsel(data, 0)
        except native.VinloError:
            continue
        batch.columns[0].to_pylist()  # every string's bytes, read through its slot
finally:
    stop.append(True)
    flipper.join()
"""


def sections(data):
    """The section entries of the first column's directory block, which a
    writer places right after the 16-byte head: kind -> (offset, encoding)."""
    _, _, chunks, count = struct.unpack_from("<4I", data, 16)
    first = 16 + 16 + 64 * chunks
    out = {}
    for i in range(count):
        kind, encoding, _, _, offset = struct.unpack_from("<HBBIQ", data, first + 48 * i)
        out[kind] = (offset, encoding)
    return out


def empty_strings():
    # Every lane is a bit-packing header of width 0, with nothing after it:
    # width 32 would unpack 4 bytes a row from 8 bytes of lane.
    data = native.write_morsel(morsel_of({"s": vector([b""] * (1 << 20), "varbinary")}))
    offset, _ = sections(data)[LANE0]
    return data, offset + 4, 1, 0, 32


def long_strings():
    # Twelve-byte strings whose last four bytes fill lane 3's 32 bits keep it
    # PLAIN, read in place; row 1 is a long string at arena offset 0, flipped
    # to an offset 2 GiB past the arena.
    rows = [b"\xff" * 12 if i % 2 == 0 else b"%019d" % i for i in range(1 << 14)]
    data = native.write_morsel(morsel_of({"s": vector(rows, "varbinary")}))
    offset, encoding = sections(data)[LANE3]
    assert encoding == PLAIN
    return data, offset + 4 * 1, 4, 0, 0x7FFFFFF0


@pytest.mark.parametrize("make", [empty_strings, long_strings], ids=["packed width", "plain offset"])
def test_a_buffer_written_during_reads_never_crashes_the_reader(tmp_path, make):
    data, at, size, calm, wild = make()
    cell = struct.unpack_from("<I" if size == 4 else "<B", data, at)[0]
    assert cell == calm
    path = tmp_path / "file.vinlo"
    path.write_bytes(data)
    proc = subprocess.run([sys.executable, "-P", "-c", CHILD, str(path), str(at), str(size),
                           str(calm), str(wild), "300"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"exit {proc.returncode}: {proc.stderr[-2000:]}"
