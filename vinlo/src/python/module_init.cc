// Loading vinlo.vinlo_native: the entry point, the create and exec steps of
// multi-phase initialisation, the binding to the sibling tolvek modules, and
// the exception class with its code-name table.
#include <cstdio>
#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "tolvek/python/cxx_thread_state.h"
#include "vinlo/src/python/native_module.h"

namespace vinlo_py {
namespace {

// Set by the create step: the module serves one interpreter per process.
int64_t g_interpreter_id = -1;
// Kept apart from the id, so no id value has to stand for "not yet recorded".
bool g_interpreter_recorded = false;
// Set by a successful exec step: the module is initialised once per process.
PyObject* g_module = nullptr;

// import_capsule compares these strings with the capsule names byte for byte; any difference
// refuses the import.
constexpr char kMorselToCxxSignature[] =
    "std::shared_ptr<CxxMorsel>  (struct __pyx_obj_6tolvek_7morsels_6morsel_Morsel *)";
constexpr char kCxxToMorselSignature[] =
    "struct __pyx_obj_6tolvek_7morsels_6morsel_Morsel *(std::shared_ptr<CxxMorsel> )";

// Instance sizes of the sibling types this module was built against.
constexpr Py_ssize_t kVectorInstanceBytes = 40;
constexpr Py_ssize_t kMorselInstanceBytes = 80;

// The exception class is ordinary Python: its __init__ formats "code:
// message" exactly as str.format does, which is what callers see.
constexpr char kVinloErrorSource[] =
    "class VinloError(Exception):\n"
    "    \"\"\"A vinlo read or write failed. `code` is the Status code name.\"\"\"\n"
    "    def __init__(self, code, message):\n"
    "        self.code = code\n"
    "        super().__init__(f'{code}: {message}')\n";

// The first call records the interpreter's id, and a call from any other interpreter raises
// ImportError. Once an exec step has succeeded, the stored module is returned with a new
// reference, and module_exec then sees the same object and returns 0.
PyObject* module_create(PyObject* spec, PyModuleDef*) {
  PyInterpreterState* interp = PyThreadState_Get()->interp;
  const int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (!g_interpreter_recorded) {
    g_interpreter_id = id;
    g_interpreter_recorded = true;
  } else if (id != g_interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (module == nullptr) return nullptr;
  PyObject* ns = PyModule_GetDict(module);
  static const struct {
    const char* from;
    const char* to;
    bool skip_none;
  } copies[] = {{"loader", "__loader__", false},
                {"origin", "__file__", false},
                {"parent", "__package__", false},
                {"submodule_search_locations", "__path__", true}};
  for (const auto& c : copies) {
    PyObject* value = PyObject_GetAttrString(spec, c.from);
    if (value == nullptr) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        continue;
      }
      Py_DECREF(module);
      return nullptr;
    }
    int rc = 0;
    if (!(c.skip_none && value == Py_None)) rc = PyDict_SetItemString(ns, c.to, value);
    Py_DECREF(value);
    if (rc < 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  return module;
}

// Returns true when the versions match or the runtime string does not parse. It returns false only
// if the warning is raised as an exception. A module built for 3.11 and run on 3.12 warns and
// still loads.
bool warn_on_version_mismatch() {
  int major = 0, minor = 0;
  if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2) return true;
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
  char text[200];
  std::snprintf(text, sizeof text, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", major, minor);
  return PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) == 0;
}

PyObject* make_pair(const char* a, const char* b) { return Py_BuildValue("(ss)", a, b); }

// Each pair is built only if it is missing, so a second call keeps the existing tuples. Each holds
// a code name and a message.
bool build_constants() {
  ModuleState& s = state();
  if (s.empty_buffer_args == nullptr) s.empty_buffer_args = make_pair("Truncated", "empty buffer");
  if (s.already_finished_args == nullptr) {
    s.already_finished_args = make_pair("Malformed", "this VinloWriter is already finished");
  }
  return s.empty_buffer_args != nullptr && s.already_finished_args != nullptr &&
         make_write_defaults();
}

// Imports module.attr, which must be a type whose instances are `expected`
// bytes: smaller is refused, larger only warned about.
PyTypeObject* import_sized_type(const char* module_name, const char* attr, Py_ssize_t expected) {
  // Returns a new reference to the type on success. The module is released right away; the
  // attribute keeps its own reference.
  PyObject* module = PyImport_ImportModule(module_name);
  if (module == nullptr) return nullptr;
  PyObject* obj = PyObject_GetAttrString(module, attr);
  Py_DECREF(module);
  if (obj == nullptr) return nullptr;
  if (!PyType_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, attr);
    Py_DECREF(obj);
    return nullptr;
  }
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(obj);
  const Py_ssize_t actual = type->tp_basicsize;
  if (actual != expected) {
    char text[640];
    std::snprintf(text, sizeof text,
                  "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd "
                  "from C header, got %zd from PyObject",
                  module_name, attr, expected, actual);
    // An instance smaller than expected is refused with ValueError. A larger one only warns,
    // unless the warning is raised as an exception.
    if (actual < expected) {
      PyErr_SetString(PyExc_ValueError, text);
      Py_DECREF(obj);
      return nullptr;
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text, 0) < 0) {
      Py_DECREF(obj);
      return nullptr;
    }
  }
  return type;
}

void* import_capsule(PyObject* capi, const char* module_name, const char* function,
                     const char* signature) {
  // A borrowed entry of the caller's dict, used only while the caller still holds capi.
  PyObject* entry = PyDict_GetItemString(capi, function);  // borrowed
  if (entry == nullptr) {
    PyErr_Format(PyExc_ImportError, "%.200s does not export expected C function %.200s",
                 module_name, function);
    return nullptr;
  }
  // A non-capsule entry has no name and is reported as "a non-capsule".
  const char* name = PyCapsule_CheckExact(entry) ? PyCapsule_GetName(entry) : nullptr;
  if (name == nullptr || std::strcmp(name, signature) != 0) {
    PyErr_Format(PyExc_TypeError,
                 "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                 module_name, function, signature,
                 PyCapsule_CheckExact(entry) ? (name != nullptr ? name : "") : "a non-capsule");
    return nullptr;
  }
  return PyCapsule_GetPointer(entry, name);
}

// The types are stored before the capsules are looked up, so if capsule binding fails they stay in
// the state. Py_XSETREF releases any type held before.
bool bind_siblings() {
  ModuleState& s = state();
  constexpr char kVectorModule[] = "tolvek.vectors.vector";
  constexpr char kMorselModule[] = "tolvek.morsels.morsel";
  PyTypeObject* vector = import_sized_type(kVectorModule, "Vector", kVectorInstanceBytes);
  if (vector == nullptr) return false;
  PyTypeObject* morsel = import_sized_type(kMorselModule, "Morsel", kMorselInstanceBytes);
  if (morsel == nullptr) {
    Py_DECREF(vector);
    return false;
  }
  Py_XSETREF(s.vector_type, vector);
  Py_XSETREF(s.morsel_type, morsel);

  PyObject* module = PyImport_ImportModule(kMorselModule);
  if (module == nullptr) return false;
  PyObject* capi = PyObject_GetAttrString(module, "__pyx_capi__");
  Py_DECREF(module);
  if (capi == nullptr) return false;
  if (!PyDict_Check(capi)) {
    PyErr_Format(PyExc_TypeError, "%.200s.__pyx_capi__ is not a dict", kMorselModule);
    Py_DECREF(capi);
    return false;
  }
  void* to_cxx = import_capsule(capi, kMorselModule, "morsel_to_cxx", kMorselToCxxSignature);
  // cxx_to_morsel is looked up only when morsel_to_cxx was found, so a null to_morsel covers both
  // failures.
  void* to_morsel =
      to_cxx == nullptr ? nullptr
                        : import_capsule(capi, kMorselModule, "cxx_to_morsel", kCxxToMorselSignature);
  Py_DECREF(capi);
  if (to_morsel == nullptr) return false;
  s.morsel_to_cxx = reinterpret_cast<MorselToCxx>(to_cxx);
  s.cxx_to_morsel = reinterpret_cast<CxxToMorsel>(to_morsel);
  return true;
}

// The class source runs in a fresh dict whose __name__ is the module's name, so the class's
// __module__ names this module. __builtins__ supplies Exception and super.
bool create_vinlo_error(PyObject* module) {
  PyObject* globals = PyDict_New();
  PyObject* name = PyModule_GetNameObject(module);
  PyObject* result = nullptr;
  if (globals != nullptr && name != nullptr &&
      PyDict_SetItemString(globals, "__name__", name) == 0 &&
      PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0) {
    result = PyRun_String(kVinloErrorSource, Py_file_input, globals, globals);
  }
  Py_XDECREF(name);
  Py_XDECREF(result);
  // The class is taken from the dict and given its own reference before the dict is released,
  // since the dict holds the class's only other reference.
  PyObject* cls = result == nullptr ? nullptr : PyDict_GetItemString(globals, "VinloError");
  Py_XINCREF(cls);
  Py_XDECREF(globals);
  if (cls == nullptr) return false;
  // One reference is kept in the state, and the extra one is handed to PyModule_AddObject, which
  // keeps it only on success.
  Py_XSETREF(state().vinlo_error, cls);
  Py_INCREF(cls);
  if (PyModule_AddObject(module, "VinloError", cls) < 0) {
    Py_DECREF(cls);
    return false;
  }
  return true;
}

bool create_code_names(PyObject* module) {
  PyObject* names = PyDict_New();
  if (names == nullptr) return false;
  // Every integer from 1 to the value of Code::OutOfMemory is mapped to its code_name, as an
  // interned string.
  for (int32_t code = 1; code <= static_cast<int32_t>(vinlo::Code::OutOfMemory); ++code) {
    PyObject* key = PyLong_FromLong(code);
    PyObject* value = PyUnicode_InternFromString(vinlo::code_name(static_cast<vinlo::Code>(code)));
    const int rc = key != nullptr && value != nullptr ? PyDict_SetItem(names, key, value) : -1;
    Py_XDECREF(key);
    Py_XDECREF(value);
    if (rc < 0) {
      Py_DECREF(names);
      return false;
    }
  }
  Py_XSETREF(state().code_names, names);
  Py_INCREF(names);
  if (PyModule_AddObject(module, "_CODE_NAMES", names) < 0) {
    Py_DECREF(names);
    return false;
  }
  return true;
}

// g_module is set before the steps run, and the && chain stops at the first step that fails. On
// failure g_module is cleared so a later import can try again, and an ImportError is raised if the
// failing step left no exception set.
int module_exec(PyObject* module) {
  if (g_module != nullptr) {
    if (g_module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'vinlo_native' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  Py_INCREF(module);
  g_module = module;
  const bool ok = PyModule_AddObjectRef(module, "__builtins__", PyEval_GetBuiltins()) == 0 &&
                  warn_on_version_mismatch() && build_constants() && ready_writer_type(module) &&
                  bind_siblings() && create_vinlo_error(module) && create_code_names(module) &&
                  add_read_functions(module) && add_write_functions(module);
  if (ok) return 0;
  Py_CLEAR(g_module);
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init vinlo.vinlo_native");
  return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

constexpr char kModuleDoc[] =
    "Reading, writing and migrating vinlo files.\n"
    "\n"
    "Files come in as bytes-like objects. probe_version(head) and footer_extent(tail,\n"
    "file_bytes) work from the first or the last bytes of a file; read_metadata(file)\n"
    "returns its footer as a dict (schema, row groups with their statistics, sketches);\n"
    "read_row_group_metadata(file, row_group) one row group's column directory; and\n"
    "read_morsel(file, row_group, columns=None) one row group as a tolvek Morsel.\n"
    "\n"
    "write_morsel(morsel, ...) returns the bytes of a file of one row group; VinloWriter\n"
    "builds a file a row group at a time, in memory or streamed to a path; migrate(file)\n"
    "rewrites a version-2 file as version 3.\n"
    "\n"
    "A failure the format library reports raises VinloError, whose `code` is the\n"
    "failure's name (_CODE_NAMES maps code numbers to names); a bad argument raises the\n"
    "matching built-in exception. The interpreter lock is released while a file is\n"
    "parsed or written.";

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "vinlo_native",
    kModuleDoc,
    0,        // all state is process-wide
    nullptr,  // functions are created by the exec step
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ModuleState& state() {
  // A function-local static, built on the first call and shared by every caller in the process.
  static ModuleState s;
  return s;
}

void raise_vinlo_error(PyObject* args) {
  // The error is built by calling the class with the (code, message) tuple and raised with its own
  // type. If the call fails, the exception it raised stays set instead.
  PyObject* error = PyObject_Call(state().vinlo_error, args, nullptr);
  if (error == nullptr) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_DECREF(error);
}

namespace {
void raise_code_message(PyObject* code, PyObject* message) {
  PyObject* args = PyTuple_Pack(2, code, message);
  if (args == nullptr) return;
  raise_vinlo_error(args);
  Py_DECREF(args);
}
}  // namespace

void raise_malformed(PyObject* message) {
  PyObject* code = PyUnicode_FromString("Malformed");
  if (code == nullptr) return;
  raise_code_message(code, message);
  Py_DECREF(code);
}

bool check(const vinlo::Status& status) {
  if (status.ok()) return true;
  PyObject* number = PyLong_FromLong(static_cast<long>(status.code));
  if (number == nullptr) return false;
  // A code missing from the table is named by its number: code 99 gives "99". A lookup error
  // leaves name null and returns false with that error set.
  PyObject* name = PyDict_GetItemWithError(state().code_names, number);
  if (name != nullptr) {
    Py_INCREF(name);
  } else if (!PyErr_Occurred()) {
    name = PyObject_Str(number);
  }
  Py_DECREF(number);
  if (name == nullptr) return false;
  // Invalid UTF-8 in the message becomes replacement characters rather than a decode error. If
  // decoding still fails, its exception is the one left set.
  PyObject* message = PyUnicode_DecodeUTF8(status.message.data(),
                                           static_cast<Py_ssize_t>(status.message.size()), "replace");
  if (message != nullptr) {
    raise_code_message(name, message);
    Py_DECREF(message);
  }
  Py_DECREF(name);
  return false;
}

void set_error_from_exception(std::exception_ptr e) {
  // Derived standard exceptions are caught before std::exception, so each is mapped to its
  // matching Python exception; anything else becomes RuntimeError.
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc& x) {
    PyErr_SetString(PyExc_MemoryError, x.what());
  } catch (const std::bad_cast& x) {
    PyErr_SetString(PyExc_TypeError, x.what());
  } catch (const std::bad_typeid& x) {
    PyErr_SetString(PyExc_TypeError, x.what());
  } catch (const std::domain_error& x) {
    PyErr_SetString(PyExc_ValueError, x.what());
  } catch (const std::invalid_argument& x) {
    PyErr_SetString(PyExc_ValueError, x.what());
  } catch (const std::ios_base::failure& x) {
    PyErr_SetString(PyExc_OSError, x.what());
  } catch (const std::out_of_range& x) {
    PyErr_SetString(PyExc_IndexError, x.what());
  } catch (const std::overflow_error& x) {
    PyErr_SetString(PyExc_OverflowError, x.what());
  } catch (const std::range_error& x) {
    PyErr_SetString(PyExc_ArithmeticError, x.what());
  } catch (const std::underflow_error& x) {
    PyErr_SetString(PyExc_ArithmeticError, x.what());
  } catch (const std::exception& x) {
    PyErr_SetString(PyExc_RuntimeError, x.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

bool add_function(PyObject* module, PyMethodDef* def) {
  PyObject* module_name = PyUnicode_FromString(kModuleName);
  if (module_name == nullptr) return false;
  // The module name is passed as the function's module, so the function's __module__ names this
  // module. PyModule_AddObject keeps fn only on success.
  PyObject* fn = PyCFunction_NewEx(def, nullptr, module_name);
  Py_DECREF(module_name);
  if (fn == nullptr) return false;
  if (PyModule_AddObject(module, def->ml_name, fn) < 0) {
    Py_DECREF(fn);
    return false;
  }
  return true;
}

}  // namespace vinlo_py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vinlo_native() {
  // The thread-state setup runs once at load. Create and exec then run from the returned
  // definition.
  tolvek_py::make_cxx_thread_state_static();
  return PyModuleDef_Init(&vinlo_py::g_definition);
}
