// Reading a column back into Python values, and comparing columns row by row.
#pragma once
#include "tolvek/python/py_support.h"

#include "tolvek/python/vector_object.h"

namespace tolvek_py {

// The Python value of one row (None for a null row).
Ref row_value(const VectorCore& core, uint32_t row);
// Every row as a list.
Ref rows_list(const VectorCore& core);
// Whether two columns have the same type, descriptor and row values
// (NaN equal to NaN), whatever their shapes.
bool columns_equal(const VectorCore& a, const VectorCore& b);
// Number of null rows.
uint64_t null_count(const TolvekVector& v);

}  // namespace tolvek_py
