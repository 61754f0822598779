"""Memory of the host runtime that every tolvek and vinlo module shares.

The vector allocator charges each block of 64 KiB or more when it is allocated
and uncharges it when it is freed, whichever module frees it, so
stats()["outstanding_bytes"] returns to its earlier value once every batch made
in between is gone. It keeps some released blocks for reuse; kept_bytes() tells
how many bytes they hold, and release_unused() gives them back to the system.

CXX_THREAD_STATE_STATIC is True when the C++ runtime's per-thread state (the
exception globals) sits in the static TLS that each thread gets when it starts.
It is False when another module used the C++ runtime's thread-locals before
tolvek or vinlo was imported (a C++ exception, std::call_once: pyarrow does);
each thread then gets that state from malloc, on its first call into tolvek
or vinlo.
"""

from tolvek._native import CXX_THREAD_STATE_STATIC
from tolvek._native import kept_bytes as _kept_bytes
from tolvek._native import memory_stats as _memory_stats
from tolvek._native import release_unused as _release_unused

__all__ = ["CXX_THREAD_STATE_STATIC", "kept_bytes", "release_unused", "stats"]


def stats():
    """The counters as a dict: charged_bytes, uncharged_bytes, charge_calls,
    uncharge_calls, outstanding_bytes (charged - uncharged) and
    outstanding_blocks (charges - uncharges)."""
    return _memory_stats()


def release_unused():
    """Gives every released block that the allocator keeps for reuse back to
    the system now, rather than when it has stayed idle long enough, so that
    the address space it held is free for other allocations (a bytearray, a
    numpy array) of this process. Blocks still held by live vectors stay."""
    _release_unused()


def kept_bytes():
    """The bytes of the released blocks that the vector allocator keeps for
    reuse, in the whole process: one keep serves every module and thread.
    release_unused() gives them back."""
    return _kept_bytes()
