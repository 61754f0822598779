/*
 * Turns the rows of a column view into Python objects and compares two column cores row by row.
 * Every row read first goes through the selection array from its logical row to a physical slot. A
 * switch on the storage type then decides how the bytes at that slot become an int, float, bool,
 * bytes, str, tuple, helper-built UUID or Decimal, or a list. ARRAY rows recurse into the element
 * column's core. columns_equal checks lengths and types, recursively through element columns,
 * before values_equal compares each row under the same layout rules that row_value uses.
 */
#include "tolvek/python/vector_values.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "tolvek/core/string_layout.h"
#include "tolvek/python/value_helpers.h"

namespace tolvek_py {
namespace {

// A NULL_TYPE column counts every row as null whatever its validity holds; otherwise validity is
// tested at the logical row, before any selection lookup.
bool row_is_null(const TolvekVector& v, uint32_t row) {
  return v.type == NULL_TYPE || !tolvek_row_valid(v.validity, row);
}

template <class T>
T load(const void* data, uint64_t index) {
  T value;
  // Copying through memcpy lets `data` sit at any alignment for T.
  std::memcpy(&value, static_cast<const uint8_t*>(data) + index * sizeof(T), sizeof(T));
  return value;
}

// The bytes of string value j; false when its bytes were not loaded.
bool string_at(const TolvekVector& v, uint32_t j, std::string_view* out) {
  const auto* block = static_cast<const TolvekStringBuffer*>(v.data);
  const TolvekStringSlot& slot = block->slots[j];
  // Short strings live inside the slot itself, so they stay readable even when payloads were
  // elided.
  if (slot.length <= kStringInlineMax) {
    *out = std::string_view(reinterpret_cast<const char*>(slot.inline_bytes), slot.length);
    return true;
  }
  // Longer strings need the arena; any of these three conditions means their bytes are absent.
  if (block->payloads_elided != 0 || slot.offset == kStringElidedOffset || block->arena == nullptr) {
    return false;
  }
  *out = std::string_view(reinterpret_cast<const char*>(block->arena) + slot.offset, slot.length);
  return true;
}

// Copies `width` bytes at slot j; for example j = 3 and width 16 take bytes 48 to 63.
Ref bytes16(const void* data, uint32_t j, uint64_t width) {
  return check(PyBytes_FromStringAndSize(static_cast<const char*>(data) + uint64_t{j} * width,
                                         static_cast<Py_ssize_t>(width)));
}

}  // namespace

uint64_t null_count(const TolvekVector& v) {
  if (v.type == NULL_TYPE) return v.length;
  // Without a validity bitmap no row of a typed column is null.
  if (v.validity == nullptr) return 0;
  uint64_t nulls = 0;
  for (uint32_t i = 0; i < v.length; ++i) nulls += tolvek_row_valid(v.validity, i) ? 0 : 1;
  return nulls;
}

Ref row_value(const VectorCore& core, uint32_t row) {
  const TolvekVector& v = core.view;
  if (row_is_null(v, row)) return Ref(Py_NewRef(Py_None));
  // The null test above used the logical row; from here on only the physical slot j is used.
  const uint32_t j = v.selection[row];
  switch (v.type) {
    case INT8: return check(PyLong_FromLong(load<int8_t>(v.data, j)));
    case INT16: return check(PyLong_FromLong(load<int16_t>(v.data, j)));
    case INT32:
    case INT32_ALIAS_30:
    case INT32_ALIAS_41: return check(PyLong_FromLong(load<int32_t>(v.data, j)));
    case INT64:
    case INT64_ALIAS_5:
    case INT64_ALIAS_40:
    case INT64_ALIAS_42: return check(PyLong_FromLongLong(load<int64_t>(v.data, j)));
    case UINT8: return check(PyLong_FromUnsignedLong(load<uint8_t>(v.data, j)));
    case UINT16: return check(PyLong_FromUnsignedLong(load<uint16_t>(v.data, j)));
    case UINT32: return check(PyLong_FromUnsignedLong(load<uint32_t>(v.data, j)));
    case UINT64: return check(PyLong_FromUnsignedLongLong(load<uint64_t>(v.data, j)));
    case FLOAT32: return check(PyFloat_FromDouble(load<float>(v.data, j)));
    case FLOAT64: return check(PyFloat_FromDouble(load<double>(v.data, j)));
    case BOOL: {
      // Booleans are bit-packed: slot 10 is bit 2 of byte 1.
      const uint8_t byte = static_cast<const uint8_t*>(v.data)[j >> 3];
      return Ref(Py_NewRef(((byte >> (j & 7)) & 1) != 0 ? Py_True : Py_False));
    }
    case INTERVAL: {
      // Each interval slot holds two int64 values, months at 2j and microseconds at 2j + 1.
      const int64_t months = load<int64_t>(v.data, uint64_t{j} * 2);
      const int64_t micros = load<int64_t>(v.data, uint64_t{j} * 2 + 1);
      return check(Py_BuildValue("(LL)", static_cast<long long>(months), static_cast<long long>(micros)));
    }
    case UUID: {
      Ref raw = bytes16(v.data, j, 16);
      return check(PyObject_CallFunctionObjArgs(value_helpers().uuid_from_bytes, raw.get(), nullptr));
    }
    case DECIMAL128: {
      Ref raw = bytes16(v.data, j, 16);
      const LogicalType* logical = core.logical();
      // Without a logical descriptor the decimal gets scale 0.
      Ref scale = check(PyLong_FromLong(logical == nullptr ? 0 : logical->scale));
      return check(PyObject_CallFunctionObjArgs(value_helpers().decimal_from_bytes, raw.get(),
                                                scale.get(), nullptr));
    }
    case FIXED_DIM_102: {
      const uint64_t width = tolvek_type_itemsize(v.type, core.logical());
      // The item size comes from the descriptor's dimension, so a missing one yields 0 and no slot
      // can be located.
      if (width == 0) raise(PyExc_ValueError, "a fixed_dim column without a dimension has no values");
      return bytes16(v.data, j, width);
    }
    case VARCHAR:
    case STRING_ALIAS_63:
    case STRING_ALIAS_65:
    case VARBINARY: {
      std::string_view s;
      // A lengths-only read raises rather than returning a partial string.
      if (!string_at(v, j, &s)) {
        raisef(PyExc_ValueError, "row %u: the bytes of this string were not loaded (lengths-only read)", row);
      }
      if (v.type == VARBINARY) return check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
      // surrogateescape lets invalid UTF-8 decode without raising, keeping the bad bytes as lone
      // surrogates.
      return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
    }
    case ARRAY: {
      // The guard bounds how deeply nested arrays may recurse through row_value.
      RecursionGuard guard(" while reading the elements of an array vector");
      std::shared_ptr<const VectorCore> child = core.child();
      if (!child) raise(PyExc_ValueError, "this array column carries no element column");
      // Offsets at slots j and j + 1 delimit child rows: offsets 4 and 7 give a three-item list of
      // child rows 4, 5 and 6; end at or below begin gives an empty list.
      const int32_t begin = load<int32_t>(v.data, j);
      const int32_t end = load<int32_t>(v.data, uint64_t{j} + 1);
      Ref list = check(PyList_New(end > begin ? end - begin : 0));
      for (int32_t k = begin; k < end; ++k) {
        // PyList_SET_ITEM steals the reference, hence release().
        PyList_SET_ITEM(list.get(), k - begin, row_value(*child, static_cast<uint32_t>(k)).release());
      }
      return list;
    }
    default:
      raisef(PyExc_ValueError, "type code %u has no Python values", v.type);
  }
}

Ref rows_list(const VectorCore& core) {
  const uint32_t n = core.view.length;
  Ref list = check(PyList_New(n));
  // Rows are read by logical index, so the list follows the selection, not the physical order.
  for (uint32_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, row_value(core, i).release());
  return list;
}

namespace {

bool logical_equal(const LogicalType* a, const LogicalType* b) {
  // Identical pointers, including two nulls, are equal; exactly one null is not.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return logical_type_same(*a, *b);
}

bool values_equal(const VectorCore& a, uint32_t ra, const VectorCore& b, uint32_t rb) {
  const TolvekVector& va = a.view;
  const TolvekVector& vb = b.view;
  const bool na = row_is_null(va, ra);
  const bool nb = row_is_null(vb, rb);
  // A null row equals only another null row.
  if (na || nb) return na && nb;
  const uint32_t ja = va.selection[ra];
  const uint32_t jb = vb.selection[rb];
  switch (va.type) {
    case FLOAT32: {
      const float x = load<float>(va.data, ja), y = load<float>(vb.data, jb);
      // NaN matches NaN here, unlike plain ==.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case FLOAT64: {
      const double x = load<double>(va.data, ja), y = load<double>(vb.data, jb);
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case BOOL: {
      const bool x = (static_cast<const uint8_t*>(va.data)[ja >> 3] >> (ja & 7)) & 1;
      const bool y = (static_cast<const uint8_t*>(vb.data)[jb >> 3] >> (jb & 7)) & 1;
      return x == y;
    }
    case VARCHAR:
    case STRING_ALIAS_63:
    case STRING_ALIAS_65:
    case VARBINARY: {
      std::string_view x, y;
      const bool hx = string_at(va, ja, &x), hy = string_at(vb, jb, &y);
      if (hx && hy) return x == y;
      // Without their bytes, strings compare by what the slots hold.
      const auto* sx = static_cast<const TolvekStringBuffer*>(va.data)->slots + ja;
      const auto* sy = static_cast<const TolvekStringBuffer*>(vb.data)->slots + jb;
      // A loaded string never equals an unloaded one; two unloaded strings match on length and
      // prefix alone.
      return !hx && !hy && sx->length == sy->length && sx->prefix == sy->prefix;
    }
    case ARRAY: {
      std::shared_ptr<const VectorCore> ca = a.child(), cb = b.child();
      if (!ca || !cb) return !ca && !cb;
      const int32_t ba = load<int32_t>(va.data, ja), ea = load<int32_t>(va.data, uint64_t{ja} + 1);
      const int32_t bb = load<int32_t>(vb.data, jb), eb = load<int32_t>(vb.data, uint64_t{jb} + 1);
      // Arrays of different lengths differ before any element is read.
      if (ea - ba != eb - bb) return false;
      // Element columns must agree in type and descriptor before their rows are compared.
      if (ca->view.type != cb->view.type || !logical_equal(ca->logical(), cb->logical())) return false;
      for (int32_t k = 0; k < ea - ba; ++k) {
        if (!values_equal(*ca, static_cast<uint32_t>(ba + k), *cb, static_cast<uint32_t>(bb + k))) return false;
      }
      return true;
    }
    default: {
      const uint64_t width = tolvek_type_itemsize(va.type, a.logical());
      // A zero item size leaves no bytes to compare, so such rows count as equal.
      if (width == 0) return true;
      // Raw bytes are compared, so only identical bit patterns match.
      return std::memcmp(static_cast<const uint8_t*>(va.data) + ja * width,
                         static_cast<const uint8_t*>(vb.data) + jb * width, width) == 0;
    }
  }
}

// Same type and descriptor, down through the element columns of arrays.
bool same_types(const VectorCore& a, const VectorCore& b) {
  // Descriptors compare by content through logical_equal, not by pointer alone.
  if (a.view.type != b.view.type || !logical_equal(a.logical(), b.logical())) return false;
  if (a.view.type != ARRAY) return true;
  RecursionGuard guard(" while comparing array vectors");
  std::shared_ptr<const VectorCore> ca = a.child(), cb = b.child();
  if (!ca || !cb) return !ca && !cb;
  return same_types(*ca, *cb);
}

}  // namespace

bool columns_equal(const VectorCore& a, const VectorCore& b) {
  // Rows are compared by logical index, so columns with different selections or physical layouts
  // can still be equal.
  if (a.view.length != b.view.length || !same_types(a, b)) return false;
  for (uint32_t i = 0; i < a.view.length; ++i) {
    if (!values_equal(a, i, b, i)) return false;
  }
  return true;
}

}  // namespace tolvek_py
