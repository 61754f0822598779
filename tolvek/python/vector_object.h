// The Python type Vector (tolvek.vectors.vector.Vector): one column, held as a
// shared, immutable core. Instances are exactly 40 bytes; the format library's
// module checks that size when it loads.
#pragma once
#include "tolvek/python/py_support.h"

#include <memory>

#include "tolvek/core/column.h"

namespace tolvek_py {

// One column as a Vector holds it. The view's memory is kept alive by `owner`,
// or, for a column that came without an owner, by `anchor` (the batch it came
// from). Never changed once built.
struct VectorCore {
  TolvekVector view;
  std::shared_ptr<VectorOwner> owner;
  std::shared_ptr<const void> anchor;

  const LogicalType* logical() const { return owner ? owner->logical : nullptr; }
  // The element column of an ARRAY column, or null when it has none.
  std::shared_ptr<const VectorCore> child() const;
  // The column as a batch carries it, keeping its memory alive by itself.
  CxxColumn to_column(const std::shared_ptr<const VectorCore>& self) const;
};

struct VectorObject {
  PyObject_HEAD
  std::shared_ptr<const VectorCore> core;
  PyObject* weakrefs;
};
static_assert(sizeof(VectorObject) == 40, "Vector instances are 40 bytes");

extern PyTypeObject VectorType;

// A new Vector holding `core`.
Ref wrap_vector(std::shared_ptr<const VectorCore> core);
// A core holding a fully built owner.
std::shared_ptr<const VectorCore> core_from_owner(VectorOwner&& owner);
// The core of a Vector, or a TypeError naming `what`.
const std::shared_ptr<const VectorCore>& vector_core(PyObject* obj, const char* what);

// An owner that views `view` and keeps `keep` alive; for an owner that is
// present its logical descriptor and (recursively) its element column are
// carried as owners of their own that keep `keep` alive too.
std::unique_ptr<VectorOwner> borrowing_owner(const TolvekVector& view, const VectorOwner* like,
                                             std::shared_ptr<void> keep);

bool ready_vector_type();

}  // namespace tolvek_py
