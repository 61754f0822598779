// Layout and footer: turns what the writer staged into a version-3 file. It
// places every directory block and section, copies the staged sections to the
// output in file order, builds the footer and the tail and commits the output.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/write/file_writer.h"

namespace vinlo {

// Where one column node goes in the file.
struct NodeLayout {
  uint64_t directory_offset = 0;
  uint64_t directory_bytes = 0;
  uint64_t data_offset = 0;
  uint64_t data_bytes = 0;
  uint64_t index_offset = 0;  // 0 and 0 without index sections
  uint64_t index_bytes = 0;
  uint64_t directory_checksum = 0;
  std::vector<uint64_t> section_offsets;  // file offset by section entry index
  std::vector<BlockExtent> blocks;        // ceil(R / B)
};

// An appender over a byte vector; the footer is built in one.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>* out) : out_(out) {}
  void bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
  }
  template <typename T>
  void record(const T& r) {
    bytes(&r, sizeof r);
  }
  size_t size() const { return out_->size(); }

 private:
  std::vector<uint8_t>* out_;
};

// The 16-byte head every written file starts with.
FileHead version3_head();

// One SchemaEntry for `node` and, depth first, its children.
void write_schema_entry(ByteWriter& writer, const SchemaNode& node);

// Appends the node's number of children, then each child's counts: one count
// per column node in pre-order.
void collect_child_counts(const SchemaNode& node, std::vector<uint32_t>& counts);

// Everything finish() does after its state checks: layout, data and index
// regions, footer, tail and commit. The caller marks the writer finished on
// success and ends it otherwise.
Status write_layout_and_footer(FileWriter::State& state);

}  // namespace vinlo
