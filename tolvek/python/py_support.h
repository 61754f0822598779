// Small pieces every file of the extension uses: owned references, the
// "a Python exception is already set" signal, and the one translation of C++
// exceptions into Python exceptions at the boundary of every entry point.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "tolvek/python/cxx_thread_state.h"

namespace tolvek_py {

// Thrown after a Python exception has been set; the entry point returns its
// failure value and leaves the exception as it is.
struct PyErrorSet {};

// An owned reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A new reference, or PyErrorSet when the call that made it failed.
inline Ref check(PyObject* p) {
  if (p == nullptr) throw PyErrorSet{};
  return Ref(p);
}
inline void check_status(int rc) {
  if (rc < 0) throw PyErrorSet{};
}

[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PyErrorSet{};
}

template <class... A>
[[noreturn]] inline void raisef(PyObject* type, const char* format, A... args) {
  PyErr_Format(type, format, args...);
  throw PyErrorSet{};
}

// Bounds the native recursion over nested values by the interpreter's
// recursion limit (RecursionError), so deep nesting cannot exhaust the stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw PyErrorSet{};
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// Sets the Python exception matching the exception in flight. Call from a
// catch (...) block only.
inline void set_error_from_current_exception() {
  try {
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_cast& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::bad_typeid& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::ios_base::failure& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::underflow_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

// Runs `body` and turns anything it throws into a set Python exception and
// `failure`. No C++ exception leaves an entry point. Every entry point that
// can throw starts here, so this is where the thread's C++ runtime state is
// made.
template <class R, class F>
R guarded(R failure, F&& body) noexcept {
  make_cxx_thread_state();
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return failure;
  }
}

}  // namespace tolvek_py
