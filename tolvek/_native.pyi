from tolvek.morsels.morsel import Morsel as Morsel, __pyx_capi__ as __pyx_capi__
from tolvek.vectors.vector import TYPE_CODES as TYPE_CODES, Vector as Vector

# Whether the C++ runtime's per-thread state is in static TLS.
CXX_THREAD_STATE_STATIC: bool

# charged_bytes, uncharged_bytes, charge_calls, uncharge_calls,
# outstanding_bytes, outstanding_blocks.
def memory_stats() -> dict[str, int]: ...
def release_unused() -> None: ...
def kept_bytes() -> int: ...
