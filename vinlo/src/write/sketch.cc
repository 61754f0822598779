#include "vinlo/src/write/sketch.h"

#include <algorithm>

#include "tolvek/core/ops_table.h"
#include "tolvek/core/string_layout.h"

namespace vinlo {

bool sketch_supported(const TolvekVector& v) {
  if (v.type >= kTolvekTypeCount || !g_ops_table().has(v.type, kSlotHash)) return false;
  if (tolvek_is_string_type(v.type)) {
    const auto* sb = static_cast<const TolvekStringBuffer*>(v.data);
    if (sb == nullptr || sb->payloads_elided) return false;
  }
  return true;
}

Status sketch_add_rows(const TolvekVector& v, KmvSketch* sketch) {
  if (sketch == nullptr) {
    return fail<kWriteMessageBytes>(Code::Malformed, "sketch_add_rows: sketch is null");
  }
  if (!sketch_supported(v)) {
    return fail<kWriteMessageBytes>(Code::UnsupportedType,
                                    "sketch_add_rows: this column's type has no Vector.hash() "
                                    "kernel or its string payloads are elided");
  }
  if (v.length == 0) return Status::Ok();
  std::vector<uint64_t> row_hashes(v.length);
  tolvek_hash(v, row_hashes.data(), v.length);

  std::vector<uint64_t>& held = sketch->hashes;
  for (uint64_t h : row_hashes) {
    if (held.size() >= KmvSketch::k && h >= sketch->threshold) continue;
    auto at = std::lower_bound(held.begin(), held.end(), h);
    if (at != held.end() && *at == h) continue;
    held.insert(at, h);
    if (held.size() > KmvSketch::k) held.pop_back();
    if (held.size() >= KmvSketch::k) sketch->threshold = held.back();
  }
  return Status::Ok();
}

}  // namespace vinlo
