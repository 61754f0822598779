from collections.abc import Iterator, Sequence
from typing import Any, ClassVar, final

__all__ = ["TYPE_CODES", "Vector"]

# Every type name and its physical type code.
TYPE_CODES: dict[str, int]

# A type name ("int32", "varchar", "array<float64>", ...) or a type code.
_Type = str | int
# Keys kind, unit, offset_minutes, precision, scale, dimension; absent or None
# means 0.
_Logical = dict[str, int | None]

@final
class Vector:
    # `values`: a sequence of row values (None is a null row) or a numpy array;
    # `mask`: true entries mark null rows.
    def __new__(
        cls,
        values: Sequence[Any] | Any,
        type: _Type | None = None,
        *,
        logical: _Logical | None = None,
        mask: Sequence[Any] | Any | None = None,
    ) -> Vector: ...
    @staticmethod
    def constant(value: Any, length: int, type: _Type | None = None, *, logical: _Logical | None = None) -> Vector: ...
    @staticmethod
    def dictionary(
        codes: Sequence[int | None] | Any,
        dictionary: Vector | Sequence[Any],
        type: _Type | None = None,
        *,
        logical: _Logical | None = None,
        mask: Sequence[Any] | Any | None = None,
    ) -> Vector: ...
    @staticmethod
    def array(
        offsets: Sequence[int] | Any,
        elements: Vector | Sequence[Any],
        *,
        mask: Sequence[Any] | Any | None = None,
        logical: _Logical | None = None,
    ) -> Vector: ...
    @staticmethod
    def nulls(length: int) -> Vector: ...
    def to_pylist(self) -> list[Any]: ...
    # A numpy array (a numpy.ma.MaskedArray when rows are null).
    def to_numpy(self, *, zero_copy_only: bool = False) -> Any: ...
    @property
    def type(self) -> str | int: ...
    @property
    def type_code(self) -> int: ...
    @property
    def data_length(self) -> int: ...
    @property
    def flags(self) -> int: ...
    @property
    def shape(self) -> str: ...
    @property
    def null_count(self) -> int: ...
    @property
    def logical(self) -> dict[str, int] | None: ...
    @property
    def child(self) -> Vector | None: ...
    @property
    def offsets(self) -> list[int] | None: ...
    @property
    def codes(self) -> list[int]: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> Any: ...
    def __iter__(self) -> Iterator[Any]: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
