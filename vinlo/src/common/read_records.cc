/*
 * Out-of-line special members for FileReader and ColumnMetadata. FileReader's move constructor and
 * move assignment copy the borrowed data pointer, size and version, and move the metadata and both
 * state references. ColumnMetadata's copy and move both run through one template, assign, which
 * copies each field in turn and forwards the name and lists, so that a move takes them instead of
 * copying.
 */
#include "vinlo/src/common/read_records.h"

#include <cstring>
#include <utility>

namespace vinlo {

// Out of line so that includers never instantiate the state references'
// operations on the incomplete reader-state types.
FileReader::FileReader() = default;
FileReader::~FileReader() = default;

// The source keeps its data pointer, size and version; only its state references are sure to end
// null.
FileReader::FileReader(FileReader&& other) noexcept
    : data(other.data),
      size(other.size),
      version(other.version),
      metadata(std::move(other.metadata)),
      v2_state(std::move(other.v2_state)),
      v3_state(std::move(other.v3_state)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this == &other) return *this;
  data = other.data;
  size = other.size;
  version = other.version;
  metadata = std::move(other.metadata);
  // The references the target held are released here; the source ends empty.
  v2_state = std::move(other.v2_state);
  v3_state = std::move(other.v3_state);
  return *this;
}

template <typename Self, typename Other>
void ColumnMetadata::assign(Self& to, Other&& from) {
  // Self-assignment stops here, before the forwarded name and lists could be moved from
  // themselves.
  if (&to == &from) return;
  to.name = std::forward<Other>(from).name;
  to.field_id = from.field_id;
  to.type = from.type;
  to.has_logical = from.has_logical;
  to.logical = from.logical;
  to.length = from.length;
  to.data_length = from.data_length;
  to.vector_flags = from.vector_flags;
  to.selection_kind = from.selection_kind;
  to.value_order = from.value_order;
  to.byte_offset = from.byte_offset;
  to.byte_bytes = from.byte_bytes;
  to.has_statistics = from.has_statistics;
  // Copied as raw bytes, because statistics is packed off its alignment and no reference to it may
  // be formed.
  std::memcpy(static_cast<void*>(&to.statistics), static_cast<const void*>(&from.statistics),
              sizeof(ColumnStatistics));
  to.zone_map = std::forward<Other>(from).zone_map;
  to.bloom = std::forward<Other>(from).bloom;
  to.children = std::forward<Other>(from).children;
}

ColumnMetadata& ColumnMetadata::operator=(const ColumnMetadata& other) {
  assign(*this, other);
  return *this;
}

ColumnMetadata& ColumnMetadata::operator=(ColumnMetadata&& other) noexcept {
  assign(*this, std::move(other));
  return *this;
}

}  // namespace vinlo
