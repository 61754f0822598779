"""The argument conventions every function of vinlo.vinlo_native follows: byte
buffers of every kind, unsigned ranges, keyword binding, and the conversion of
write keywords into options."""

import array
import mmap

import numpy as np
import pytest

import vinlo.vinlo_native as native
from vinlo.vinlo_native import VinloError
from vinlo_test_support import morsel_of, to_pydict, vector


@pytest.fixture(scope="module")
def small():
    return morsel_of({"a": vector([1, None, 3], "int64"), "s": vector(["x", "y", None], "varchar")})


@pytest.fixture(scope="module")
def file(small):
    return native.write_morsel(small)


# ---------------------------------------------------------------- byte buffers

def buffer_kinds(data):
    arr = np.frombuffer(data, dtype=np.uint8)
    return {
        "bytes": data,
        "bytearray": bytearray(data),
        "memoryview of bytes": memoryview(data),
        "memoryview of bytearray": memoryview(bytearray(data)),
        "array B": array.array("B", data),
        "numpy uint8": arr.copy(),
        "numpy read-only": arr,  # frombuffer of bytes is read-only
        "memoryview cast c": memoryview(data).cast("c"),
        "numpy bool": arr.view(np.bool_),
    }


@pytest.mark.parametrize("kind", list(buffer_kinds(b"")))
def test_every_byte_buffer_kind_reads(file, kind):
    buf = buffer_kinds(file)[kind]
    assert native.probe_version(buf) == 3
    assert native.read_metadata(buf)["row_count"] == 3
    assert native.read_row_group_metadata(buf, 0)["row_count"] == 3
    assert to_pydict(native.read_morsel(buf, 0))["a"] == [1, None, 3]
    assert native.footer_extent(buf, len(file)) == native.footer_extent(file, len(file))


def test_mmap_buffer_reads(file, tmp_path):
    path = tmp_path / "f.vinlo"
    path.write_bytes(file)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert native.read_metadata(m)["row_count"] == 3


@pytest.mark.parametrize("make, error, text", [
    (lambda d: np.frombuffer(d, dtype=np.uint8).reshape(-1, 1), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (lambda d: memoryview(d)[::2], ValueError, "Buffer not C contiguous."),
    (lambda d: array.array("b", d), ValueError,
     "Buffer dtype mismatch, expected 'unsigned char' but got 'signed char'"),
    (lambda d: np.frombuffer(d[: len(d) // 8 * 8], dtype=np.float64), ValueError,
     "Item size of buffer (8 bytes) does not match size of 'unsigned char' (1 byte)"),
    (lambda d: 12, TypeError, None),
    (lambda d: "text", TypeError, None),
])
def test_unsuitable_buffers(file, make, error, text):
    buf = make(file)
    for call in (lambda: native.read_metadata(buf), lambda: native.probe_version(buf),
                 lambda: native.read_morsel(buf, 0), lambda: native.migrate(buf)):
        with pytest.raises(error) as info:
            call()
        if text is not None:
            assert str(info.value) == text


@pytest.mark.parametrize("call, name", [
    (lambda: native.probe_version(None), "head"),
    (lambda: native.footer_extent(None, 100), "tail"),
    (lambda: native.read_metadata(None), "file"),
    (lambda: native.read_row_group_metadata(None, 0), "file"),
    (lambda: native.read_morsel(None, 0), "file"),
    (lambda: native.migrate(None), "file"),
])
def test_none_buffer(call, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' must not be None$"):
        call()


@pytest.mark.parametrize("call", [
    lambda b: native.probe_version(b),
    lambda b: native.footer_extent(b, 100),
    lambda b: native.read_metadata(b),
    lambda b: native.read_row_group_metadata(b, 0),
    lambda b: native.read_morsel(b, 0),
])
@pytest.mark.parametrize("empty", [b"", bytearray(), memoryview(b"")])
def test_empty_buffer_is_refused_before_the_library(call, empty):
    with pytest.raises(VinloError) as info:
        call(empty)
    assert info.value.code == "Truncated"
    assert str(info.value) == "Truncated: empty buffer"


def test_exported_buffer_cannot_be_resized_by_the_library_call(file):
    # A bytearray stays exported for the whole call; afterwards it is free.
    data = bytearray(file)
    native.read_morsel(data, 0)
    data.extend(b"x")  # would raise BufferError if the export had leaked


# ---------------------------------------------------------------- integers

class IntLike:
    def __init__(self, v):
        self.v = v

    def __int__(self):
        return self.v


@pytest.mark.parametrize("value, error, text", [
    (-1, OverflowError, "can't convert negative value to uint32_t"),
    (2**32, OverflowError, "value too large to convert to uint32_t"),
    (2**70, OverflowError, "value too large to convert to uint32_t"),
    (-(2**70), OverflowError, "can't convert negative value to uint32_t"),
    (IntLike(-1), OverflowError, "can't convert negative value to uint32_t"),
    ("0", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
])
def test_row_group_range(file, value, error, text):
    for fn in (native.read_row_group_metadata, native.read_morsel):
        with pytest.raises(error) as info:
            fn(file, value)
        assert str(info.value) == text


def test_row_group_accepts_int_conversions(file):
    for value in (0, False, IntLike(0), np.uint64(0), 0.0):
        assert native.read_row_group_metadata(file, value)["row_count"] == 3
    with pytest.raises(VinloError):
        native.read_morsel(file, 2**32 - 1)  # in range, but past the last row group


@pytest.mark.parametrize("value, error, text", [
    (-1, OverflowError, "can't convert negative value to uint64_t"),
    (2**64, OverflowError, None),
    ("1", TypeError, "an integer is required"),
])
def test_file_bytes_range(file, value, error, text):
    with pytest.raises(error) as info:
        native.footer_extent(file[-24:], value)
    if text:
        assert str(info.value) == text


def test_footer_extent_accepts_the_largest_size(file):
    offset, nbytes = native.footer_extent(file[-24:], len(file))
    assert native.footer_extent(file[-24:], 2**64 - 1) == (2**64 - 1 - 24 - nbytes, nbytes)


# ---------------------------------------------------------------- binding

# The interpreter words these messages; each names what went wrong.
@pytest.mark.parametrize("call, text", [
    (lambda f, m: native.probe_version(), "'head'"),
    (lambda f, m: native.probe_version(f, f), "(2 given)"),
    (lambda f, m: native.probe_version(f, other=1), "probe_version()"),
    (lambda f, m: native.read_morsel(f), "'row_group'"),
    (lambda f, m: native.read_morsel(f, 0, None, None), "(4 given)"),
    (lambda f, m: native.read_morsel(f, 0, file=f), "'file'"),
    (lambda f, m: native.footer_extent(f), "'file_bytes'"),
    (lambda f, m: native.write_morsel(m, False), "(2 given)"),
    (lambda f, m: native.write_morsel(), "'morsel'"),
    (lambda f, m: native.write_morsel(m, level=3), "'level'"),
    (lambda f, m: native.migrate(f, True), "(2 given)"),
    (lambda f, m: native.migrate(f, bloom_columns=None), "'bloom_columns'"),
    (lambda f, m: native.VinloWriter(True), "positional"),
    (lambda f, m: native.VinloWriter(block_rows=1), "'block_rows'"),
    (lambda f, m: native.VinloWriter().write_to(), "'path'"),
])
def test_keyword_binding_errors(file, small, call, text):
    with pytest.raises(TypeError) as info:
        call(file, small)
    assert text in str(info.value)


def test_keyword_forms_bind(file, small):
    assert native.probe_version(head=file) == 3
    assert native.footer_extent(tail=file[-24:], file_bytes=len(file))[1] > 0
    assert native.read_row_group_metadata(file=file, row_group=0)["row_count"] == 3
    assert list(to_pydict(native.read_morsel(file=file, row_group=0, columns=["s"]))) == ["s"]
    assert native.write_morsel(morsel=small)[:4] == file[:4]


# ---------------------------------------------------------------- write options

class Exploding:
    def __eq__(self, other):
        raise ZeroDivisionError("compare")

    def __bool__(self):
        raise ZeroDivisionError("truth")


class NotBytes:
    def encode(self, encoding):
        return 42


DASH = "\u2014"


@pytest.mark.parametrize("kwargs, error, text", [
    ({"codec": "ZSTD"}, ValueError, f"unknown section codec 'ZSTD' {DASH} expected 'none', 'zstd' or 'lz4'"),
    ({"codec": None}, ValueError, f"unknown section codec None {DASH} expected 'none', 'zstd' or 'lz4'"),
    ({"codec": Exploding()}, ZeroDivisionError, "compare"),
    ({"read_acceleration": Exploding()}, ZeroDivisionError, "truth"),
    ({"zstd_level": 2**31}, OverflowError, "value too large to convert to int"),
    ({"zstd_level": -(2**31) - 1}, OverflowError, "value too large to convert to int"),
    ({"zstd_level": "3"}, TypeError, "an integer is required"),
    ({"bloom_false_positive_rate": "0.1"}, TypeError, None),
    ({"created_at_unix_us": -1}, OverflowError, "can't convert negative value to uint64_t"),
    ({"created_at_unix_us": 2**64}, OverflowError, None),
    ({"writer_tag": b"tag"}, AttributeError, None),
    ({"writer_tag": NotBytes()}, TypeError, "expected bytes, int found"),
    ({"bloom_columns": 5}, TypeError, None),
    ({"bloom_columns": [b"a"]}, AttributeError, None),
    ({"field_ids": [-1]}, OverflowError, "can't convert negative value to uint32_t"),
    ({"field_ids": [2**32]}, OverflowError, "value too large to convert to uint32_t"),
    ({"field_ids": 7}, TypeError, None),
])
def test_write_option_conversion_errors(small, kwargs, error, text):
    for call in (lambda: native.write_morsel(small, **kwargs), lambda: native.VinloWriter(**kwargs)):
        with pytest.raises(error) as info:
            call()
        if text is not None:
            assert str(info.value) == text


@pytest.mark.parametrize("kwargs, error, text", [
    ({"block_row_groups": -1}, OverflowError, "can't convert negative value to uint32_t"),
    ({"block_row_groups": 2**32}, OverflowError, "value too large to convert to uint32_t"),
    ({"scratch_path": b"/tmp/x"}, AttributeError, None),
    ({"path": b"/tmp/x", "scratch_path": "/tmp/y"}, AttributeError, None),
])
def test_writer_only_option_errors(kwargs, error, text):
    with pytest.raises(error) as info:
        native.VinloWriter(**kwargs)
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("kwargs, message", [
    ({"codec": "zstd"}, "codec is zstd but zstd_level is 0"),
    ({"zstd_level": 3}, "zstd_level is 3 but the selected codec is not zstd"),
    ({"codec": "zstd", "zstd_level": 23}, "zstd_level"),
])
def test_library_option_checks(small, kwargs, message):
    with pytest.raises(VinloError) as info:
        native.write_morsel(small, **kwargs)
    assert info.value.code == "Malformed"
    assert message in str(info.value)


def test_codec_is_compared_by_equality(small):
    class Lz4:
        def __eq__(self, other):
            return other == "lz4"

    plain = native.write_morsel(small, codec=np.str_("none"))
    assert plain == native.write_morsel(small)
    native.write_morsel(small, codec=Lz4())  # an object equal to "lz4" is accepted


def test_field_ids_and_bloom_columns_take_any_iterable(small):
    data = native.write_morsel(small, field_ids=iter([7, 8]), read_acceleration=True,
                               bloom_columns=(c for c in ["s"]))
    assert [c["field_id"] for c in native.read_metadata(data)["columns"]] == [7, 8]
    rg = native.read_row_group_metadata(data, 0)
    assert [c["has_bloom"] for c in rg["columns"]] == [False, True]  # string columns carry them
    # An empty list leaves the field ids unset; a wrong count is the library's error.
    assert native.write_morsel(small, field_ids=[])
    with pytest.raises(VinloError, match="1 field_ids for 2 columns"):
        native.write_morsel(small, field_ids=[1])


def test_bare_str_bloom_columns_is_iterated_by_character():
    # "name" asks for Bloom filters on the columns n, a, m and e.
    m = morsel_of({c: vector(["1", "2", "3"], "varchar") for c in "namex"})
    data = native.write_morsel(m, read_acceleration=True, bloom_columns="name")
    rg = native.read_row_group_metadata(data, 0)
    assert {c["name"]: c["has_bloom"] for c in rg["columns"]} == {
        "n": True, "a": True, "m": True, "e": True, "x": False}


def test_morsel_argument_type(small):
    for bad in (None, {"a": [1]}, 5):
        with pytest.raises(TypeError, match="^Argument 'morsel' has incorrect type"):
            native.write_morsel(bad)
        with pytest.raises(TypeError, match="^Argument 'morsel' has incorrect type"):
            native.VinloWriter().add_row_group(bad)
