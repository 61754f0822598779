"""Memory accounting of the host runtime that every tolvek and vinlo module shares.

The vector allocator charges each block of 64 KiB or more when it is allocated
and uncharges it when it is freed, whichever module frees it, so
stats()["outstanding_bytes"] returns to its earlier value once every batch made
in between is gone.
"""

from tolvek._native import memory_stats as _memory_stats

__all__ = ["stats"]


def stats():
    """The counters as a dict: charged_bytes, uncharged_bytes, charge_calls,
    uncharge_calls, outstanding_bytes (charged - uncharged) and
    outstanding_blocks (charges - uncharges)."""
    return _memory_stats()
