// Statistics and ordinal keys. Every orderable value has an ordinal: a signed
// 64-bit key whose order is the value's order (for strings, the order of
// their first eight bytes). Statistics, zone maps and the cluster-order check
// all compare ordinals, so readers can prune without decoding values.
#pragma once

#include <cstdint>
#include <string>

#include "tolvek/core/column.h"
#include "tolvek/core/logical_type.h"
#include "tolvek/core/types.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/status.h"

namespace vinlo {

// The ordinal of physical value `index` of v (not of a row). False when the
// type has no ordinals, or when string bytes are absent (null data, elided
// payloads). `logical` is not consulted.
bool ordinal_of_impl(const TolvekVector& v, const LogicalType* logical, uint32_t index,
                     int64_t* out);
// The exported form of ordinal_of_impl.
bool column_ordinal_at(const TolvekVector& v, const LogicalType* logical, uint32_t index,
                       int64_t* out);

// The least and greatest ordinal of the valid rows of each run of
// `chunk_rows` rows of v, run c into entries[c]: INT64_MAX and INT64_MIN for
// a run without a valid row. False, with `entries` partly written, when some
// valid row's value has no ordinal or chunk_rows is 0.
bool chunk_ordinal_ranges(const TolvekVector& v, uint32_t chunk_rows, ZoneMapEntry* entries);

// Types with ordinals: 1-5, 20, 21, 30, 40-43, 50, 60, 63, 64, 104-107.
bool type_has_min_max(uint32_t type);
// Types whose statistics carry an exact sum: 1-5 and 104-107.
bool type_has_sum(uint32_t type);

// Compares physical values i and j of `values`: -1, 0 or 1 as value i is
// below, equal to or above value j.
using ValueComparator = int (*)(const void* values, uint32_t i, uint32_t j);

// The comparator that sorts a type's dictionary values, or null.
ValueComparator comparator_for(uint32_t type);
// True for 60, 63 and 64; false for 61, 62 and 65; otherwise whether the type
// has a comparator.
bool type_is_orderable(uint32_t type);

// Fills `out` with the statistics of v's rows. `dict` (with `dict_size`
// values) is the column's ascending dictionary when it is value-ordered, or
// null; it supplies the minimum and maximum. `logical` and `name` are not
// consulted. Succeeds whenever `out` is given.
Status compute_statistics(const TolvekVector& v, const LogicalType* logical,
                          const std::string& name, ColumnStatistics* out, const void* dict,
                          uint32_t dict_size);

}  // namespace vinlo
