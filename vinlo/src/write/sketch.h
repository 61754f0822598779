// Column sketches: the smallest distinct row hashes of a column over all row
// groups of a file. The hashes are the vector library's row hash (kernel-table
// slot 0), which is defined bit for bit, so sketches of different files can be
// compared and merged.
#pragma once

#include <cstdint>
#include <vector>

#include "tolvek/core/column.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/status.h"

namespace vinlo {

// A K-minimum-values sketch with k = kSketchK and family VECTOR_HASH.
struct KmvSketch {
  static constexpr uint32_t k = kSketchK;
  static constexpr uint8_t hash_family = VECTOR_HASH;

  std::vector<uint64_t> hashes;  // strictly ascending, at most k
  uint64_t threshold = 0;        // the largest held hash once k are held

  KmvSketch() { hashes.reserve(k + 1); }
};

// Whether v's rows can be sketched: a type below 109 with a row hash, and for
// string types string data that is present with its payloads.
bool sketch_supported(const TolvekVector& v);

// Merges the hashes of v's rows into `sketch`. The result is the same
// whatever the order of rows and of calls.
Status sketch_add_rows(const TolvekVector& v, KmvSketch* sketch);

}  // namespace vinlo
