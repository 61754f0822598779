// One column node of one row group turned into a CxxColumn whose buffers it
// owns: validity, data (or the string block), selection and, for an ARRAY,
// the element column.
#pragma once

#include "tolvek/core/column.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/chunk_node.h"

namespace vinlo::chunk {

// The stored shape must be one the reader can hand out as a view.
Status validate_head_consistency(const ChunkNode& node);

// `length_only` reads a VARCHAR or VARBINARY column's lengths and inline
// strings without its arena. `out` is written only on success. An ARRAY's
// element column holds the element rows its offsets reach, which may be fewer
// than its chunk declares.
Status build_column(const ChunkNode& node, bool length_only, CxxColumn* out);

}  // namespace vinlo::chunk
