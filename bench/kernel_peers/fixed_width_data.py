"""The fixed-width benchmark columns, made exactly as
bench/kernels/fixed_width_data.h makes them."""
import numpy as np

from peer_data import splitmix64


def words(seed, rows):
    i = np.arange(rows, dtype=np.uint64) + (np.uint64(seed) << np.uint64(32))
    return splitmix64(i)


def column(dtype, seed, rows):
    z = words(seed, rows)
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        unit = (z >> np.uint64(11)).astype(np.float64) * (1.0 / 9007199254740992.0)
        return (unit * 200.0 - 100.0).astype(dtype)
    return z.astype(dtype)  # cut to the width, as the C++ cast does
