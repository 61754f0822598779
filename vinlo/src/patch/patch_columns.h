// Column patching: a version-3 file rewritten with top-level columns dropped,
// renamed or added, without decoding any column data. Every kept region is
// copied byte for byte (at an offset congruent to its old one modulo 64, so
// its sections stay aligned); an added column comes from a donor, a version-3
// file of one column and one row whose value becomes a constant column over
// every row group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vinlo/src/common/status.h"

namespace vinlo {

// `drops` removes every top-level column of each stored name; `renames` gives
// each column stored under the first name the second (matched against stored
// names, so two pairs can swap names); `donors` append one column each, in
// order, after the kept columns. The file is borrowed for the call. On a
// failure of the checks `out` is untouched.
Status patch_columns(const void* file, std::size_t size, const std::vector<std::string>& drops,
                     const std::vector<std::pair<std::string, std::string>>& renames,
                     const std::vector<std::vector<uint8_t>>& donors, std::vector<uint8_t>* out);

}  // namespace vinlo
