// The parser of a column chunk's zone-map section.
#pragma once

#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/chunk_node.h"
#include "vinlo/src/read/section_resolver.h"

namespace vinlo::chunk {

// Parses the zone map `ref` of `node`; an absent section clears `out`.
Status parse_zone_map(const SectionRef& ref, const ChunkNode& node, ZoneMap* out);

}  // namespace vinlo::chunk
