// The string block (header, slots and arena in one allocation) of a
// string-typed chunk, built from its four slot-lane sections and its arena.
#pragma once

#include <cstdint>

#include "tolvek/core/column.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/chunk_node.h"

namespace vinlo::chunk {

// `length_only` keeps lengths and inline strings, marks every long string
// elided and reads no arena. `out` receives the block only on success; the
// block's validity is left null for the caller to set. The block keeps the
// first `slots_read` slots, those the column's rows read, and the arena bytes
// they address; every slot is checked all the same.
Status build_string_data(const ChunkNode& node, bool length_only, uint64_t slots_read,
                         TolvekBuffer* out);
inline Status build_string_data(const ChunkNode& node, bool length_only, TolvekBuffer* out) {
  return build_string_data(node, length_only, UINT64_MAX, out);
}

}  // namespace vinlo::chunk
