// Python-facing names of the physical types, type specifications as Python
// callers write them ("int32", 3, "array<string>"), and logical types as dicts.
#pragma once
#include "tolvek/python/py_support.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tolvek/core/logical_type.h"
#include "tolvek/core/types.h"

namespace tolvek_py {

// The name of a known type code, or null for a code without a meaning.
const char* type_name(uint32_t code);
// True for the codes of the type table.
bool type_known(uint32_t code);

// What a caller asked for: a type code, and for ARRAY the element's spec.
struct TypeSpec {
  uint32_t code = 0;
  std::unique_ptr<TypeSpec> element;  // ARRAY only; null: infer the elements
};

// Parses `type` (None gives an empty optional: infer). Accepts a name, an
// "array<...>" name or an int code of the type table.
std::optional<TypeSpec> parse_type(PyObject* type);

// A dict {"kind", "unit", "offset_minutes", "precision", "scale", "dimension"}
// (missing keys are 0) interned; None gives null.
const LogicalType* parse_logical(PyObject* logical);
// The dict of an interned descriptor; None for null.
Ref logical_to_dict(const LogicalType* logical);
// A dict {name: code} of every named type code.
Ref type_code_dict();

}  // namespace tolvek_py
