// The column encoder: turns one column of one row group into staged sections
// and a plan (the chunk record, statistics and schema facts of each node),
// recursing into an ARRAY's element column.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/logical_type.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/write/section_emit.h"
#include "vinlo/src/write/sketch.h"
#include "vinlo/src/write/write_options.h"

namespace vinlo {

// Statistics of one node in one row group.
struct StatSlot {
  uint8_t present = 0;
  ColumnStatistics statistics{};
};

// Everything the writer keeps about one column node for the life of the file.
struct NodeAccum {
  std::vector<SectionEntry> sections;       // staging order; offset = staged offset until finish
  std::vector<ChunkRecord> chunk_records;   // one per row group
  std::vector<StatSlot> stats;              // one per row group
  KmvSketch sketch;                         // k = 32, VECTOR_HASH
  uint8_t sketch_disabled = 0;              // once set, the node's sketch is not written
};

// The writer's accumulators, in pre-order. Appending never moves an element,
// so contexts may keep pointers to them.
using NodeAccumList = std::deque<NodeAccum>;

// Walks the nodes of one row group.
struct NodeCursor {
  NodeAccumList* nodes = nullptr;
  uint32_t next = 0;              // next node index
  bool first_row_group = false;   // nodes are created only in row group 0
  uint32_t row_group = 0;
};

// An index section built but not yet staged.
struct PendingIndex {
  uint16_t kind = 0;
  std::vector<uint8_t> bytes;
};

// One node of one row group, as the encoder describes it.
struct ColumnPlan {
  uint32_t node = 0;
  uint32_t field_id = 0;
  uint32_t type = 0;
  uint8_t has_logical = 0;
  LogicalType logical{};  // reserved bytes stay 0
  uint8_t vector_flags = 0;
  uint8_t selection_kind = 0;
  uint8_t value_order = 0;
  uint32_t length = 0;
  uint32_t data_length = 0;
  uint8_t payloads_elided = 0;
  uint64_t slot_count = 0;
  uint64_t arena_used = 0;
  uint64_t arena_capacity = 0;
  uint32_t data_first = 0;
  uint32_t data_count = 0;
  uint32_t index_first = 0;
  uint32_t index_count = 0;
  std::string name;
  ColumnStatistics statistics{};
  uint8_t present = 0;
  std::vector<PendingIndex> pending;
  std::vector<ColumnPlan> children;  // an ARRAY's element
};

// Encodes one node (and its element node) of one row group into `plan`, which
// the caller passes fresh. `ctx` carries the stage and codec; its node, index
// and accumulator are replaced per node.
Status write_column_data(const WriteContext& ctx, NodeCursor& cursor, const CxxColumn& column,
                         const std::string& name, uint32_t field_id, const WriteOptions& options,
                         bool top_level, ColumnPlan* plan);

// Appends a kZoneMap pending section to the plan when the column has more than
// one zone-map chunk of rows and ordinals for every valid row; else nothing.
void build_zone_map(const TolvekVector& v, const LogicalType* logical, ColumnPlan& plan);

}  // namespace vinlo
