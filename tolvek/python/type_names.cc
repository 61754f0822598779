/*
 * Maps physical type codes to Python names and back, and parses logical types to and from dicts.
 * One table lists each code's reported name in its first kPrimaryNames entries, followed by extra
 * accepted spellings. parse_type turns a str, including nested `array<...>`, or an int code into a
 * TypeSpec, and raises ValueError or TypeError otherwise. parse_logical checks a dict of six
 * integer fields against fixed ranges and interns the resulting descriptor; logical_to_dict turns
 * one back into a dict.
 */
#include "tolvek/python/type_names.h"

#include <cstring>
#include <limits>
#include <string_view>

namespace tolvek_py {
namespace {

struct NamedType {
  const char* name;
  uint32_t code;
};

// The first name of a code is the one reported back; later ones are accepted
// spellings.
constexpr NamedType kTypes[] = {
    {"int8", INT8},
    {"int16", INT16},
    {"int32", INT32},
    {"int64", INT64},
    {"int64_alias_5", INT64_ALIAS_5},
    {"float32", FLOAT32},
    {"float64", FLOAT64},
    {"int32_alias_30", INT32_ALIAS_30},
    {"int64_alias_40", INT64_ALIAS_40},
    {"int32_alias_41", INT32_ALIAS_41},
    {"int64_alias_42", INT64_ALIAS_42},
    {"interval", INTERVAL},
    {"bool", BOOL},
    {"varchar", VARCHAR},
    {"string_alias_63", STRING_ALIAS_63},
    {"varbinary", VARBINARY},
    {"string_alias_65", STRING_ALIAS_65},
    {"array", ARRAY},
    {"null", NULL_TYPE},
    {"fixed_dim", FIXED_DIM_102},
    {"decimal128", DECIMAL128},
    {"uint8", UINT8},
    {"uint16", UINT16},
    {"uint32", UINT32},
    {"uint64", UINT64},
    {"uuid", UUID},
    // Accepted spellings.
    {"string", VARCHAR},
    {"str", VARCHAR},
    {"binary", VARBINARY},
    {"bytes", VARBINARY},
    {"boolean", BOOL},
    {"float", FLOAT64},
    {"double", FLOAT64},
    {"null_type", NULL_TYPE},
    {"fixed_dim_102", FIXED_DIM_102},
};
// This must equal the number of entries above "Accepted spellings". type_name and type_code_dict
// scan only these entries, so a new code belongs in that section and this count must rise with it.
constexpr size_t kPrimaryNames = 26;

// The match is exact and case-sensitive, and the first match wins. Callers trim spaces beforehand.
const NamedType* find_name(std::string_view name) {
  for (const NamedType& t : kTypes) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

// Only the space character is stripped; tabs and other whitespace remain and make the name
// unknown.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Whatever lies between the first '<' and the final '>' is parsed again, so nesting works. For
// example, "array< array<int8> >" gives ARRAY, then ARRAY, then INT8. "array<>" leaves an empty
// inner name, which find_name rejects. Every error names the caller's whole object, and
// RecursionGuard turns very deep nesting into RecursionError.
TypeSpec parse_name(std::string_view text, PyObject* whole) {
  text = trim(text);
  TypeSpec spec;
  const size_t open = text.find('<');
  if (open != std::string_view::npos) {
    if (trim(text.substr(0, open)) != "array" || text.back() != '>') {
      raisef(PyExc_ValueError, "unknown type %R", whole);
    }
    spec.code = ARRAY;
    RecursionGuard guard(" while parsing a type name");
    // The length `size - open - 2` drops both the '<' and the final '>'.
    spec.element = std::make_unique<TypeSpec>(parse_name(text.substr(open + 1, text.size() - open - 2), whole));
    return spec;
  }
  const NamedType* t = find_name(text);
  if (t == nullptr) raisef(PyExc_ValueError, "unknown type %R", whole);
  spec.code = t->code;
  return spec;
}

}  // namespace

// Because only primary entries are scanned, a code is reported by its first name; for example,
// VARCHAR comes back as "varchar", never "string".
const char* type_name(uint32_t code) {
  for (size_t i = 0; i < kPrimaryNames; ++i) {
    if (kTypes[i].code == code) return kTypes[i].name;
  }
  return nullptr;
}

bool type_known(uint32_t code) { return type_name(code) != nullptr; }

// Python bools are ints, so they are excluded explicitly and fall through to the TypeError.
std::optional<TypeSpec> parse_type(PyObject* type) {
  if (type == nullptr || type == Py_None) return std::nullopt;
  if (PyUnicode_Check(type)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(type, &size);
    if (text == nullptr) throw PyErrorSet{};
    return parse_name(std::string_view(text, static_cast<size_t>(size)), type);
  }
  if (PyLong_Check(type) && !PyBool_Check(type)) {
    const long long code = PyLong_AsLongLong(type);
    // An int too large for long long comes back as -1 with an error set. Clearing that error lets
    // the range check raise the ValueError instead; for example, 2**70 is reported as an unknown
    // type code.
    if (code == -1 && PyErr_Occurred()) PyErr_Clear();
    if (code < 0 || code > std::numeric_limits<uint32_t>::max() ||
        !type_known(static_cast<uint32_t>(code))) {
      raisef(PyExc_ValueError, "unknown type code %R", type);
    }
    TypeSpec spec;
    spec.code = static_cast<uint32_t>(code);
    return spec;
  }
  raisef(PyExc_TypeError, "type must be a type name or a type code, not %.200s",
         Py_TYPE(type)->tp_name);
}

namespace {

struct LogicalField {
  const char* key;
  long long min;
  long long max;
};
// The ranges match the casts into LogicalType below: 0 to 255 for the byte fields, int16 for
// offset_minutes and uint32 for dimension. The order of this array must match the indices of `v`
// used after the loop.
constexpr LogicalField kLogicalFields[] = {
    {"kind", 0, 255},         {"unit", 0, 255},  {"offset_minutes", -32768, 32767},
    {"precision", 0, 255},    {"scale", 0, 255}, {"dimension", 0, 4294967295LL},
};

}  // namespace

const LogicalType* parse_logical(PyObject* logical) {
  if (logical == nullptr || logical == Py_None) return nullptr;
  if (!PyDict_Check(logical)) {
    raisef(PyExc_TypeError, "logical must be a dict or None, not %.200s", Py_TYPE(logical)->tp_name);
  }
  // Unknown keys are refused, so a misspelt key cannot silently become 0.
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // This first pass rejects non-str and unrecognised keys before any value is read.
  while (PyDict_Next(logical, &pos, &key, &value)) {
    bool known = false;
    if (PyUnicode_Check(key)) {
      for (const LogicalField& f : kLogicalFields) {
        if (PyUnicode_CompareWithASCIIString(key, f.key) == 0) known = true;
      }
    }
    if (!known) raisef(PyExc_ValueError, "unknown logical type key %R", key);
  }
  long long v[6] = {0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < 6; ++i) {
    const LogicalField& f = kLogicalFields[i];
    PyObject* item = PyDict_GetItemString(logical, f.key);  // borrowed
    // A missing key or None leaves the field at 0.
    if (item == nullptr || item == Py_None) continue;
    if (!PyLong_Check(item) || PyBool_Check(item)) {
      raisef(PyExc_TypeError, "logical type key '%s' must be an int, not %.200s", f.key,
             Py_TYPE(item)->tp_name);
    }
    int overflow = 0;
    v[i] = PyLong_AsLongLongAndOverflow(item, &overflow);
    // Values beyond long long set `overflow`, and the range test keeps the later narrowing casts
    // lossless. For example, offset_minutes of 40000 raises OverflowError.
    if (overflow != 0 || v[i] < f.min || v[i] > f.max) {
      raisef(PyExc_OverflowError, "logical type key '%s' is %R, outside %lld to %lld", f.key, item,
             f.min, f.max);
    }
  }
  LogicalType d;
  d.kind = static_cast<uint8_t>(v[0]);
  d.unit = static_cast<uint8_t>(v[1]);
  d.offset_minutes = static_cast<int16_t>(v[2]);
  d.precision = static_cast<uint8_t>(v[3]);
  d.scale = static_cast<uint8_t>(v[4]);
  d.dimension = static_cast<uint32_t>(v[5]);
  return logical_type_intern(d);
}

Ref logical_to_dict(const LogicalType* logical) {
  if (logical == nullptr) return Ref(Py_NewRef(Py_None));
  LogicalType d;
  std::memcpy(&d, logical, sizeof d);
  // Dimension is passed as unsigned long with format `k`, so values up to 4294967295 survive; the
  // byte and int16 fields fit `i`.
  return check(Py_BuildValue("{s:i,s:i,s:i,s:i,s:i,s:k}", "kind", int{d.kind}, "unit", int{d.unit},
                             "offset_minutes", int{d.offset_minutes}, "precision", int{d.precision},
                             "scale", int{d.scale}, "dimension",
                             static_cast<unsigned long>(d.dimension)));
}

Ref type_code_dict() {
  Ref dict = check(PyDict_New());
  // Only primary names are used, so each code appears once, under the name type_name reports.
  for (size_t i = 0; i < kPrimaryNames; ++i) {
    Ref code = check(PyLong_FromUnsignedLong(kTypes[i].code));
    check_status(PyDict_SetItemString(dict.get(), kTypes[i].name, code.get()));
  }
  return dict;
}

}  // namespace tolvek_py
