// Proof of a declared row order. Readers may rely on the cluster keys stored
// in a file's footer, so the writer checks every row group against them
// before encoding it: row against row inside the row group, and its first row
// against the last row of the row group before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tolvek/core/column.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/status.h"

namespace vinlo {

// One cluster key's value in the last row of the previous row group that had
// rows.
struct SeamKeyValue {
  uint8_t set = 0;      // holds a row of an earlier row group
  uint8_t is_null = 0;  // that row was null in the key's column
  int64_t ordinal = 0;  // its ordinal when not null
  uint8_t has_text = 0; // string key: `text` holds the row's bytes
  std::string text;
};

// Checks the morsel's rows against `keys`, then, when the morsel has rows,
// stores its last row's key values in `seams`. Every refusal is Malformed and
// leaves `seams` as it was. `row_group` is the index the row group would get.
Status verify_cluster_order(const CxxMorsel& morsel, const std::vector<SortKey>& keys,
                            uint32_t row_group, std::vector<SeamKeyValue>& seams);

}  // namespace vinlo
