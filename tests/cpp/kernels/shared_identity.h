// Dense inputs read through the process's shared identity selection. Kernels
// may recognise that buffer by its address and read row i as value i without
// the selection; the table's dense columns carry a selection of their own, so
// a test checks such a kernel through both.
#pragma once
#include "kernels/kit.h"
#include "tolvek/core/sentinels.h"

namespace shared_identity {

// Whether the case has a twin over the shared identity selection.
inline bool has_twin(const kit::Case& c) { return c.shape == kit::Shape::kDense && c.length > 0; }

// The same rows, read through the shared identity selection.
inline TolvekVector twin(TolvekVector v) {
  v.selection = tolvek_identity_sel(v.length);
  return v;
}

}  // namespace shared_identity
