// Value ordering: the decision whether a column is stored as a value-ordered
// dictionary (its distinct values sorted ascending plus one rank per row), and
// the building of that dictionary. The decision is cheap: a distinct-value
// estimate over hashes of the stored values and a small sample of rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/logical_type.h"
#include "vinlo/src/common/status.h"

namespace vinlo {

// Hashes kept by the distinct-value estimate.
inline constexpr uint32_t kDistinctKeep = 1024;
// Rows sampled at most; also the row count from which a column may be declined.
inline constexpr uint32_t kOrderSample = 4096;

// The result of order_column; the caller passes it fresh.
struct OrderedColumn {
  uint8_t ordered = 0;  // 1 when a dictionary was built; the fields below but
                        // distinct_estimate are valid only then
  TolvekBuffer values;  // distinct_count items of the type's width, or 16-byte string slots
  TolvekBuffer arena;   // strings: bytes of the dictionary's strings longer than 12 bytes
  uint64_t arena_bytes = 0;
  uint64_t slot_count = 0;     // strings: = distinct_count
  std::vector<uint32_t> codes;  // one per row: the rank of its value; 0 for null rows
  uint32_t distinct_count = 0;
  uint8_t flags = 0;            // vector flags of the ordered column
  double distinct_estimate = 0;  // a declined string column's estimated distinct count
};

// Decides whether v is stored value-ordered and, if so, builds the dictionary
// into `out`. Success with out->ordered 0 means: store the column unchanged.
// `logical` supplies the width of FIXED_DIM_102; `name` appears only in
// messages.
Status order_column(const TolvekVector& v, const LogicalType* logical, const std::string& name,
                    OrderedColumn* out);

}  // namespace vinlo
