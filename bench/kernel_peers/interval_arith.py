"""numpy doing the interval row's arithmetic on the same data
(fixed_width_data.interval, seed 1 left, seed 2 right): the (months, micros)
lanes added, subtracted and negated one by one, wrapping in 64 bits as the
kernels do. pyarrow has no interval of this layout."""
import numpy as np

from fixed_width_data import interval


def _two(fn):
    def make(rows):
        a, b = interval(1, rows), interval(2, rows)
        return lambda: fn(a, b)
    return make


def _neg(rows):
    a = interval(1, rows)
    return lambda: np.negative(a)


PEERS = {
    "interval_add": {"numpy": _two(np.add)},
    "interval_sub": {"numpy": _two(np.subtract)},
    "interval_neg": {"numpy": _neg},
}
