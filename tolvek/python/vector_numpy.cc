/*
 * Turns a vector's rows into a numpy array. to_numpy picks one of four paths: a read-only view
 * with no copy for a dense vector whose type has a numpy dtype; a copied gather through the
 * selection for a non-dense one; bit unpacking plus a take for BOOL; and a per-row object array
 * for everything else. The view and BOOL paths wrap the column's memory in a BufferObject that
 * holds the VectorCore, so the numpy array keeps the buffers alive through its base. Rows with
 * nulls come back as a numpy.ma.MaskedArray built from the validity bits. ready_buffer_type must
 * run before export_bytes allocates its first BufferObject.
 */
#include "tolvek/python/vector_numpy.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "tolvek/python/value_helpers.h"
#include "tolvek/python/vector_values.h"

namespace tolvek_py {
namespace {

// Exports a read-only byte range of a column's memory, which it keeps alive;
// numpy arrays made over it hold it as their base.
struct BufferObject {
  PyObject_HEAD
  std::shared_ptr<const VectorCore> core;
  const void* data;
  Py_ssize_t size;
};

// Filled in field by field when the module loads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject BufferType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

int buffer_get(PyObject* self, Py_buffer* view, int flags) {
  auto* b = reinterpret_cast<BufferObject*>(self);
  static const char empty = 0;
  // A null data pointer is replaced by a static byte, so PyBuffer_FillInfo is always given a
  // non-null address.
  void* data = const_cast<void*>(b->data != nullptr ? b->data : &empty);
  return PyBuffer_FillInfo(view, self, data, b->size, /*readonly=*/1, flags);
}

// Only the get hook is set; the view borrows memory owned through `core`, and PyBuffer_FillInfo
// makes the view hold a reference to this exporter.
PyBufferProcs buffer_procs = {buffer_get, nullptr};

void buffer_dealloc(PyObject* self) {
  // tp_alloc hands out raw memory and export_bytes builds `core` with placement new, so its
  // destructor has to be run here by hand before tp_free.
  reinterpret_cast<BufferObject*>(self)->core.~shared_ptr();
  Py_TYPE(self)->tp_free(self);
}

Ref export_bytes(const std::shared_ptr<const VectorCore>& core, const void* data, uint64_t size) {
  Ref obj = check(BufferType.tp_alloc(&BufferType, 0));
  auto* b = reinterpret_cast<BufferObject*>(obj.get());
  // Placement new is used because the field sits in memory Python allocated; assigning to it would
  // run operator= on a shared_ptr that was never constructed.
  new (&b->core) std::shared_ptr<const VectorCore>(core);
  b->data = data;
  b->size = static_cast<Py_ssize_t>(size);
  return obj;
}

// The numpy dtype of a fixed-width type's physical values, or null.
Ref dtype_of(PyObject* numpy, uint32_t code, uint64_t width) {
  const char* spec = nullptr;
  switch (code) {
    case INT8: spec = "i1"; break;
    case INT16: spec = "i2"; break;
    case INT32: case INT32_ALIAS_30: case INT32_ALIAS_41: spec = "i4"; break;
    case INT64: case INT64_ALIAS_5: case INT64_ALIAS_40: case INT64_ALIAS_42: spec = "i8"; break;
    case UINT8: spec = "u1"; break;
    case UINT16: spec = "u2"; break;
    case UINT32: spec = "u4"; break;
    case UINT64: spec = "u8"; break;
    case FLOAT32: spec = "f4"; break;
    case FLOAT64: spec = "f8"; break;
    case INTERVAL:
      // Interval values map to a record of two little-endian int64 fields, months then micros.
      return check(PyObject_CallMethod(numpy, "dtype", "([(ss)(ss)])", "months", "<i8", "micros", "<i8"));
    case UUID: case DECIMAL128: case FIXED_DIM_102: {
      // These types are exported as opaque numpy void records of the type's itemsize, e.g. width
      // 16 gives dtype "V16". Without a width there is no dtype, and to_numpy falls back to an
      // object array.
      if (width == 0) return Ref();
      char v[32];
      std::snprintf(v, sizeof v, "V%llu", static_cast<unsigned long long>(width));
      return check(PyObject_CallMethod(numpy, "dtype", "s", v));
    }
    default: return Ref();
  }
  return check(PyObject_CallMethod(numpy, "dtype", "s", spec));
}

// numpy bool array of the null rows.
Ref null_mask(PyObject* numpy, const std::shared_ptr<const VectorCore>& core) {
  const TolvekVector& v = core->view;
  // The mask starts all false, so the loop only has to mark the rows that are null.
  Ref mask = check(PyObject_CallMethod(numpy, "zeros", "Is", v.length, "?"));
  Py_buffer view;
  check_status(PyObject_GetBuffer(mask.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
  auto* out = static_cast<uint8_t*>(view.buf);
  // Validity is looked up by row index i, not by the row's physical position, so the mask lines up
  // with the rows as numpy sees them.
  for (uint32_t i = 0; i < v.length; ++i) out[i] = tolvek_row_valid(v.validity, i) ? 0 : 1;
  PyBuffer_Release(&view);
  return mask;
}

Ref masked(PyObject* numpy, Ref values, const std::shared_ptr<const VectorCore>& core) {
  // With no nulls the plain array is returned as is, so a dense vector without nulls stays a bare
  // view rather than a MaskedArray.
  if (null_count(core->view) == 0) return values;
  Ref mask = null_mask(numpy, core);
  Ref ma = check(PyObject_GetAttrString(numpy, "ma"));
  return check(PyObject_CallMethod(ma.get(), "MaskedArray", "OO", values.get(), mask.get()));
}

// The selection as a numpy uint32 array (a view; the core stays alive).
Ref selection_array(PyObject* numpy, const std::shared_ptr<const VectorCore>& core) {
  const TolvekVector& v = core->view;
  Ref raw = export_bytes(core, v.selection, uint64_t{v.length} * 4);
  // The selection is exported as length * 4 bytes and read as native-order uint32, one entry per
  // row.
  return check(PyObject_CallMethod(numpy, "frombuffer", "Os", raw.get(), "u4"));
}

// A fixed W lets each memcpy run with a constant size instead of a runtime one.
template <size_t W>
void gather_rows(uint8_t* out, const uint8_t* data, const uint32_t* sel, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) std::memcpy(out + uint64_t{i} * W, data + uint64_t{sel[i]} * W, W);
}

// A new array of the rows' values, one copy: value i is data[selection[i]].
Ref gather(PyObject* numpy, const TolvekVector& v, uint64_t width, PyObject* dtype) {
  // An uninitialised array is enough because every one of the length rows is written below.
  Ref out = check(PyObject_CallMethod(numpy, "empty", "IO", v.length, dtype));
  Py_buffer view;
  check_status(PyObject_GetBuffer(out.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
  auto* dst = static_cast<uint8_t*>(view.buf);
  const auto* data = static_cast<const uint8_t*>(v.data);
  // Example: width 4 and selection [2, 0] copy data bytes 8..11 into out bytes 0..3, and data
  // bytes 0..3 into out bytes 4..7.
  switch (width) {
    case 1: gather_rows<1>(dst, data, v.selection, v.length); break;
    case 2: gather_rows<2>(dst, data, v.selection, v.length); break;
    case 4: gather_rows<4>(dst, data, v.selection, v.length); break;
    case 8: gather_rows<8>(dst, data, v.selection, v.length); break;
    case 16: gather_rows<16>(dst, data, v.selection, v.length); break;
    // Widths outside the specialised set, such as a 12-byte void record, use the same copy with a
    // runtime size.
    default:
      for (uint32_t i = 0; i < v.length; ++i) {
        std::memcpy(dst + uint64_t{i} * width, data + uint64_t{v.selection[i]} * width, width);
      }
  }
  PyBuffer_Release(&view);
  return out;
}

// Each row's Python value from row_value is stored in an object-dtype array, one SetItem per row.
Ref object_array(PyObject* numpy, const VectorCore& core) {
  const uint32_t n = core.view.length;
  Ref out = check(PyObject_CallMethod(numpy, "empty", "Is", n, "O"));
  for (uint32_t i = 0; i < n; ++i) {
    Ref value = row_value(core, i);
    check_status(PySequence_SetItem(out.get(), i, value.get()));
  }
  return out;
}

}  // namespace

bool ready_buffer_type() {
  // Called at module load; without Py_TPFLAGS_BASETYPE the type cannot be subclassed.
  BufferType.tp_name = "tolvek._native._VectorBuffer";
  BufferType.tp_basicsize = sizeof(BufferObject);
  BufferType.tp_dealloc = buffer_dealloc;
  BufferType.tp_as_buffer = &buffer_procs;
  BufferType.tp_flags = Py_TPFLAGS_DEFAULT;
  BufferType.tp_doc = "Read-only bytes of a vector's buffer.";
  return PyType_Ready(&BufferType) == 0;
}

Ref to_numpy(const std::shared_ptr<const VectorCore>& core, bool zero_copy_only) {
  PyObject* numpy = require_numpy();
  const TolvekVector& v = core->view;
  // The width comes from the physical code and the logical type together; dtype_of uses it only
  // for the void-record types.
  const uint64_t width = tolvek_type_itemsize(v.type, core->logical());
  Ref dtype = dtype_of(numpy, v.type, width);
  // SEL_IDENTITY means row i is data value i, so the first length values of data are exactly the
  // rows.
  const bool dense = (v.flags & SEL_IDENTITY) != 0;
  if (dtype && dense) {
    // Only length * width bytes are exposed, so the view never reaches data past the last row.
    Ref raw = export_bytes(core, v.data, uint64_t{v.length} * width);
    Ref view = check(PyObject_CallMethod(numpy, "frombuffer", "OO", raw.get(), dtype.get()));
    return masked(numpy, std::move(view), core);
  }
  // Every path below copies, so with zero_copy_only set the call stops here with ValueError.
  if (zero_copy_only) {
    raise(PyExc_ValueError, "this vector cannot be viewed without a copy (not a dense fixed-width vector)");
  }
  if (dtype) return masked(numpy, gather(numpy, v, width, dtype.get()), core);
  if (v.type == BOOL) {
    // BOOL data is bit-packed: data_length bits rounded up to whole bytes, e.g. 10 values take 2
    // bytes.
    Ref raw = export_bytes(core, v.data, (uint64_t{v.data_length} + 7) / 8);
    Ref bytes = check(PyObject_CallMethod(numpy, "frombuffer", "Os", raw.get(), "u1"));
    // count drops the padding bits of the last byte. Little bit order reads value j from bit j % 8
    // of byte j / 8.
    Ref kwargs = check(Py_BuildValue("{s:I,s:s}", "count", v.data_length, "bitorder", "little"));
    Ref unpack = check(PyObject_GetAttrString(numpy, "unpackbits"));
    Ref args = check(PyTuple_Pack(1, bytes.get()));
    Ref bits = check(PyObject_Call(unpack.get(), args.get(), kwargs.get()));
    Ref bools = check(PyObject_CallMethod(bits.get(), "astype", "s", "?"));
    Ref sel = selection_array(numpy, core);
    // take applies the selection to the unpacked physical values, giving one bool per row.
    Ref taken = check(PyObject_CallMethod(bools.get(), "take", "O", sel.get()));
    return masked(numpy, std::move(taken), core);
  }
  // Anything that has no dtype and is not BOOL is built row by row.
  return object_array(numpy, *core);
}

}  // namespace tolvek_py
