// Runs a body once per instruction-set level of the comparison steps the
// processor can run (scalar, SSE2, AVX2, AVX-512), so every level meets the same
// oracle.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/kernels/compare_simd.h"

namespace compare_isa_paths {

inline std::vector<tolvek::ops::CompareIsa> levels() {
  using tolvek::ops::CompareIsa;
  std::vector<CompareIsa> out;
  for (CompareIsa isa : {CompareIsa::kScalar, CompareIsa::kSse2, CompareIsa::kAvx2, CompareIsa::kAvx512})
    if (tolvek::ops::compare_isa_supported(isa)) out.push_back(isa);
  return out;
}

inline const char* name(tolvek::ops::CompareIsa isa) {
  switch (isa) {
    case tolvek::ops::CompareIsa::kScalar: return "scalar steps";
    case tolvek::ops::CompareIsa::kSse2: return "SSE2 steps";
    case tolvek::ops::CompareIsa::kAvx2: return "AVX2 steps";
    default: return "AVX-512 steps";
  }
}

// `all`: every level; otherwise the level in force only (shapes without a
// vectorised path need one run).
template <class Body>
void for_each_level(bool all, Body&& body) {
  if (!all) {
    body();
    return;
  }
  for (tolvek::ops::CompareIsa isa : levels()) {
    tolvek::ops::set_compare_isa(isa);
    SCOPED_TRACE(name(isa));
    body();
  }
  tolvek::ops::reset_compare_isa();
}

// The same dense view reading its rows through the process's shared identity
// selection (the kernels that read every row through its selection take their
// vectorised steps for it); the kit's own columns carry a private copy.
inline TolvekVector on_shared_identity(TolvekVector v) {
  v.selection = tolvek_identity_sel(v.length);
  return v;
}

}  // namespace compare_isa_paths
