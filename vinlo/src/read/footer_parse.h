// The schema and cluster spec as both footer layouts and the column patcher
// store them: a bounds-checked read position over the footer bytes and the
// parsers that walk it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tolvek/core/logical_type.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"

namespace vinlo::footer {

// The read position over a footer held in memory. Parsers measure what
// remains before reading a record and only ever move `pos` forward, never past
// `end`.
struct Cursor {
  const uint8_t* pos = nullptr;
  const uint8_t* end = nullptr;

  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
};

// One stored schema entry with its subtree.
struct ParsedSchema {
  SchemaEntry header;        // the 20 header bytes as stored
  std::string name;          // name_bytes bytes
  LogicalType logical;       // the stored descriptor, all zero when absent
  std::vector<ParsedSchema> children;  // exactly header.child_count, in stored order
};

// Parses one entry and its subtree at the cursor; top-level entries are
// parsed at depth 0. After a failure `out` holds what was parsed so far.
Status parse_schema(Cursor& cursor, ParsedSchema* out, int depth);

// The number of column nodes in the tree: the entry itself and all its
// descendants.
uint32_t count_schema_nodes(const ParsedSchema& entry);

// Parses the cluster spec; every key must name one of `column_count`
// top-level columns.
Status parse_cluster_spec(Cursor& cursor, uint32_t column_count, std::vector<SortKey>* out);

// Copies a parsed tree into the public schema record, reusing `out`.
void fill_schema(const ParsedSchema& parsed, ColumnSchema* out);

}  // namespace vinlo::footer
