// Argument conversions shared by every function of the module: borrowed byte
// buffers, fixed-width integers, UTF-8 encodings and type checks, each with
// the interpreter's usual wording.
#include <cstring>

#include "vinlo/src/python/native_module.h"

namespace vinlo_py {
namespace {

// Quoted C name of a one-character buffer format, for the dtype message.
std::string describe_format(const char* format) {
  if (format[0] != '\0' && format[1] == '\0') {
    switch (format[0]) {
      case 'b': return "'signed char'";
      case 'h': return "'short'";
      case 'H': return "'unsigned short'";
      case 'i': return "'int'";
      case 'I': return "'unsigned int'";
      case 'l': return "'long'";
      case 'L': return "'unsigned long'";
      case 'q': return "'long long'";
      case 'Q': return "'unsigned long long'";
      case 'f': return "'float'";
      case 'd': return "'double'";
      default: break;
    }
  }
  return std::string("'") + format + "'";
}

// A new reference to an int: `obj` itself, or the result of its __int__.
PyObject* as_int(PyObject* obj) {
  if (PyLong_Check(obj)) {
    Py_INCREF(obj);
    return obj;
  }
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  if (nb == nullptr || nb->nb_int == nullptr) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  PyObject* result = nb->nb_int(obj);
  if (result != nullptr && !PyLong_Check(result)) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

// Reads an unsigned value of at most `max`, or fails with the module's
// messages naming `type_name`.
bool to_unsigned(PyObject* obj, uint64_t max, const char* type_name, uint64_t* out) {
  PyObject* value = as_int(obj);
  if (value == nullptr) return false;
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
  bool ok = true;
  uint64_t result = 0;
  if (small == -1 && overflow == 0 && PyErr_Occurred()) {
    ok = false;
  } else if (overflow < 0 || (overflow == 0 && small < 0)) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", type_name);
    ok = false;
  } else if (overflow == 0) {
    result = static_cast<uint64_t>(small);
  } else if (max < UINT64_MAX) {
    result = max + 1;  // too large; reported below
  } else {
    // Beyond long long: only a full 64-bit target can hold it, and the
    // interpreter reports values past 2^64 - 1 itself.
    result = PyLong_AsUnsignedLongLong(value);
    if (result == static_cast<uint64_t>(-1) && PyErr_Occurred()) ok = false;
  }
  Py_DECREF(value);
  if (!ok) return false;
  if (result > max) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", type_name);
    return false;
  }
  *out = result;
  return true;
}

}  // namespace

bool BorrowedBytes::acquire(PyObject* obj, const char* name) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", name);
    return false;
  }
  // Read-only request with strides, so that shape and contiguity can be
  // checked and reported here rather than refused by the exporter.
  if (PyObject_GetBuffer(obj, &view_, PyBUF_FORMAT | PyBUF_STRIDES) < 0) return false;
  held_ = true;
  if (view_.ndim != 1) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1,
                 view_.ndim);
    return false;
  }
  if (!PyBuffer_IsContiguous(&view_, 'C')) {
    PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
    return false;
  }
  const char* format = view_.format != nullptr ? view_.format : "B";
  // Byte order marks mean nothing for one-byte items.
  if (format[0] == '@' || format[0] == '=' || format[0] == '<' || format[0] == '>' || format[0] == '!') {
    ++format;
  }
  if (view_.itemsize != 1) {
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                 view_.itemsize, view_.itemsize == 1 ? "" : "s", "unsigned char",
                 static_cast<Py_ssize_t>(1), "");
    return false;
  }
  const bool byte_format =
      format[0] != '\0' && format[1] == '\0' && (format[0] == 'B' || format[0] == 'c' || format[0] == '?');
  if (!byte_format) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                 "unsigned char", "'", describe_format(format).c_str());
    return false;
  }
  return true;
}

bool to_uint32(PyObject* obj, uint32_t* out) {
  uint64_t v = 0;
  if (!to_unsigned(obj, UINT32_MAX, "uint32_t", &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool to_uint64(PyObject* obj, uint64_t* out) { return to_unsigned(obj, UINT64_MAX, "uint64_t", out); }

bool to_int32(PyObject* obj, int32_t* out) {
  PyObject* value = as_int(obj);
  if (value == nullptr) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  Py_DECREF(value);
  if (v == -1 && overflow == 0 && PyErr_Occurred()) return false;
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

bool encode_utf8(PyObject* obj, std::string* out) {
  PyObject* encoded = PyObject_CallMethod(obj, "encode", "s", "utf-8");
  if (encoded == nullptr) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  bool ok = true;
  if (PyBytes_Check(encoded)) {
    data = PyBytes_AS_STRING(encoded);
    size = PyBytes_GET_SIZE(encoded);
  } else if (PyByteArray_Check(encoded)) {
    data = PyByteArray_AS_STRING(encoded);
    size = PyByteArray_GET_SIZE(encoded);
  } else {
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(encoded)->tp_name);
    ok = false;
  }
  if (ok) {
    try {
      out->assign(data, static_cast<std::size_t>(size));
    } catch (...) {
      set_error_from_exception(std::current_exception());
      ok = false;
    }
  }
  Py_DECREF(encoded);
  return ok;
}

bool encode_path(PyObject* obj, std::string* out) {
  if (!encode_utf8(obj, out)) return false;
  // The C library would silently cut the path at the first NUL and open
  // another file than the one named.
  if (std::memchr(out->data(), '\0', out->size()) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  return true;
}

bool check_instance(PyObject* obj, PyTypeObject* type, const char* name) {
  const int is = PyObject_TypeCheck(obj, type);
  if (is) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, type->tp_name, Py_TYPE(obj)->tp_name);
  return false;
}

}  // namespace vinlo_py
