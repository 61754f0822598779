/*
 * Caches Python objects the conversions need. value_helpers imports tolvek.vectors._values on
 * first use and keeps six of its attributes for the life of the process. loaded_numpy only looks
 * in sys.modules, while require_numpy imports numpy once and caches it.
 */
#include "tolvek/python/value_helpers.h"

namespace tolvek_py {
namespace {

PyObject* attr(PyObject* module, const char* name) {
  return check(PyObject_GetAttrString(module, name)).release();
}

}  // namespace

const ValueHelpers& value_helpers() {
  // Kept for the life of the process, like the module itself.
  static ValueHelpers* helpers = nullptr;
  // `helpers` is set only after all six lookups succeed; a failed import or lookup raises, and the
  // next call tries again.
  if (helpers == nullptr) {
    Ref module = check(PyImport_ImportModule("tolvek.vectors._values"));
    auto* h = new ValueHelpers{attr(module.get(), "Decimal"), attr(module.get(), "UUID"), attr(module.get(), "timedelta"),
                               attr(module.get(), "decimal_to_bytes"),
                               attr(module.get(), "decimal_from_bytes"),
                               attr(module.get(), "uuid_from_bytes")};
    helpers = h;
  }
  return *helpers;
}

PyObject* loaded_numpy() {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  // Both the modules dict and its entry are borrowed. Nothing is imported, so null means the
  // process has not yet imported numpy.
  return PyDict_GetItemString(modules, "numpy");
}

PyObject* require_numpy() {
  static PyObject* numpy = nullptr;
  if (numpy == nullptr) numpy = check(PyImport_ImportModule("numpy")).release();
  return numpy;
}

bool is_ndarray(PyObject* obj) {
  PyObject* numpy = loaded_numpy();
  if (numpy == nullptr) return false;
  // ndarray is looked up on every call. A failing isinstance check returns -1, which check_status
  // turns into PyErrorSet.
  Ref ndarray = check(PyObject_GetAttrString(numpy, "ndarray"));
  const int r = PyObject_IsInstance(obj, ndarray.get());
  check_status(r);
  return r == 1;
}

}  // namespace tolvek_py
