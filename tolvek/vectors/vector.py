"""The Vector type: one column of rows.

Build one from Python values (None is a null row) or a numpy array, with the
type inferred or named ("int32", "varchar", "array<float64>", ... or a type
code); other shapes come from Vector.constant, Vector.dictionary, Vector.array
and Vector.nulls. Read it back with to_pylist() or to_numpy(). TYPE_CODES maps
every type name to its code.

Row values by type: ints for the integer types, float, bool, str (VARCHAR and
the text aliases, UTF-8), bytes (VARBINARY, FIXED_DIM), (months, microseconds)
tuples for INTERVAL (a datetime.timedelta is accepted too), uuid.UUID for UUID,
decimal.Decimal for DECIMAL128 at the scale of its logical type, lists for
ARRAY, and None for NULL_TYPE.
"""

from tolvek._native import TYPE_CODES, Vector

__all__ = ["TYPE_CODES", "Vector"]
