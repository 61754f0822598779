// The Python type Morsel (tolvek.morsels.morsel.Morsel): a batch of named
// columns, held as a shared, immutable CxxMorsel. Instances are exactly 80
// bytes and the type can be subclassed; the format library's module checks the
// size when it loads and converts batches through the two capsule functions.
#pragma once
#include "tolvek/python/py_support.h"

#include <memory>

#include "tolvek/core/column.h"

namespace tolvek_py {

struct MorselObject {
  PyObject_HEAD
  std::shared_ptr<const CxxMorsel> batch;
  PyObject* vectors;   // tuple of the columns as Vectors, made on first use
  PyObject* dict;      // instance attributes (subclasses)
  PyObject* weakrefs;
  char reserved[24];   // free room within the size the binding was built against
};
static_assert(sizeof(MorselObject) == 80, "Morsel instances are 80 bytes");

extern PyTypeObject MorselType;
bool ready_morsel_type();

// Signature texts of the capsules, compared byte for byte by their users.
inline constexpr const char kMorselToCxxSignature[] =
    "std::shared_ptr<CxxMorsel>  (struct __pyx_obj_6tolvek_7morsels_6morsel_Morsel *)";
inline constexpr const char kCxxToMorselSignature[] =
    "struct __pyx_obj_6tolvek_7morsels_6morsel_Morsel *(std::shared_ptr<CxxMorsel> )";

// The capsule functions. morsel_to_cxx returns a new batch that keeps every
// buffer alive by itself; on failure it returns null with a Python exception
// set. cxx_to_morsel returns a new reference, or null with an exception set.
// Both are called with the interpreter lock held and never throw.
std::shared_ptr<CxxMorsel> morsel_to_cxx(MorselObject* morsel);
MorselObject* cxx_to_morsel(std::shared_ptr<CxxMorsel> batch);

}  // namespace tolvek_py
