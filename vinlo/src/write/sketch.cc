#include "vinlo/src/write/sketch.h"

#include <algorithm>

#include "tolvek/core/ops_table.h"
#include "tolvek/core/string_layout.h"
#include "vinlo/src/write/smallest_hashes.h"

namespace vinlo {
namespace {

// Rows hashed per block: a multiple of 8, so each block's validity starts at
// a byte.
constexpr uint32_t kHashRows = 2048;
// Entries of the memory of recent hashes; a power of two.
constexpr uint32_t kRecentHashes = 512;

}  // namespace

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

  // A hash met before in this call needs no second look: it is held, or it
  // was refused or pushed out for not being below the threshold, which only
  // falls.
  RecentHashes<kRecentHashes> recent;
  std::vector<uint64_t>& held = sketch->hashes;
  auto add = [&](const uint64_t* hashes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t h = hashes[i];
      if (held.size() >= KmvSketch::k && h >= sketch->threshold) continue;
      if (recent.seen(h)) continue;
      insert_smallest(held, KmvSketch::k, h);
      if (held.size() >= KmvSketch::k) sketch->threshold = held.back();
    }
  };

  // A string column of fewer values than rows is hashed whole: the kernel
  // then hashes each value once, not once per row.
  if (tolvek_is_string_type(v.type) && v.data_length < v.length) {
    std::vector<uint64_t> row_hashes(v.length);
    tolvek_hash(v, row_hashes.data(), v.length);
    add(row_hashes.data(), v.length);
    return Status::Ok();
  }
  // Otherwise a block of rows at a time, each row's hash being its own. The
  // block's view starts at a whole validity byte and reads its rows through a
  // selection, without the identity flag its row numbers no longer match: a
  // column flagged as the identity reads row r's value r, as the kernel does
  // for the whole column, through a selection of the block's row numbers.
  uint64_t block[kHashRows];
  uint32_t rows[kHashRows];
  const bool identity = (v.flags & SEL_IDENTITY) != 0;
  for (uint64_t first = 0; first < v.length; first += kHashRows) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kHashRows, v.length - first));
    TolvekVector part = v;
    if (identity) {
      for (uint32_t k = 0; k < n; ++k) rows[k] = static_cast<uint32_t>(first + k);
      part.selection = rows;
    } else {
      part.selection = v.selection + first;
    }
    part.validity = v.validity != nullptr ? v.validity + first / 8 : nullptr;
    part.length = n;
    part.flags = static_cast<uint8_t>(v.flags & ~SEL_IDENTITY);
    tolvek_hash(part, block, n);
    add(block, n);
  }
  return Status::Ok();
}

}  // namespace vinlo
