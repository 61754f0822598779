// Options of one version-3 write. A plain value: the writer copies it at
// begin(), so the caller may change or destroy its own copy afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vinlo/src/common/layout.h"

namespace vinlo {

struct WriteOptions {
  // Value ordering, statistics, sketches, zone maps and Bloom filters.
  bool read_acceleration = false;
  // SectionCodec: 0 none, 1 zstd, 2 lz4.
  uint8_t codec = 0;
  // 1..22 with zstd; must be 0 with any other codec.
  int32_t zstd_level = 0;
  // Node names that get Bloom filters; empty means every column.
  std::vector<std::string> bloom_columns;
  double bloom_false_positive_rate = 0.05;
  // Empty, or one field id per top-level column.
  std::vector<uint32_t> field_ids;
  // Stored verbatim in the footer header.
  std::array<uint8_t, 16> file_uuid{};
  uint64_t created_at_unix_us = 0;
  // Stored verbatim after the footer header.
  std::string writer_tag;
  // The declared sort order of the rows; every row group is checked against it.
  std::vector<SortKey> cluster_keys;
  // Row groups per block extent; at least 1.
  uint32_t block_row_groups = 4;
  // Where a path writer stages sections; must be empty for buffer and stream
  // output.
  std::string scratch_path;
};

}  // namespace vinlo
