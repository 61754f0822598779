// Internal interface of the Python module vinlo.vinlo_native: the
// process-wide state the exec step builds, the status and exception mapping,
// and the argument conversions every function shares.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/python/cxx_thread_state.h"
#include "vinlo/src/common/status.h"

namespace vinlo_py {

// What the module registers in place of each function, method, getter and
// slot that runs library code: entry<f> makes the thread's C++ runtime state
// (tolvek/python/cxx_thread_state.h) before f can allocate, then calls f.
template <auto F>
struct Entry;
template <class R, class... A, R (*F)(A...)>
struct Entry<F> {
  static R call(A... args) {
    tolvek_py::make_cxx_thread_state();
    return F(args...);
  }
};
template <auto F>
inline constexpr auto entry = &Entry<F>::call;

// The sibling module's two conversions, taken from its capsule table.
using MorselToCxx = std::shared_ptr<CxxMorsel> (*)(PyObject* morsel);
using CxxToMorsel = PyObject* (*)(std::shared_ptr<CxxMorsel> morsel);

inline constexpr char kModuleName[] = "vinlo.vinlo_native";

// One instance per process, written only by the create and exec steps (under
// the import lock) and read afterwards.
struct ModuleState {
  PyObject* vinlo_error = nullptr;   // the exception class
  PyObject* code_names = nullptr;    // _CODE_NAMES, looked up at each failure
  PyTypeObject* morsel_type = nullptr;
  PyTypeObject* vector_type = nullptr;
  MorselToCxx morsel_to_cxx = nullptr;
  CxxToMorsel cxx_to_morsel = nullptr;
  PyObject* empty_buffer_args = nullptr;      // ("Truncated", "empty buffer")
  PyObject* already_finished_args = nullptr;  // ("Malformed", "this VinloWriter is already finished")
};
ModuleState& state();

// Raises VinloError(<code name>, <message>) for a failed status and returns
// false; returns true for Ok. The caller holds the interpreter lock.
bool check(const vinlo::Status& status);
// Raises VinloError with a prepared (code, message) tuple.
void raise_vinlo_error(PyObject* args);
// Raises VinloError("Malformed", message).
void raise_malformed(PyObject* message);

// Sets the Python exception matching the current C++ exception; call inside a
// catch block, with the interpreter lock held.
void set_error_from_exception(std::exception_ptr e);

// Runs `work` (which returns a vinlo::Status) with the interpreter lock
// released. An exception thrown inside is caught there and raised as its
// Python counterpart once the lock is back; the status goes through check().
template <class Work>
bool call_unlocked(Work&& work) {
  vinlo::Status status;
  std::exception_ptr thrown;
  Py_BEGIN_ALLOW_THREADS
  try {
    status = work();
  } catch (...) {
    thrown = std::current_exception();
  }
  Py_END_ALLOW_THREADS
  if (thrown) {
    set_error_from_exception(thrown);
    return false;
  }
  return check(status);
}

// ------------------------------------------------------------ arguments

// A byte buffer borrowed from the caller for the length of one call. The
// buffer stays exported (a bytearray cannot be resized) until destruction.
class BorrowedBytes {
 public:
  BorrowedBytes() = default;
  ~BorrowedBytes() {
    if (held_) PyBuffer_Release(&view_);
  }
  BorrowedBytes(const BorrowedBytes&) = delete;
  BorrowedBytes& operator=(const BorrowedBytes&) = delete;

  // Exports `obj` as a one-dimensional C-contiguous buffer of one-byte items
  // ("B", "c" or "?"); `name` is the parameter's name for the None message.
  bool acquire(PyObject* obj, const char* name);
  const void* data() const { return view_.buf; }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Integer conversions with the module's messages: an int, or an object whose
// type supplies __int__.
bool to_uint32(PyObject* obj, uint32_t* out);
bool to_uint64(PyObject* obj, uint64_t* out);
bool to_int32(PyObject* obj, int32_t* out);

// obj.encode("utf-8") as a byte string; the result must be bytes-like.
bool encode_utf8(PyObject* obj, std::string* out);
// The same for a file-system path: a NUL byte inside raises ValueError
// "embedded null byte", as the os functions do.
bool encode_path(PyObject* obj, std::string* out);

// Calls `each(item)` for every item of `iterable` (a list or tuple directly,
// anything else through its iterator); stops at the first false.
template <class Each>
bool for_each_item(PyObject* iterable, Each&& each) {
  if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
    // Index each time: the callback may run Python code that changes a list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(iterable); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(iterable, i);
      Py_INCREF(item);
      const bool ok = each(item);
      Py_DECREF(item);
      if (!ok) return false;
    }
    return true;
  }
  PyObject* it = PyObject_GetIter(iterable);
  if (it == nullptr) return false;
  PyObject* item;
  while ((item = PyIter_Next(it)) != nullptr) {
    const bool ok = each(item);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(it);
      return false;
    }
  }
  Py_DECREF(it);
  return !PyErr_Occurred();
}

// TypeError "Argument 'name' has incorrect type (expected X, got Y)" unless
// `obj` is an instance of `type` (subclasses included).
bool check_instance(PyObject* obj, PyTypeObject* type, const char* name);

// Shared by write_morsel, migrate and VinloWriter: fills `options` (which the
// caller prepared at its defaults) from the keyword values.
struct WriteKeywords {
  PyObject* read_acceleration;
  PyObject* codec;
  PyObject* zstd_level;
  PyObject* bloom_columns;
  PyObject* bloom_false_positive_rate;
  PyObject* field_ids;
  PyObject* created_at_unix_us;
  PyObject* writer_tag;
  PyObject* block_row_groups;  // null: keep the default
  PyObject* scratch_path;      // null or None: keep it empty
};
}  // namespace vinlo_py

namespace vinlo {
struct WriteOptions;
}

namespace vinlo_py {
bool fill_write_options(vinlo::WriteOptions* options, const WriteKeywords& kw);

// The default values of the write keywords, made by the exec step
// (make_write_defaults, false with a Python error set when it fails).
struct WriteDefaults {
  PyObject* false_ = nullptr;
  PyObject* true_ = nullptr;
  PyObject* codec_none = nullptr;
  PyObject* zero = nullptr;
  PyObject* rate = nullptr;  // 0.05
  PyObject* empty_tag = nullptr;
  PyObject* block_row_groups = nullptr;  // 4
};
bool make_write_defaults();
const WriteDefaults& write_defaults();

// Module functions and the writer class, created by the exec step.
bool add_read_functions(PyObject* module);
bool add_write_functions(PyObject* module);
bool ready_writer_type(PyObject* module);

// Creates a function object from a method definition whose lifetime is the
// process's, with __module__ set, and binds it in `module`.
bool add_function(PyObject* module, PyMethodDef* def);

}  // namespace vinlo_py
