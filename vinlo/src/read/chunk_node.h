// One column node of one row group, ready to decode: what both file versions
// hand to column assembly and column metadata, plus the failure builder of
// the chunk unit.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "tolvek/core/logical_type.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/section_resolver.h"

namespace vinlo::chunk {

struct ChunkNode {
  ChunkHead head;
  uint64_t slot_count = 0;      // string chunks: slots stored; else 0
  uint64_t arena_used = 0;      // string chunks: arena bytes stored; else 0
  uint64_t arena_capacity = 0;  // carried from the file, not checked
  std::string name;             // the column name, used in every message
  LogicalType logical{};        // zero when head.has_logical is 0
  uint8_t has_statistics = 0;   // 1 when `statistics` holds this row group's record
  ColumnStatistics statistics;
  // Owned by whoever built the node and alive while the node is used.
  const SectionResolver* resolver = nullptr;
  std::vector<ChunkNode> children;  // the element column of an ARRAY, else empty
};

// Failures of section resolution, decoding and column assembly are formatted
// in the read units' message buffer.
__attribute__((format(printf, 2, 3))) inline Status fail(Code code, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Status s = vfail(kReadMessageBytes, code, fmt, args);
  va_end(args);
  return s;
}

}  // namespace vinlo::chunk
