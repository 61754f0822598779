from collections.abc import Iterable
from typing import Any, Generic, Literal, NoReturn, SupportsInt, TypedDict, TypeVar, overload

from _typeshed import ReadableBuffer
from typing_extensions import disjoint_base

from tolvek.morsels.morsel import Morsel

# The section compressor of a write.
_Codec = Literal["none", "zstd", "lz4"]

class VinloError(Exception):
    # The failure's code name ("Malformed", "Truncated", ...), as given.
    code: Any
    def __init__(self, code: object, message: object) -> None: ...

# Status code number -> code name.
_CODE_NAMES: dict[int, str]

# The dicts of the read functions. Every key is always present.

class _Logical(TypedDict):
    kind: int
    unit: int
    offset_minutes: int
    precision: int
    scale: int
    dimension: int

class _Schema(TypedDict):
    name: str
    field_id: int
    type: int
    logical: _Logical | None
    children: list[_Schema]

class _Statistics(TypedDict):
    flags: int
    min_ordinal: int
    max_ordinal: int
    null_count: int
    sum: int
    ndv: int | None
    ndv_exact: bool | None

class _RowGroup(TypedDict):
    row_count: int
    first_row: int
    # One entry per column node in depth-first order; None without statistics.
    column_statistics: list[_Statistics | None]

class _Sketch(TypedDict):
    hash_family: int
    k: int
    hashes: list[int]

class _FileMetadata(TypedDict):
    version: int
    row_count: int
    file_uuid: bytes
    created_at_unix_us: int
    writer_tag: str
    columns: list[_Schema]
    row_groups: list[_RowGroup]
    block_row_groups: int
    sketches: list[_Sketch | None]

class _ZoneMap(TypedDict):
    chunk_rows: int
    chunks: list[tuple[int, int]]

class _Column(TypedDict):
    name: str
    field_id: int
    type: int
    logical: _Logical | None
    length: int
    data_length: int
    vector_flags: int
    selection_kind: int
    value_order: int
    byte_offset: int
    byte_bytes: int
    statistics: _Statistics | None
    zone_map: _ZoneMap | None
    has_bloom: bool
    children: list[_Column]

class _RowGroupMetadata(TypedDict):
    row_count: int
    columns: list[_Column]

def probe_version(head: ReadableBuffer) -> int: ...
def footer_extent(tail: ReadableBuffer, file_bytes: SupportsInt) -> tuple[int, int]: ...
def read_metadata(file: ReadableBuffer) -> _FileMetadata: ...
def read_row_group_metadata(file: ReadableBuffer, row_group: SupportsInt) -> _RowGroupMetadata: ...
def read_morsel(file: ReadableBuffer, row_group: SupportsInt, columns: Iterable[str] | None = None) -> Morsel: ...
def write_morsel(
    morsel: Morsel,
    *,
    read_acceleration: bool = False,
    codec: _Codec = "none",
    zstd_level: SupportsInt = 0,
    bloom_columns: Iterable[str] | None = None,
    bloom_false_positive_rate: float = 0.05,
    field_ids: Iterable[SupportsInt] | None = None,
    created_at_unix_us: SupportsInt = 0,
    writer_tag: str = "",
) -> bytes: ...
def migrate(
    file: ReadableBuffer, *, read_acceleration: bool = True, codec: _Codec = "none", zstd_level: SupportsInt = 0
) -> bytes: ...

# What finish() returns: the file's bytes in buffer mode, its size in path
# mode. Type checkers infer it from the constructor's arguments; the class
# itself is not subscriptable at run time.
_Output = TypeVar("_Output", bytes, int)

@disjoint_base
class VinloWriter(Generic[_Output]):
    # Buffer mode: the file is built in memory.
    @overload
    def __new__(
        cls,
        *,
        read_acceleration: bool = False,
        codec: _Codec = "none",
        zstd_level: SupportsInt = 0,
        bloom_columns: Iterable[str] | None = None,
        bloom_false_positive_rate: float = 0.05,
        field_ids: Iterable[SupportsInt] | None = None,
        created_at_unix_us: SupportsInt = 0,
        writer_tag: str = "",
        block_row_groups: SupportsInt = 4,
        path: None = None,
        scratch_path: None = None,
    ) -> VinloWriter[bytes]: ...
    # Path mode: the file is streamed to `path`, staging in `scratch_path`.
    @overload
    def __new__(
        cls,
        *,
        read_acceleration: bool = False,
        codec: _Codec = "none",
        zstd_level: SupportsInt = 0,
        bloom_columns: Iterable[str] | None = None,
        bloom_false_positive_rate: float = 0.05,
        field_ids: Iterable[SupportsInt] | None = None,
        created_at_unix_us: SupportsInt = 0,
        writer_tag: str = "",
        block_row_groups: SupportsInt = 4,
        path: str,
        scratch_path: str,
    ) -> VinloWriter[int]: ...
    def add_row_group(self, morsel: Morsel) -> None: ...
    # Buffer mode: the file as bytes. Path mode: the size of the file at `path`.
    def finish(self) -> _Output: ...
    # Buffer mode only: a path-mode writer refuses it.
    def write_to(self: VinloWriter[bytes], path: str) -> int: ...
    @property
    def row_group_count(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object, /) -> NoReturn: ...
