"""Building batches for the vinlo module's tests through the tolvek packages."""

from tolvek.morsels.morsel import Morsel
from tolvek.vectors.vector import Vector


def vector(values, type_, logical=None):
    return Vector(values, type=type_, logical=logical)


def constant(value, length, type_):
    return Vector.constant(value, length, type=type_)


def dictionary(codes, values, type_):
    return Vector.dictionary(codes, values, type=type_)


def morsel_of(columns):
    return Morsel(columns)


def to_pydict(morsel):
    return morsel.to_pydict()
