#include "vinlo/src/read/row_group_assembly.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "vinlo/src/read/column_assembly.h"
#include "vinlo/src/read/read_buffers.h"
#include "vinlo/src/read/section_decode.h"
#include "vinlo/src/read/zone_map_parse.h"

namespace vinlo::chunk {
namespace {

using ull = unsigned long long;

const ChunkNode* node_named(const std::vector<ChunkNode>& nodes, const std::string& name) {
  for (const ChunkNode& node : nodes) {
    if (node.name == name) return &node;
  }
  return nullptr;
}

}  // namespace

Status build_row_group(const std::vector<ChunkNode>& nodes, uint64_t row_count,
                       const ReadOptions& options, CxxMorsel* out) {
  const std::vector<std::string>& requested = options.columns;
  const std::vector<uint8_t>& length_only = options.length_only;
  if (!length_only.empty()) {
    if (requested.empty()) {
      return fail(Code::Malformed,
                  "read_morsel: length_only was given without an explicit column list to index");
    }
    if (length_only.size() != requested.size()) {
      return fail(Code::Malformed,
                  "read_morsel: length_only has %zu entries but %zu columns were requested — the "
                  "two are positional",
                  length_only.size(), requested.size());
    }
  }

  std::vector<const ChunkNode*> picked;
  if (requested.empty()) {
    for (const ChunkNode& node : nodes) picked.push_back(&node);
  } else {
    for (const std::string& name : requested) {
      const ChunkNode* node = node_named(nodes, name);
      if (node == nullptr) {
        return fail(Code::Malformed, "requested column '%s' is not in this file", name.c_str());
      }
      picked.push_back(node);
    }
  }

  // A batch without columns carries the row count in a 32-bit field; a
  // larger count would come back wrapped.
  if (picked.empty() && row_count > UINT32_MAX) {
    return fail(Code::Malformed, "row group declares %llu rows, beyond a batch's 32-bit row count",
                static_cast<ull>(row_count));
  }

  std::vector<CxxColumn> columns;
  std::vector<std::string> names;
  columns.reserve(picked.size());
  names.reserve(picked.size());
  // A name requested again reads the node it read before: the repeat shares
  // that column and its buffers instead of decoding it once more.
  std::map<std::pair<const ChunkNode*, bool>, std::size_t> built;
  for (std::size_t j = 0; j < picked.size(); ++j) {
    const ChunkNode& node = *picked[j];
    bool lengths = j < length_only.size() && length_only[j] != 0;
    const auto [earlier, first_time] = built.try_emplace({&node, lengths}, columns.size());
    if (!first_time) {
      columns.push_back(columns[earlier->second]);
      names.push_back(node.name);
      continue;
    }
    CxxColumn column;
    VINLO_RETURN_IF_ERROR(build_column(node, lengths, &column));
    if (column.view.length != row_count) {
      return fail(Code::Malformed, "column '%s' has %u rows but the file declares %llu",
                  node.name.c_str(), column.view.length, static_cast<ull>(row_count));
    }
    columns.push_back(std::move(column));
    names.push_back(node.name);
  }

  const bool empty = columns.empty();
  out->columns = std::move(columns);
  out->names = std::move(names);
  out->row_count = empty ? static_cast<uint32_t>(row_count) : 0;
  out->aux_flag = 0;
  return Status::Ok();
}

Status fill_metadata(const ChunkNode& node, ColumnMetadata* out) {
  const ChunkHead& head = node.head;
  const char* name = node.name.c_str();
  out->name = node.name;
  out->field_id = head.field_id;
  out->type = head.type;
  out->has_logical = head.has_logical != 0 ? 1 : 0;
  out->logical = node.logical;
  out->length = head.length;
  out->data_length = head.data_length;
  out->vector_flags = head.vector_flags;
  out->selection_kind = head.selection_kind;
  out->value_order = head.value_order;
  out->has_statistics = node.has_statistics;
  // The record sits unaligned right after has_statistics: copied as bytes.
  std::memcpy(reinterpret_cast<uint8_t*>(out) + offsetof(ColumnMetadata, statistics), &node.statistics,
              sizeof(ColumnStatistics));

  const SectionResolver& resolver = *node.resolver;
  VINLO_RETURN_IF_ERROR(resolver.check_data_slice(head, name));

  // The extent of the node's own data sections, empty ones included; index
  // sections never count.
  bool any = false;
  uint64_t lo = 0, hi = 0;
  const std::vector<SectionEntry>& entries = *resolver.entries;
  for (uint32_t i = 0; i < head.data_count; ++i) {
    const SectionEntry& e = entries[head.data_first + i];
    uint64_t end = e.stored_bytes > UINT64_MAX - e.offset ? UINT64_MAX : e.offset + e.stored_bytes;
    lo = any ? std::min(lo, e.offset) : e.offset;
    hi = any ? std::max(hi, end) : end;
    any = true;
  }

  SectionRef bloom;
  VINLO_RETURN_IF_ERROR(resolver.find_index(head, name, kBloom, &bloom));
  if (bloom.found) {
    // The declared size may be backed by nothing: an encoded section is
    // refused (filter bytes are plain) before it sizes anything, and a
    // compressed one is decoded into memory that only the codec's real output
    // touches, so a frame that promises gigabytes is refused without them.
    if (bloom.encoding != PLAIN && bloom.plain_bytes > 0) {
      return decode_into(bloom, name, 0, 0, nullptr);
    }
    if (bloom.codec != CODEC_NONE && bloom.plain_bytes > 0) {
      TolvekBuffer plain;
      VINLO_RETURN_IF_ERROR(allocate_scratch(bloom.plain_bytes, &plain));
      VINLO_RETURN_IF_ERROR(decode_into(bloom, name, 0, 0, plain.get()));
      out->bloom.assign(plain.get(), plain.get() + bloom.plain_bytes);
    } else {
      out->bloom.resize(bloom.plain_bytes);
      if (bloom.plain_bytes > 0) {
        VINLO_RETURN_IF_ERROR(decode_into(bloom, name, 0, 0, out->bloom.data()));
      }
    }
  }

  SectionRef zone_map;
  VINLO_RETURN_IF_ERROR(resolver.find_index(head, name, kZoneMap, &zone_map));
  VINLO_RETURN_IF_ERROR(parse_zone_map(zone_map, node, &out->zone_map));

  // Built in place: moving a ColumnMetadata would bind its packed statistics.
  out->children = std::vector<ColumnMetadata>(node.children.size());
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    ColumnMetadata& child = out->children[i];
    VINLO_RETURN_IF_ERROR(fill_metadata(node.children[i], &child));
    if (child.byte_bytes == 0) continue;
    uint64_t end = child.byte_bytes > UINT64_MAX - child.byte_offset
                       ? UINT64_MAX
                       : child.byte_offset + child.byte_bytes;
    lo = any ? std::min(lo, child.byte_offset) : child.byte_offset;
    hi = any ? std::max(hi, end) : end;
    any = true;
  }

  out->byte_offset = any ? lo : 0;
  out->byte_bytes = any ? hi - lo : 0;
  return Status::Ok();
}

}  // namespace vinlo::chunk
