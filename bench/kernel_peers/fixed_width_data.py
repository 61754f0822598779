"""The fixed-width benchmark columns, made exactly as
bench/kernels/fixed_width_data.h makes them."""
import numpy as np

from peer_data import cached, words

# The microseconds of a month of 30 days.
MONTH_MICROS = 2592000000000


@cached
def column(dtype, seed, rows):
    z = words(seed, rows)
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        unit = (z >> np.uint64(11)).astype(np.float64) * (1.0 / 9007199254740992.0)
        return (unit * 200.0 - 100.0).astype(dtype)
    return z.astype(dtype)  # cut to the width, as the C++ cast does


@cached
def pairs(seed, rows):
    """The 16-byte values of a UUID column: an (n, 2) array of the words of
    (seed, i) and (seed + 100, i), in memory order."""
    return np.stack([words(seed, rows), words(seed + 100, rows)], axis=1)


@cached
def interval(seed, rows):
    """An interval column as (months, micros) int64 lanes in an (n, 2) array."""
    w = pairs(seed, rows).view(np.int64)
    return np.stack([w[:, 0] >> 54, w[:, 1] >> 20], axis=1)


def normalised(iv):
    """The interval's normalised value, months * MONTH_MICROS + micros,
    wrapping as the kernels' 64-bit arithmetic does."""
    return iv[:, 0] * np.int64(MONTH_MICROS) + iv[:, 1]


@cached
def bools(seed, rows):
    """A BOOL column: bit i of the bitmap whose 64-bit words are word(seed, k),
    as numpy bools (one byte per row) and as the bitmap itself."""
    bitmap = words(seed, (rows + 63) // 64 + 1).view(np.uint8)
    return np.unpackbits(bitmap, bitorder="little")[:rows].astype(bool), bitmap
