/*
 * Builds columnar vectors from Python data: lists, tuples and other iterables, numpy arrays
 * (masked ones too), one repeated value, dictionary codes with a dictionary, or offsets with
 * elements. Python rows are first gathered into a Rows record with per-row null flags. When no
 * type is given, one is inferred. build_rows then encodes the rows into buffers held by a
 * VectorOwner, and array rows recurse through a flattened child list. A numpy array whose dtype
 * already matches a type's physical layout is copied byte for byte; any other array goes through
 * tolist and the row path. Each build ends by reserving a shared selection and then making its
 * view, so input errors are raised before any shared buffer grows.
 */
#include "tolvek/python/vector_build.h"

#include <datetime.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tolvek/core/sentinels.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/vector_constructors.h"
#include "tolvek/python/value_helpers.h"
#include "tolvek/python/vector_object.h"

namespace tolvek_py {

// Bytes of a validity or bool bitmap: one bit per row, rounded up to whole 64-bit words, with at
// least one word even for zero rows. For example, 65 rows need 2 words, which is 16 bytes, and 0
// rows still get 8 bytes.
uint64_t validity_bytes(uint64_t rows) {
  const uint64_t words = (rows + 63) / 64;
  return (words == 0 ? 1 : words) * 8;
}

// Allocates at least 8 bytes and zeroes everything past `bytes`, so a 3-byte copy yields 8 bytes
// whose last 5 are zero. The block is handed to a TolvekBuffer through tolvek_adopt, and an
// allocation failure throws std::bad_alloc.
TolvekBuffer alloc_copy(const void* src, uint64_t bytes) {
  const uint64_t n = bytes < 8 ? 8 : bytes;
  void* p = tolvek_malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  if (bytes > 0) std::memcpy(p, src, bytes);
  std::memset(static_cast<uint8_t*>(p) + bytes, 0, n - bytes);
  return tolvek_adopt(p);
}

// Same 8-byte minimum as alloc_copy, fully zeroed; builders rely on the zeroes for cleared bits,
// null rows and empty string slots.
TolvekBuffer alloc_zeroed(uint64_t bytes) {
  const uint64_t n = bytes < 8 ? 8 : bytes;
  void* p = tolvek_malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, n);
  return tolvek_adopt(p);
}

namespace {

// Message text for codes that type_name has no name for.
const char* name_of(uint32_t code) {
  const char* name = type_name(code);
  return name == nullptr ? "unknown" : name;
}

// ------------------------------------------------------------ row sources

// The rows of a build: their Python items and which rows are null.
struct Rows {
  // `items` points into this fast sequence's item array and is valid only while `holder` holds the
  // sequence.
  Ref holder;  // keeps `items` alive
  PyObject** items = nullptr;
  uint64_t n = 0;
  // One entry per row, the union of None items and the caller's mask.
  std::vector<uint8_t> null;  // 1 = null row
  // Lets validity_from skip the bitmap entirely when no row is null.
  bool any_null = false;
  bool is_null(uint64_t i) const { return null[i] != 0; }
};

// Raises ValueError when `n` is above kMaxRows, before any per-row buffer is sized from it.
void check_row_count(uint64_t n) {
  if (n > kMaxRows) {
    raisef(PyExc_ValueError, "%llu rows exceed the %llu rows a vector can hold",
           static_cast<unsigned long long>(n), static_cast<unsigned long long>(kMaxRows));
  }
}

// Null flags from a mask (true = null): a bool/uint8 buffer or any sequence.
std::vector<uint8_t> mask_flags(PyObject* mask, uint64_t n) {
  // An empty result means no mask; rows_of and the numpy path then take only None rows (or
  // masked-array entries) as null.
  std::vector<uint8_t> flags;
  if (mask == nullptr || mask == Py_None) return flags;
  // bytes is excluded from the buffer path, so a bytes mask is read below as a sequence of ints by
  // truthiness.
  if (PyObject_CheckBuffer(mask) && !PyBytes_Check(mask)) {
    Py_buffer view;
    // If the buffer cannot be exported this way, the error is cleared and the sequence path below
    // is used instead.
    if (PyObject_GetBuffer(mask, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
      // Only 1-byte buffers of bool, unsigned or signed byte format with at most one dimension are
      // read directly. Any other buffer, such as an int64 numpy mask, is released and falls
      // through to the sequence path.
      const bool bytewise = view.itemsize == 1 && view.ndim <= 1 && view.format != nullptr &&
                            (std::strcmp(view.format, "?") == 0 ||
                             std::strcmp(view.format, "B") == 0 ||
                             std::strcmp(view.format, "b") == 0);
      if (bytewise) {
        // `len` counts bytes, which equals the entry count because itemsize is 1.
        if (static_cast<uint64_t>(view.len) != n) {
          PyBuffer_Release(&view);
          raisef(PyExc_ValueError, "mask has %zd entries for %llu rows", view.len,
                 static_cast<unsigned long long>(n));
        }
        flags.resize(n);
        const auto* b = static_cast<const uint8_t*>(view.buf);
        // Any nonzero byte marks the row null and is stored as flag 1.
        for (uint64_t i = 0; i < n; ++i) flags[i] = b[i] != 0;
        PyBuffer_Release(&view);
        return flags;
      }
      PyBuffer_Release(&view);
    } else {
      PyErr_Clear();
    }
  }
  // Sequence path: each entry's truthiness decides, and an error raised by an entry's __bool__
  // propagates through check_status.
  Ref seq = check(PySequence_Fast(mask, "mask must be a sequence of bools"));
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(seq.get());
  if (static_cast<uint64_t>(size) != n) {
    raisef(PyExc_ValueError, "mask has %zd entries for %llu rows", size,
           static_cast<unsigned long long>(n));
  }
  flags.resize(n);
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  for (uint64_t i = 0; i < n; ++i) {
    const int t = PyObject_IsTrue(items[i]);
    check_status(t);
    flags[i] = static_cast<uint8_t>(t);
  }
  return flags;
}

// These types are iterable but refused, so "abc" is never taken as three rows and a dict is never
// taken as its keys.
void refuse_text_as_rows(PyObject* values) {
  if (PyUnicode_Check(values) || PyBytes_Check(values) || PyByteArray_Check(values) ||
      PyDict_Check(values)) {
    raisef(PyExc_TypeError, "values must be a sequence of row values, not %.200s",
           Py_TYPE(values)->tp_name);
  }
}

// `extra_null` empty means only None items are null; otherwise its length must equal the row
// count. For example, items [1, None, 3] with mask [1, 0, 0] give null = [1, 1, 0] and any_null
// true.
Rows rows_of(PyObject* values, const std::vector<uint8_t>& extra_null) {
  refuse_text_as_rows(values);
  Rows rows;
  rows.holder = check(PySequence_Fast(values, "values must be a sequence of row values"));
  rows.n = static_cast<uint64_t>(PySequence_Fast_GET_SIZE(rows.holder.get()));
  check_row_count(rows.n);
  rows.items = PySequence_Fast_ITEMS(rows.holder.get());
  if (!extra_null.empty() && extra_null.size() != rows.n) {
    raisef(PyExc_ValueError, "mask has %zu entries for %llu rows", extra_null.size(),
           static_cast<unsigned long long>(rows.n));
  }
  rows.null.resize(rows.n);
  for (uint64_t i = 0; i < rows.n; ++i) {
    const bool null = rows.items[i] == Py_None || (!extra_null.empty() && extra_null[i]);
    rows.null[i] = null;
    rows.any_null |= null;
  }
  return rows;
}

// ------------------------------------------------------------ inference

enum class Kind { Bool, Int, Float, Str, Bytes, Uuid, Interval, List, Other };

// Compares type names, so numpy need not be imported; either spelling of numpy's bool type name
// matches.
bool is_numpy_bool(PyObject* item) {
  const char* name = Py_TYPE(item)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// The order of checks matters. bool comes before int because bool is a subclass of int, and float
// comes before the __index__ check. ndarrays count as lists. Decimals are rejected before the
// final rule, which calls any object with __float__ a Float.
Kind kind_of(PyObject* item) {
  if (PyBool_Check(item) || is_numpy_bool(item)) return Kind::Bool;
  if (PyFloat_Check(item)) return Kind::Float;
  if (PyLong_Check(item) || PyIndex_Check(item)) return Kind::Int;
  if (PyUnicode_Check(item)) return Kind::Str;
  if (PyBytes_Check(item) || PyByteArray_Check(item) || PyMemoryView_Check(item)) return Kind::Bytes;
  if (PyList_Check(item) || PyTuple_Check(item) || is_ndarray(item)) return Kind::List;
  const ValueHelpers& h = value_helpers();
  int r = PyObject_IsInstance(item, h.uuid_type);
  check_status(r);
  if (r == 1) return Kind::Uuid;
  r = PyObject_IsInstance(item, h.timedelta_type);
  check_status(r);
  if (r == 1) return Kind::Interval;
  // A decimal's scale is a choice of the caller's, so it is never inferred.
  r = PyObject_IsInstance(item, h.decimal_type);
  check_status(r);
  if (r == 1) return Kind::Other;
  if (Py_TYPE(item)->tp_as_number != nullptr && Py_TYPE(item)->tp_as_number->nb_float != nullptr) {
    return Kind::Float;
  }
  return Kind::Other;
}

// Null rows are skipped, and the first non-null row fixes the kind. bool, int and float widen to
// the highest rank seen, so [True, 2, 3.5] gives FLOAT64. Any other mix raises TypeError naming
// the first row's type and the offending type. Empty or all-null rows give NULL_TYPE.
TypeSpec infer_spec(const Rows& rows) {
  bool have = false;
  Kind kind = Kind::Other;
  PyObject* first = nullptr;
  for (uint64_t i = 0; i < rows.n; ++i) {
    if (rows.is_null(i)) continue;
    PyObject* item = rows.items[i];
    Kind k = kind_of(item);
    if (k == Kind::Other) {
      raisef(PyExc_TypeError, "cannot infer a vector type for %.200s values; pass type=",
             Py_TYPE(item)->tp_name);
    }
    if (!have) {
      have = true;
      kind = k;
      first = item;
      continue;
    }
    // Same kind as the first row: nothing to widen.
    if (k == kind) continue;
    // Python's numeric tower: bool < int < float.
    auto rank = [](Kind x) { return x == Kind::Bool ? 0 : x == Kind::Int ? 1 : x == Kind::Float ? 2 : -1; };
    if (rank(k) >= 0 && rank(kind) >= 0) {
      if (rank(k) > rank(kind)) kind = k;
      continue;
    }
    raisef(PyExc_TypeError, "cannot infer one vector type for %.200s and %.200s values; pass type=",
           Py_TYPE(first)->tp_name, Py_TYPE(item)->tp_name);
  }
  TypeSpec spec;
  if (!have) {
    spec.code = NULL_TYPE;
    return spec;
  }
  switch (kind) {
    case Kind::Bool: spec.code = BOOL; break;
    case Kind::Int: spec.code = INT64; break;
    case Kind::Float: spec.code = FLOAT64; break;
    case Kind::Str: spec.code = VARCHAR; break;
    case Kind::Bytes: spec.code = VARBINARY; break;
    case Kind::Uuid: spec.code = UUID; break;
    case Kind::Interval: spec.code = INTERVAL; break;
    case Kind::List: spec.code = ARRAY; break;  // elements inferred later
    case Kind::Other: break;
  }
  return spec;
}

// ------------------------------------------------------------ one value

[[noreturn]] void wrong_value(uint64_t row, uint32_t code, PyObject* item) {
  // TypeError naming the row, the item's Python type and the target type.
  raisef(PyExc_TypeError, "row %llu: %.200s is not a %s value", static_cast<unsigned long long>(row),
         Py_TYPE(item)->tp_name, name_of(code));
}

[[noreturn]] void out_of_range(uint64_t row, uint32_t code, PyObject* item) {
  // OverflowError showing the item's repr, used for values outside a type's range.
  raisef(PyExc_OverflowError, "row %llu: %R is out of range for %s",
         static_cast<unsigned long long>(row), item, name_of(code));
}

// Floats are refused even when integral, such as 2.0; anything with __index__ is accepted. The
// overflow flag covers values beyond long long, then [lo, hi] is checked, so 200 for INT8 gives
// out_of_range.
int64_t as_signed(PyObject* item, uint64_t row, uint32_t code, int64_t lo, int64_t hi) {
  if (PyFloat_Check(item) || !PyIndex_Check(item)) wrong_value(row, code, item);
  Ref index = check(PyNumber_Index(item));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is a legitimate result, so it is an error only when a Python error is set.
  if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
  if (overflow != 0 || v < lo || v > hi) out_of_range(row, code, item);
  return v;
}

// The first conversion rejects negatives: overflow < 0 means below LLONG_MIN, and small < 0 means
// negative but within long long. A value above LLONG_MAX has overflow > 0 and goes to the unsigned
// conversion. That conversion fails above UINT64_MAX, so 2**64 ends in out_of_range.
uint64_t as_unsigned(PyObject* item, uint64_t row, uint32_t code, uint64_t hi) {
  if (PyFloat_Check(item) || !PyIndex_Check(item)) wrong_value(row, code, item);
  Ref index = check(PyNumber_Index(item));
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (small == -1 && PyErr_Occurred()) throw PyErrorSet{};
  if (overflow < 0 || (overflow == 0 && small < 0)) out_of_range(row, code, item);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // (unsigned)-1 equals UINT64_MAX, a valid value, so only a set error means failure; that error
  // is cleared and reported as out_of_range.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    out_of_range(row, code, item);
  }
  if (v > hi) out_of_range(row, code, item);
  return v;
}

// str, bytes and bool are refused up front. Anything else PyFloat_AsDouble accepts converts,
// including ints and objects with __float__. A TypeError from it becomes the uniform wrong_value
// message, while other errors such as OverflowError for huge ints propagate.
double as_double(PyObject* item, uint64_t row, uint32_t code) {
  if (PyUnicode_Check(item) || PyBytes_Check(item) || PyBool_Check(item)) wrong_value(row, code, item);
  const double d = PyFloat_AsDouble(item);
  if (d == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      wrong_value(row, code, item);
    }
    throw PyErrorSet{};
  }
  return d;
}

// Only the True and False singletons and numpy bools are accepted; ints 0 and 1 are refused.
bool as_bool(PyObject* item, uint64_t row) {
  if (item == Py_True) return true;
  if (item == Py_False) return false;
  if (is_numpy_bool(item)) {
    const int t = PyObject_IsTrue(item);
    check_status(t);
    return t == 1;
  }
  wrong_value(row, BOOL, item);
}

// The bytes of a bytes-like item (kept alive by `keep`).
std::string_view bytes_of(PyObject* item, uint64_t row, uint32_t code, Ref* keep) {
  if (PyUnicode_Check(item)) wrong_value(row, code, item);
  if (!PyBytes_Check(item)) {
    if (!PyObject_CheckBuffer(item)) wrong_value(row, code, item);
    *keep = check(PyBytes_FromObject(item));
    item = keep->get();
  }
  char* p = nullptr;
  Py_ssize_t n = 0;
  check_status(PyBytes_AsStringAndSize(item, &p, &n));
  return std::string_view(p, static_cast<size_t>(n));
}

// The length must be exactly `width`; for example, a 15-byte UUID value raises ValueError.
void put_fixed_bytes(PyObject* item, uint64_t row, uint32_t code, uint64_t width, uint8_t* dst) {
  Ref keep;
  std::string_view b = bytes_of(item, row, code, &keep);
  if (b.size() != width) {
    raisef(PyExc_ValueError, "row %llu: a %s value is %llu bytes, not %zu",
           static_cast<unsigned long long>(row), name_of(code), static_cast<unsigned long long>(width),
           b.size());
  }
  std::memcpy(dst, b.data(), width);
}

// Writes 16 bytes as two int64 lanes, lane 0 months and lane 1 microseconds. A timedelta leaves
// months 0; for example, timedelta(days=1, seconds=1) gives 86,401,000,000 microseconds. A 2-item
// tuple or list gives (months, microseconds) directly.
void put_interval(PyObject* item, uint64_t row, uint8_t* dst) {
  int64_t lanes[2] = {0, 0};
  if (PyDelta_Check(item)) {
    // days * 86,400,000,000 + seconds * 1,000,000 + microseconds, in 128 bits.
    const __int128 micros = static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(item)) * 86400000000LL +
                            static_cast<__int128>(PyDateTime_DELTA_GET_SECONDS(item)) * 1000000 +
                            PyDateTime_DELTA_GET_MICROSECONDS(item);
    // The sum is kept in 128 bits so a timedelta beyond int64 microseconds is caught here instead
    // of wrapping.
    if (micros < std::numeric_limits<int64_t>::min() || micros > std::numeric_limits<int64_t>::max()) {
      out_of_range(row, INTERVAL, item);
    }
    lanes[1] = static_cast<int64_t>(micros);
  } else if (PyTuple_Check(item) || PyList_Check(item)) {
    // The item is a list or tuple here, which the fast-sequence macros read directly.
    if (PySequence_Fast_GET_SIZE(item) != 2) {
      raisef(PyExc_ValueError, "row %llu: an interval is (months, microseconds), got %zd items",
             static_cast<unsigned long long>(row), PySequence_Fast_GET_SIZE(item));
    }
    PyObject** parts = PySequence_Fast_ITEMS(item);
    for (int k = 0; k < 2; ++k) {
      lanes[k] = as_signed(parts[k], row, INTERVAL, std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max());
    }
  } else {
    wrong_value(row, INTERVAL, item);
  }
  std::memcpy(dst, lanes, 16);
}

// A uuid.UUID is written through its 16-byte `bytes` attribute; otherwise any 16-byte bytes-like
// value is taken as the raw UUID.
void put_uuid(PyObject* item, uint64_t row, uint8_t* dst) {
  const int r = PyObject_IsInstance(item, value_helpers().uuid_type);
  check_status(r);
  if (r == 1) {
    Ref raw = check(PyObject_GetAttrString(item, "bytes"));
    put_fixed_bytes(raw.get(), row, UUID, 16, dst);
    return;
  }
  put_fixed_bytes(item, row, UUID, 16, dst);
}

// The scale comes from `logical`, which is dereferenced, so a DECIMAL128 build must pass one. The
// Python helper decimal_to_bytes does the conversion, and its result must be exactly 16 bytes.
void put_decimal(PyObject* item, uint64_t row, const LogicalType* logical, uint8_t* dst) {
  Ref scale = check(PyLong_FromLong(logical->scale));
  Ref raw = check(PyObject_CallFunctionObjArgs(value_helpers().decimal_to_bytes, item, scale.get(), nullptr));
  put_fixed_bytes(raw.get(), row, DECIMAL128, 16, dst);
}

// Writes one valid row's value of a fixed-width type at `dst`.
void put_value(PyObject* item, uint64_t row, uint32_t code, uint64_t width,
               const LogicalType* logical, uint8_t* dst) {
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  // `dst` points into a zeroed buffer with room for `width` bytes. The alias codes are encoded
  // exactly like the base type of the same width, and each integer case passes that width's bounds
  // to the range check.
  switch (code) {
    case INT8: { int8_t v = static_cast<int8_t>(as_signed(item, row, code, -128, 127)); std::memcpy(dst, &v, 1); return; }
    case INT16: { int16_t v = static_cast<int16_t>(as_signed(item, row, code, -32768, 32767)); std::memcpy(dst, &v, 2); return; }
    case INT32:
    case INT32_ALIAS_30:
    case INT32_ALIAS_41: {
      int32_t v = static_cast<int32_t>(as_signed(item, row, code, INT32_MIN, INT32_MAX));
      std::memcpy(dst, &v, 4);
      return;
    }
    case INT64:
    case INT64_ALIAS_5:
    case INT64_ALIAS_40:
    case INT64_ALIAS_42: {
      int64_t v = as_signed(item, row, code, kMin64, kMax64);
      std::memcpy(dst, &v, 8);
      return;
    }
    case UINT8: { uint8_t v = static_cast<uint8_t>(as_unsigned(item, row, code, UINT8_MAX)); std::memcpy(dst, &v, 1); return; }
    case UINT16: { uint16_t v = static_cast<uint16_t>(as_unsigned(item, row, code, UINT16_MAX)); std::memcpy(dst, &v, 2); return; }
    case UINT32: { uint32_t v = static_cast<uint32_t>(as_unsigned(item, row, code, UINT32_MAX)); std::memcpy(dst, &v, 4); return; }
    case UINT64: { uint64_t v = as_unsigned(item, row, code, UINT64_MAX); std::memcpy(dst, &v, 8); return; }
    // Narrowed to float by a cast, with no range check.
    case FLOAT32: { float v = static_cast<float>(as_double(item, row, code)); std::memcpy(dst, &v, 4); return; }
    case FLOAT64: { double v = as_double(item, row, code); std::memcpy(dst, &v, 8); return; }
    case INTERVAL: put_interval(item, row, dst); return;
    case UUID: put_uuid(item, row, dst); return;
    case DECIMAL128: put_decimal(item, row, logical, dst); return;
    // Raw bytes of the width tolvek_type_itemsize gives for this logical type.
    case FIXED_DIM_102: put_fixed_bytes(item, row, code, width, dst); return;
    // build_rows sends BOOL and string types elsewhere, so only codes with no fixed-width encoding
    // reach here.
    default: raisef(PyExc_ValueError, "type %s has no fixed width", name_of(code));
  }
}

// ------------------------------------------------------------ dense builds

TolvekBuffer validity_from(const Rows& rows) {
  // nullptr means every row is valid. Otherwise, valid row i sets bit i % 8 of byte i / 8 (LSB
  // first); for example, row 10 sets bit 2 of byte 1.
  if (!rows.any_null) return nullptr;
  TolvekBuffer v = alloc_zeroed(validity_bytes(rows.n));
  for (uint64_t i = 0; i < rows.n; ++i) {
    if (!rows.is_null(i)) v[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  }
  return v;
}

// An overflowing size is reported as bad_alloc, because no such buffer could be allocated anyway.
uint64_t checked_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw std::bad_alloc();
  return r;
}

// Raises ValueError when the type needs a logical type and none was passed, or when
// FIXED_DIM_102's logical type has dimension 0.
void require_logical(uint32_t code, const LogicalType* logical) {
  if (tolvek_type_needs_logical(code) && logical == nullptr) {
    raisef(PyExc_ValueError, "type %s needs a logical type (logical={...})", name_of(code));
  }
  if (code == FIXED_DIM_102 && logical->dimension == 0) {
    raise(PyExc_ValueError, "type fixed_dim needs a logical type with a non-zero dimension");
  }
}

// Grows the shared selection (a tolvek::kShared... bit) that the view of a
// column of `rows` rows takes, or raises MemoryError naming it; the getter the
// view is built with would end the process instead. Called last, after every
// check and buffer of the build, so that input errors come first and a build
// that fails otherwise never grows a buffer that is never freed.
void reserve_selection(uint64_t rows, unsigned which) {
  if (tolvek::reserve_shared_buffers(static_cast<uint32_t>(rows), which)) return;
  raisef(PyExc_MemoryError, "cannot grow the shared %s to %llu rows",
         which == tolvek::kSharedZeroSel ? "zero selection" : "identity selection",
         static_cast<unsigned long long>(rows));
}

// The owner of a dense column whose buffers are set; fills in the view.
void finish_dense(VectorOwner& owner, uint64_t n, uint32_t code) {
  // The row count is cast to uint32_t for the view. For string types the block header's validity
  // is pointed at the same bitmap the view uses; the owner holds both.
  reserve_selection(n, tolvek::kSharedIdentitySel);
  owner.view = tolvek_vector_from_dense(owner.data_buf.get(), static_cast<uint32_t>(n), code,
                                        owner.validity_buf.get());
  if (tolvek_is_string_type(code)) {
    reinterpret_cast<TolvekStringBuffer*>(owner.data_buf.get())->validity = owner.validity_buf.get();
  }
}

// Row i's value goes at offset i * width, so INT16 row 3 lands at byte 6; null rows keep zero
// bytes.
void encode_fixed(const Rows& rows, uint32_t code, const LogicalType* logical, VectorOwner& owner) {
  const uint64_t width = tolvek_type_itemsize(code, logical);
  owner.data_buf = alloc_zeroed(checked_mul(rows.n, width));
  uint8_t* data = owner.data_buf.get();
  for (uint64_t i = 0; i < rows.n; ++i) {
    if (!rows.is_null(i)) put_value(rows.items[i], i, code, width, logical, data + i * width);
  }
}

// Values are packed one bit per row in the same LSB-first layout as validity; null and false rows
// stay 0.
void encode_bool(const Rows& rows, VectorOwner& owner) {
  owner.data_buf = alloc_zeroed(validity_bytes(rows.n));
  uint8_t* bits = owner.data_buf.get();
  for (uint64_t i = 0; i < rows.n; ++i) {
    if (!rows.is_null(i) && as_bool(rows.items[i], i)) bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  }
}

// The bytes of a string row (kept alive by `keep`): str as UTF-8 for the text
// types (lone surrogates from undecodable bytes map back to those bytes), any
// bytes-like object for VARBINARY.
std::string_view string_bytes(PyObject* item, uint64_t row, uint32_t code, Ref* keep) {
  // VARBINARY accepts any bytes-like value; the text types accept only str.
  if (code == VARBINARY) return bytes_of(item, row, code, keep);
  if (!PyUnicode_Check(item)) wrong_value(row, code, item);
  Py_ssize_t n = 0;
  // The fast path returns UTF-8 owned by the str object itself. It fails for lone surrogates, and
  // the encoded copy then lives in `*keep`.
  const char* p = PyUnicode_AsUTF8AndSize(item, &n);
  if (p == nullptr) {
    PyErr_Clear();
    *keep = check(PyUnicode_AsEncodedString(item, "utf-8", "surrogateescape"));
    char* q = nullptr;
    check_status(PyBytes_AsStringAndSize(keep->get(), &q, &n));
    p = q;
  }
  return std::string_view(p, static_cast<size_t>(n));
}

}  // namespace

// A string block of `n` slots for the given byte strings (null rows empty).
TolvekBuffer build_string_block(const std::vector<std::string_view>& strings, uint32_t code) {
  const uint64_t n = strings.size();
  uint64_t arena = 0;
  for (const std::string_view& s : strings) {
    // A slot's length is a uint32_t, so each string is limited to that range.
    if (s.size() > UINT32_MAX) raise(PyExc_ValueError, "a string longer than 4 GiB cannot be stored");
    if (s.size() > kStringInlineMax) arena += s.size();
  }
  if (arena >= kStringElidedOffset) raise(PyExc_ValueError, "the strings of one vector exceed 4 GiB");
  const uint64_t slots_bytes = checked_mul(n, sizeof(TolvekStringSlot));
  TolvekBuffer block = alloc_zeroed(sizeof(TolvekStringBuffer) + slots_bytes + arena);
  auto* header = reinterpret_cast<TolvekStringBuffer*>(block.get());
  auto* slots = reinterpret_cast<TolvekStringSlot*>(block.get() + sizeof(TolvekStringBuffer));
  // When every string fits inline there is no arena, and its pointer stays null.
  uint8_t* arena_bytes = arena == 0 ? nullptr : block.get() + sizeof(TolvekStringBuffer) + slots_bytes;
  header->slots = slots;
  header->arena = arena_bytes;
  header->slot_count = n;
  header->arena_used = arena;
  header->arena_capacity = arena;
  // Left null here; finish_dense, build_constant or build_dictionary point it at the vector's
  // bitmap.
  header->validity = nullptr;
  header->reserved_flag = 0;
  header->payloads_elided = 0;
  header->type = code;
  uint64_t at = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const std::string_view s = strings[i];
    TolvekStringSlot& slot = slots[i];
    slot.length = static_cast<uint32_t>(s.size());
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    if (s.size() <= kStringInlineMax) {
      // The block is zeroed, so inline bytes past the string's length stay 0.
      if (!s.empty()) std::memcpy(slot.inline_bytes, b, s.size());
    } else {
      // Long strings keep a prefix computed by tolvek_string_prefix alongside their arena offset.
      slot.prefix = tolvek_string_prefix(b, s.size());
      slot.lane2 = 0;
      slot.offset = static_cast<uint32_t>(at);
      std::memcpy(arena_bytes + at, b, s.size());
      at += s.size();
    }
  }
  return block;
}

namespace {

// `keep` holds any temporary encoded bytes until build_string_block has copied them, since the
// string views point into them. Null rows stay empty views.
void encode_strings(const Rows& rows, uint32_t code, VectorOwner& owner) {
  std::vector<Ref> keep(rows.n);
  std::vector<std::string_view> strings(rows.n);
  for (uint64_t i = 0; i < rows.n; ++i) {
    if (!rows.is_null(i)) strings[i] = string_bytes(rows.items[i], i, code, &keep[i]);
  }
  owner.data_buf = build_string_block(strings, code);
}

// Declared ahead so encode_array can build its child column through it.
VectorOwner build_rows(const Rows& rows, const std::optional<TypeSpec>& given, const LogicalType* logical);

// Offsets are n + 1 int32 values; row i spans [offsets[i], offsets[i+1]), and a null row repeats
// the previous offset. For example, rows [[1, 2], None, [3]] give offsets 0, 2, 2, 3 and a flat
// list [1, 2, 3]. The flat list becomes the child through build_rows, with the element spec or
// inference, and `logical` is passed down to it.
void encode_array(const Rows& rows, const TypeSpec* element, const LogicalType* logical,
                  VectorOwner& owner) {
  Ref flat = check(PyList_New(0));
  owner.data_buf = alloc_zeroed(checked_mul(rows.n + 1, 4));
  auto* offsets = reinterpret_cast<int32_t*>(owner.data_buf.get());
  uint64_t total = 0;
  offsets[0] = 0;
  for (uint64_t i = 0; i < rows.n; ++i) {
    if (!rows.is_null(i)) {
      PyObject* item = rows.items[i];
      // str, bytes and dicts are refused as array rows; any other sequence, ndarrays included, is
      // flattened.
      if (PyUnicode_Check(item) || PyBytes_Check(item) || PyDict_Check(item) || !PySequence_Check(item)) {
        wrong_value(i, ARRAY, item);
      }
      Ref seq = check(PySequence_Fast(item, "an array row must be a sequence"));
      const Py_ssize_t k = PySequence_Fast_GET_SIZE(seq.get());
      PyObject** elements = PySequence_Fast_ITEMS(seq.get());
      for (Py_ssize_t e = 0; e < k; ++e) check_status(PyList_Append(flat.get(), elements[e]));
      total += static_cast<uint64_t>(k);
      // The total is checked after each row so it fits the int32 offsets.
      if (total > INT32_MAX) raise(PyExc_ValueError, "an array vector holds at most 2^31 - 1 elements");
    }
    offsets[i + 1] = static_cast<int32_t>(total);
  }
  std::optional<TypeSpec> element_spec;
  if (element != nullptr) {
    // TypeSpec owns its nested element through unique_ptr, so the chain is rebuilt level by level,
    // copying only each level's code.
    element_spec.emplace();
    element_spec->code = element->code;
    if (element->element) {
      // Deep-copy the nested spec.
      TypeSpec* dst = &*element_spec;
      const TypeSpec* src = element;
      while (src->element) {
        dst->element = std::make_unique<TypeSpec>();
        dst->element->code = src->element->code;
        dst = dst->element.get();
        src = src->element.get();
      }
    }
  }
  // No extra mask is passed: the child's nulls are exactly its None elements.
  Rows child_rows = rows_of(flat.get(), {});
  owner.child = std::make_unique<VectorOwner>(build_rows(child_rows, element_spec, logical));
}

// Uses the given spec or infers one. ARRAY and NULL_TYPE have their own paths; every other type
// must pass require_logical, then is encoded as bits, a string block or fixed-width values.
VectorOwner build_rows(const Rows& rows, const std::optional<TypeSpec>& given, const LogicalType* logical) {
  TypeSpec inferred;
  const TypeSpec* spec = nullptr;
  if (given) {
    spec = &*given;
  } else {
    inferred = infer_spec(rows);
    spec = &inferred;
  }
  const uint32_t code = spec->code;
  VectorOwner owner;
  if (code == ARRAY) {
    // Bounds how deep nested lists may recurse through encode_array and build_rows.
    RecursionGuard guard(" while building the elements of an array vector");
    encode_array(rows, spec->element.get(), logical, owner);
    owner.validity_buf = validity_from(rows);
    finish_dense(owner, rows.n, code);
    return owner;
  }
  if (code == NULL_TYPE) {
    for (uint64_t i = 0; i < rows.n; ++i) {
      if (!rows.is_null(i)) {
        raisef(PyExc_TypeError, "row %llu: a null vector holds only None, not %.200s",
               static_cast<unsigned long long>(i), Py_TYPE(rows.items[i])->tp_name);
      }
    }
    // Every bit is zero, so every row reads as null.
    owner.validity_buf = alloc_zeroed(validity_bytes(rows.n));
    finish_dense(owner, rows.n, code);
    // A null vector has no data buffer, so the view's data is cleared.
    owner.view.data = nullptr;
    return owner;
  }
  require_logical(code, logical);
  owner.logical = logical;
  if (code == BOOL) {
    encode_bool(rows, owner);
  } else if (tolvek_is_string_type(code)) {
    encode_strings(rows, code, owner);
  } else {
    encode_fixed(rows, code, logical, owner);
  }
  owner.validity_buf = validity_from(rows);
  finish_dense(owner, rows.n, code);
  return owner;
}

// ------------------------------------------------------------ numpy

uint32_t natural_code(char kind, Py_ssize_t itemsize) {
  const uint32_t none = 0;
  switch (kind) {
    case 'b': return itemsize == 1 ? uint32_t{BOOL} : none;
    case 'i':
      switch (itemsize) {
        case 1: return INT8;
        case 2: return INT16;
        case 4: return INT32;
        case 8: return INT64;
        default: return none;
      }
    case 'u':
      switch (itemsize) {
        case 1: return UINT8;
        case 2: return UINT16;
        case 4: return UINT32;
        case 8: return UINT64;
        default: return none;
      }
    case 'f': return itemsize == 4 ? uint32_t{FLOAT32} : itemsize == 8 ? uint32_t{FLOAT64} : none;
    default: return none;
  }
}

// Whether numpy items of this kind and size are the physical values of `code`.
bool same_storage(char kind, Py_ssize_t itemsize, uint32_t code, const LogicalType* logical) {
  const uint64_t width = tolvek_type_itemsize(code, logical);
  switch (code) {
    case BOOL: return kind == 'b';
    case INT8: case INT16: case INT32: case INT64: case INT64_ALIAS_5: case INT32_ALIAS_30:
    case INT64_ALIAS_40: case INT32_ALIAS_41: case INT64_ALIAS_42:
      return kind == 'i' && static_cast<uint64_t>(itemsize) == width;
    case UINT8: case UINT16: case UINT32: case UINT64:
      return kind == 'u' && static_cast<uint64_t>(itemsize) == width;
    case FLOAT32: case FLOAT64:
      return kind == 'f' && static_cast<uint64_t>(itemsize) == width;
    case INTERVAL: case UUID: case DECIMAL128: case FIXED_DIM_102:
      return kind == 'V' && width != 0 && static_cast<uint64_t>(itemsize) == width;
    default: return false;
  }
}

// str() of the attribute, copied into a std::string.
std::string attr_text(PyObject* obj, const char* name) {
  Ref value = check(PyObject_GetAttrString(obj, name));
  Ref text = check(PyObject_Str(value.get()));
  const char* p = PyUnicode_AsUTF8(text.get());
  if (p == nullptr) throw PyErrorSet{};
  return p;
}

// The attribute as a Py_ssize_t; a conversion error propagates as PyErrorSet.
Py_ssize_t attr_size(PyObject* obj, const char* name) {
  Ref value = check(PyObject_GetAttrString(obj, name));
  const Py_ssize_t n = PyLong_AsSsize_t(value.get());
  if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
  return n;
}

// For a masked array, getmaskarray's flags are ORed into `null` (their lengths must match), and
// its `data` is used from then on. Only one-dimensional arrays are accepted. A dtype that already
// matches the type's storage is brought to native byte order and C-contiguous, then copied raw,
// except that BOOL is packed to bits. Any other dtype goes through tolist and the Python row path.
VectorOwner build_from_numpy(PyObject* array, const std::optional<TypeSpec>& spec,
                             const LogicalType* logical, std::vector<uint8_t> null) {
  PyObject* numpy = require_numpy();
  Ref ma = check(PyObject_GetAttrString(numpy, "ma"));
  Ref is_masked = check(PyObject_CallMethod(ma.get(), "isMaskedArray", "O", array));
  Ref arr(Py_NewRef(array));
  if (PyObject_IsTrue(is_masked.get()) == 1) {
    Ref mask = check(PyObject_CallMethod(ma.get(), "getmaskarray", "O", array));
    std::vector<uint8_t> masked = mask_flags(mask.get(), static_cast<uint64_t>(PyObject_Size(mask.get())));
    if (null.empty()) {
      null = std::move(masked);
    } else {
      if (masked.size() != null.size()) raise(PyExc_ValueError, "mask and masked array differ in length");
      for (size_t i = 0; i < null.size(); ++i) null[i] |= masked[i];
    }
    arr = check(PyObject_GetAttrString(array, "data"));
  }
  if (attr_size(arr.get(), "ndim") != 1) {
    raisef(PyExc_ValueError, "a vector is built from a one-dimensional array, not %zd dimensions",
           attr_size(arr.get(), "ndim"));
  }
  Ref dtype = check(PyObject_GetAttrString(arr.get(), "dtype"));
  const std::string kind_text = attr_text(dtype.get(), "kind");
  const char kind = kind_text.empty() ? '?' : kind_text[0];
  const Py_ssize_t itemsize = attr_size(dtype.get(), "itemsize");
  // A given spec wins over the dtype's natural type; 0 means the dtype has no natural type.
  const uint32_t code = spec ? spec->code : natural_code(kind, itemsize);
  if (code == 0 || !same_storage(kind, itemsize, code, logical)) {
    // Not the physical layout of the type: convert row by row, with the
    // same checks as Python values (ranges, types).
    Ref list = check(PyObject_CallMethod(arr.get(), "tolist", nullptr));
    Rows rows = rows_of(list.get(), null);
    return build_rows(rows, spec, logical);
  }
  require_logical(code, logical);
  // Native byte order, C-contiguous.
  Ref native = check(PyObject_CallMethod(dtype.get(), "newbyteorder", "s", "="));
  Ref contiguous = check(PyObject_CallMethod(numpy, "ascontiguousarray", "OO", arr.get(), native.get()));
  Py_buffer view;
  check_status(PyObject_GetBuffer(contiguous.get(), &view, PyBUF_C_CONTIGUOUS));
  // Releases the buffer on every exit from here on, including the raises below.
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  // Guards against division by zero for a zero itemsize.
  const uint64_t n = static_cast<uint64_t>(view.len / (itemsize == 0 ? 1 : itemsize));
  check_row_count(n);
  if (!null.empty() && null.size() != n) {
    raisef(PyExc_ValueError, "mask has %zu entries for %llu rows", null.size(), static_cast<unsigned long long>(n));
  }
  VectorOwner owner;
  owner.logical = logical;
  const auto* src = static_cast<const uint8_t*>(view.buf);
  if (code == BOOL) {
    owner.data_buf = alloc_zeroed(validity_bytes(n));
    for (uint64_t i = 0; i < n; ++i) {
      // Each nonzero numpy bool byte sets its row's bit.
      if (src[i] != 0) owner.data_buf[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    }
  } else {
    // Null rows keep whatever bytes numpy had; only the validity bitmap marks them.
    owner.data_buf = alloc_copy(src, static_cast<uint64_t>(view.len));
  }
  bool any_null = false;
  for (uint8_t f : null) any_null |= f != 0;
  if (any_null) {
    owner.validity_buf = alloc_zeroed(validity_bytes(n));
    for (uint64_t i = 0; i < n; ++i) {
      if (!null[i]) owner.validity_buf[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    }
  }
  finish_dense(owner, n, code);
  return owner;
}

// ------------------------------------------------------------ integer lists

// Integers of a sequence or integer array, each in [lo, hi]; None gives -1
// when `none_ok`, else refused. `what` names the argument in messages.
std::vector<int64_t> int_list(PyObject* values, const char* what, int64_t lo, int64_t hi, bool none_ok) {
  Ref holder;
  if (is_ndarray(values)) {
    holder = check(PyObject_CallMethod(values, "tolist", nullptr));
    values = holder.get();
  }
  refuse_text_as_rows(values);
  Ref seq = check(PySequence_Fast(values, "expected a sequence of ints"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  check_row_count(static_cast<uint64_t>(n));
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  std::vector<int64_t> out(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (item == Py_None && none_ok) {
      out[i] = -1;
      continue;
    }
    if (PyFloat_Check(item) || PyBool_Check(item) || !PyIndex_Check(item)) {
      raisef(PyExc_TypeError, "%s[%zd]: expected an int, got %.200s", what, i, Py_TYPE(item)->tp_name);
    }
    Ref index = check(PyNumber_Index(item));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (overflow != 0 || v < lo || v > hi) {
      raisef(PyExc_ValueError, "%s[%zd] is %R, outside %lld to %lld", what, i, item,
             static_cast<long long>(lo), static_cast<long long>(hi));
    }
    out[i] = v;
  }
  return out;
}

// A copy of a string block's first `count` slots and the arena they use.
TolvekBuffer copy_string_block(const TolvekStringBuffer* src, uint64_t count) {
  // The header is copied whole, then its pointers are re-aimed inside the new block. `count` may
  // be fewer than the source's slots, but the used arena is copied in full because slot offsets
  // point into it. validity is cleared for the caller to set.
  const uint64_t slots_bytes = checked_mul(count, sizeof(TolvekStringSlot));
  const uint64_t arena = src->arena == nullptr ? 0 : src->arena_used;
  TolvekBuffer block = alloc_zeroed(sizeof(TolvekStringBuffer) + slots_bytes + arena);
  auto* header = reinterpret_cast<TolvekStringBuffer*>(block.get());
  *header = *src;
  header->slots = reinterpret_cast<TolvekStringSlot*>(block.get() + sizeof(TolvekStringBuffer));
  header->slot_count = count;
  if (count > 0) std::memcpy(header->slots, src->slots, slots_bytes);
  header->arena = arena == 0 ? nullptr : block.get() + sizeof(TolvekStringBuffer) + slots_bytes;
  if (arena > 0) std::memcpy(header->arena, src->arena, arena);
  header->arena_used = arena;
  header->arena_capacity = arena;
  header->validity = nullptr;
  return block;
}

}  // namespace

// ------------------------------------------------------------ entry points

VectorOwner build_from_values(PyObject* values, const std::optional<TypeSpec>& spec,
                              const LogicalType* logical, PyObject* mask) {
  // Existing Vectors are refused, ndarrays take the numpy path, and other iterables are first made
  // into a list so their length and items are fixed.
  if (PyObject_TypeCheck(values, &VectorType)) {
    raise(PyExc_TypeError, "values is already a Vector");
  }
  if (is_ndarray(values)) {
    std::vector<uint8_t> null;
    // The mask must match the array's length as given by PyObject_Size.
    if (mask != nullptr && mask != Py_None) null = mask_flags(mask, static_cast<uint64_t>(PyObject_Size(values)));
    return build_from_numpy(values, spec, logical, std::move(null));
  }
  refuse_text_as_rows(values);
  Ref list;
  if (!PyList_Check(values) && !PyTuple_Check(values)) {
    list = check(PySequence_List(values));  // any iterable
    values = list.get();
  }
  std::vector<uint8_t> null;
  if (mask != nullptr && mask != Py_None) null = mask_flags(mask, static_cast<uint64_t>(PySequence_Size(values)));
  Rows rows = rows_of(values, null);
  return build_rows(rows, spec, logical);
}

// A NULL_TYPE vector of `length` rows: an all-zero validity bitmap and no data buffer.
VectorOwner build_nulls(uint64_t length) {
  check_row_count(length);
  VectorOwner owner;
  owner.validity_buf = alloc_zeroed(validity_bytes(length));
  finish_dense(owner, length, NULL_TYPE);
  return owner;
}

// Builds a one-row vector from `value`, then replaces its view with a constant view of `length`
// rows over that row's data. For None, the bitmap is all zero and sized for `length`; otherwise
// there is no validity. Without a spec, None infers NULL_TYPE.
VectorOwner build_constant(PyObject* value, uint64_t length, const std::optional<TypeSpec>& spec,
                           const LogicalType* logical) {
  check_row_count(length);
  Ref one = check(PyList_New(1));
  PyList_SET_ITEM(one.get(), 0, Py_NewRef(value));
  Rows rows = rows_of(one.get(), {});
  VectorOwner owner = build_rows(rows, spec, logical);
  const bool null = value == Py_None;
  owner.validity_buf = null ? alloc_zeroed(validity_bytes(length)) : nullptr;
  // The shared zero selection is reserved for `length` rows before the constant view is built.
  reserve_selection(length, tolvek::kSharedZeroSel);
  owner.view = tolvek_vector_from_constant(owner.view.data, static_cast<uint32_t>(length),
                                           owner.view.type, owner.validity_buf.get());
  // The string header's validity must follow the replaced bitmap, not the one-row build's.
  if (tolvek_is_string_type(owner.view.type)) {
    reinterpret_cast<TolvekStringBuffer*>(owner.data_buf.get())->validity = owner.validity_buf.get();
  }
  return owner;
}

// The dictionary is either an existing Vector, whose type and logical type are used, or is built
// from values. It must be dense. Codes are non-negative ints or None. Each row's uint32 selection
// entry indexes the dictionary. A row is null when its code is None, its mask flag is set, the
// dictionary is NULL_TYPE, or the chosen dictionary value is invalid.
VectorOwner build_dictionary(PyObject* codes, PyObject* dictionary,
                             const std::optional<TypeSpec>& spec, const LogicalType* logical,
                             PyObject* mask) {
  std::shared_ptr<const VectorCore> dict;
  if (PyObject_TypeCheck(dictionary, &VectorType)) {
    if (spec || logical != nullptr) {
      raise(PyExc_TypeError, "type and logical come from the dictionary Vector; do not pass them");
    }
    dict = vector_core(dictionary, "dictionary");
  } else {
    dict = core_from_owner(build_from_values(dictionary, spec, logical, nullptr));
  }
  const TolvekVector& d = dict->view;
  if ((d.flags & SEL_IDENTITY) == 0) {
    raise(PyExc_ValueError, "the dictionary must be a dense Vector");
  }
  // None codes come back as -1 and mark their rows null below.
  const std::vector<int64_t> code_list = int_list(codes, "codes", 0, INT64_MAX, true);
  const uint64_t n = code_list.size();
  std::vector<uint8_t> null = mask_flags(mask, n);
  // A None code is mapped to index 0, so at least one dictionary value must exist whenever there
  // are rows.
  if (n > 0 && d.data_length == 0) {
    raise(PyExc_ValueError, "a dictionary vector with rows needs at least one dictionary value");
  }
  VectorOwner owner;
  owner.logical = dict->logical();
  owner.selection_buf = alloc_zeroed(checked_mul(n, 4));
  auto* sel = reinterpret_cast<uint32_t*>(owner.selection_buf.get());
  bool any_null = false;
  std::vector<uint8_t> valid(n, 1);
  for (uint64_t i = 0; i < n; ++i) {
    int64_t c = code_list[i];
    bool row_null = c < 0 || (!null.empty() && null[i]);
    if (c < 0) c = 0;
    // With 3 dictionary values, code 3 raises ValueError.
    if (static_cast<uint64_t>(c) >= d.data_length) {
      raisef(PyExc_ValueError, "codes[%llu] is %lld, not below the dictionary's %u values",
             static_cast<unsigned long long>(i), static_cast<long long>(c), d.data_length);
    }
    sel[i] = static_cast<uint32_t>(c);
    if (d.type == NULL_TYPE || !tolvek_row_valid(d.validity, static_cast<uint32_t>(c))) row_null = true;
    valid[i] = !row_null;
    any_null |= row_null;
  }
  if (any_null) {
    owner.validity_buf = alloc_zeroed(validity_bytes(n));
    for (uint64_t i = 0; i < n; ++i) {
      if (valid[i]) owner.validity_buf[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    }
  }
  const void* data = d.data;
  if (tolvek_is_string_type(d.type)) {
    // Strings are copied so this vector's validity can be set in the header without altering the
    // dictionary's block.
    owner.data_buf = copy_string_block(static_cast<const TolvekStringBuffer*>(d.data), d.data_length);
    reinterpret_cast<TolvekStringBuffer*>(owner.data_buf.get())->validity = owner.validity_buf.get();
    data = owner.data_buf.get();
  } else {
    // The dictionary's buffers stay where they are, kept alive by this owner.
    owner.keep_alive = std::const_pointer_cast<VectorCore>(dict);
    // An array dictionary's child is shared too, borrowed under the same keep-alive.
    if (d.type == ARRAY && dict->owner && dict->owner->child) {
      owner.child = borrowing_owner(dict->owner->child->view, dict->owner->child.get(), owner.keep_alive);
    }
  }
  owner.view = tolvek_vector_from_dict(data, d.data_length, sel, static_cast<uint32_t>(n), d.type,
                                       owner.validity_buf.get());
  return owner;
}

// Elements are an existing Vector or are built from values with an inferred type. Offsets are ints
// from 0 to INT32_MAX, n + 1 of them, never decreasing, and the last must not exceed the elements'
// length. For example, offsets [0, 2, 2, 5] make 3 rows over at least 5 elements. The child is
// borrowed and kept alive through its core.
VectorOwner build_array(PyObject* offsets, PyObject* elements, PyObject* mask, const LogicalType* logical) {
  std::shared_ptr<const VectorCore> child;
  if (PyObject_TypeCheck(elements, &VectorType)) {
    child = vector_core(elements, "elements");
  } else {
    child = core_from_owner(build_from_values(elements, std::nullopt, nullptr, nullptr));
  }
  const std::vector<int64_t> offs = int_list(offsets, "offsets", 0, INT32_MAX, false);
  if (offs.empty()) raise(PyExc_ValueError, "offsets needs length + 1 entries, at least one");
  const uint64_t n = offs.size() - 1;
  for (uint64_t i = 1; i <= n; ++i) {
    if (offs[i] < offs[i - 1]) {
      raisef(PyExc_ValueError, "offsets must not decrease: offsets[%llu] is %lld, below offsets[%llu] = %lld",
             static_cast<unsigned long long>(i), static_cast<long long>(offs[i]),
             static_cast<unsigned long long>(i - 1), static_cast<long long>(offs[i - 1]));
    }
  }
  if (static_cast<uint64_t>(offs[n]) > child->view.length) {
    raisef(PyExc_ValueError, "offsets[%llu] is %lld, beyond the %u elements",
           static_cast<unsigned long long>(n), static_cast<long long>(offs[n]), child->view.length);
  }
  // The mask must have one entry per row, n.
  std::vector<uint8_t> null = mask_flags(mask, n);
  VectorOwner owner;
  owner.logical = logical;
  owner.data_buf = alloc_zeroed(checked_mul(n + 1, 4));
  auto* out = reinterpret_cast<int32_t*>(owner.data_buf.get());
  for (uint64_t i = 0; i <= n; ++i) out[i] = static_cast<int32_t>(offs[i]);
  bool any_null = false;
  for (uint8_t f : null) any_null |= f != 0;
  if (any_null) {
    owner.validity_buf = alloc_zeroed(validity_bytes(n));
    for (uint64_t i = 0; i < n; ++i) {
      if (!null[i]) owner.validity_buf[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    }
  }
  owner.child = borrowing_owner(child->view, child->owner.get(),
                                std::const_pointer_cast<VectorCore>(child));
  finish_dense(owner, n, ARRAY);
  return owner;
}

// Ready the datetime C API for PyDelta_Check.
bool ready_datetime_api() {
  // Loads the datetime C API that PyDelta_Check and the PyDateTime_DELTA macros in put_interval
  // rely on; false means the import failed.
  PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

}  // namespace tolvek_py
