// Python-side helpers the conversions use: numpy (when the caller has loaded
// it) and the richer row values of tolvek.vectors._values. Imported once.
#pragma once
#include "tolvek/python/py_support.h"

namespace tolvek_py {

struct ValueHelpers {
  PyObject* decimal_type;        // decimal.Decimal
  PyObject* uuid_type;           // uuid.UUID
  PyObject* timedelta_type;      // datetime.timedelta
  PyObject* decimal_to_bytes;    // (value, scale) -> 16 bytes
  PyObject* decimal_from_bytes;  // (raw, scale) -> Decimal
  PyObject* uuid_from_bytes;     // (raw) -> UUID
};
const ValueHelpers& value_helpers();

// The numpy module if the process has imported it, else null (borrowed).
PyObject* loaded_numpy();
// The numpy module, importing it (borrowed).
PyObject* require_numpy();
// True for a numpy ndarray (or subclass) when numpy is loaded.
bool is_ndarray(PyObject* obj);

}  // namespace tolvek_py
