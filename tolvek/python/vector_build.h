// Building a column from Python: values (None is a null row), numpy arrays,
// and the constant, dictionary, ARRAY and NULL_TYPE shapes. Every buffer comes
// from tolvek_malloc and is owned by the result; no Python object is kept. The
// memory-safety facts of the column (codes below data_length, offsets monotone
// and within the elements, validity covering every row, strings inside their
// arena) hold by construction or are checked here.
#pragma once
#include "tolvek/python/py_support.h"

#include <optional>
#include <string_view>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/python/type_names.h"

namespace tolvek_py {

// Largest row count a Python-built column may have: the shared selections
// serve at most 2^31 rows.
inline constexpr uint64_t kMaxRows = uint64_t{1} << 31;

// A dense column from a sequence or a numpy array. `mask` (may be null or
// None): true marks a null row. For ARRAY types `logical` qualifies the
// innermost elements.
VectorOwner build_from_values(PyObject* values, const std::optional<TypeSpec>& spec,
                              const LogicalType* logical, PyObject* mask);

// Every row the same value (None: every row null); data_length 1.
VectorOwner build_constant(PyObject* value, uint64_t length, const std::optional<TypeSpec>& spec,
                           const LogicalType* logical);

// Rows that pick values of `dictionary` (a Vector or values) by code; a None
// code, a masked row or a null dictionary value makes a null row.
VectorOwner build_dictionary(PyObject* codes, PyObject* dictionary,
                             const std::optional<TypeSpec>& spec, const LogicalType* logical,
                             PyObject* mask);

// An ARRAY column from length + 1 offsets into the element Vector `elements`.
VectorOwner build_array(PyObject* offsets, PyObject* elements, PyObject* mask,
                        const LogicalType* logical);

// A NULL_TYPE column of `length` rows.
VectorOwner build_nulls(uint64_t length);

// A string block (header, slots, arena) holding `strings` in slot order.
TolvekBuffer build_string_block(const std::vector<std::string_view>& strings, uint32_t code);

// Readies the datetime C API the interval conversion uses; at module load.
bool ready_datetime_api();

// A zero-filled block of at least `bytes` (and at least 8) bytes.
TolvekBuffer alloc_zeroed(uint64_t bytes);
// A block holding a copy of `bytes` bytes at `src` (padded with zeros to 8).
TolvekBuffer alloc_copy(const void* src, uint64_t bytes);
// Bytes of a validity bitmap for `rows`: whole 8-byte words, at least one.
uint64_t validity_bytes(uint64_t rows);

}  // namespace tolvek_py
