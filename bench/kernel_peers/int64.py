"""numpy and pyarrow.compute doing the int64 family's kernel cases on the
same data (peer_data.bench_i64, seed 1 for the left column, 2 for the right)."""
import numpy as np

from peer_data import bench_i64

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:  # numpy-only tables still print
    pa = pc = None


def _np(fn):
    def make(rows):
        a = bench_i64(1, rows)
        return lambda: fn(a)
    return make


def _pa(fn):
    def make(rows):
        a = pa.array(bench_i64(1, rows))
        return lambda: fn(a)
    return make


PEERS = {
    "i64_sum": {"numpy": _np(np.sum), "pyarrow": _pa(lambda a: pc.sum(a))},
    "i64_min": {"numpy": _np(np.min), "pyarrow": _pa(lambda a: pc.min(a))},
    "i64_max": {"numpy": _np(np.max), "pyarrow": _pa(lambda a: pc.max(a))},
}
