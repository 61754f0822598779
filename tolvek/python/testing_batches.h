// Test support inside the module: batches built in C++ the way the file reader
// builds them, and a round trip through the published capsules exactly as
// another extension module makes it.
#pragma once
#include "tolvek/python/py_support.h"

namespace tolvek_py {

// capsule_round_trip(morsel): morsel_to_cxx then cxx_to_morsel.
PyObject* capsule_round_trip(PyObject* module, PyObject* morsel);
// testing_batch(name): "reader_shapes", "no_owner", "no_columns" or "elided".
PyObject* testing_batch(PyObject* module, PyObject* name);

}  // namespace tolvek_py
