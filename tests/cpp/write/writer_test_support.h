// Helpers shared by the writer tests: an output stream that records (and can
// refuse) what it is given, a temporary directory, a reader of a written
// file's column summaries, and the independent file checker.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "tests/checker/file_checker.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/write/stage.h"

namespace writer_test {

// Collects every byte handed to it; refuses every call after `accept_calls`.
class RecordingStream : public vinlo::OutputStream {
 public:
  explicit RecordingStream(int accept_calls = -1) : accept_calls_(accept_calls) {}
  vinlo::Status write(const uint8_t* bytes, size_t n) override {
    if (accept_calls_ >= 0 && calls >= accept_calls_) {
      return vinlo::Status(vinlo::Code::Malformed, "stream refused");
    }
    ++calls;
    received.insert(received.end(), bytes, bytes + n);
    return vinlo::Status::Ok();
  }
  std::vector<uint8_t> received;
  int calls = 0;

 private:
  int accept_calls_;
};

inline std::vector<uint8_t> joined(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

using testing_support::TempDir;

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Column summaries and block extents of a written file, read from its footer
// by walking the records in order. Assumes a sound file (check it first).
struct FooterView {
  vinlo::FooterHeader header;
  std::vector<vinlo::SortKey> keys;
  std::vector<vinlo::ColumnSummary> summaries;
  std::vector<std::vector<vinlo::BlockExtent>> blocks;
  std::vector<std::vector<uint64_t>> sketches;
  std::vector<std::vector<uint32_t>> statistics_bytes;  // per node, per row group
};

namespace detail {
template <typename T>
T take(const uint8_t*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}
inline size_t skip_schema(const uint8_t*& p) {
  auto e = take<vinlo::SchemaEntry>(p);
  p += e.name_bytes + (e.has_logical ? 12 : 0);
  size_t nodes = 1;
  for (uint32_t c = 0; c < e.child_count; ++c) nodes += skip_schema(p);
  return nodes;
}
}  // namespace detail

inline FooterView read_footer(const std::vector<uint8_t>& file) {
  using namespace detail;
  FooterView v;
  uint32_t footer_bytes;
  std::memcpy(&footer_bytes, file.data() + file.size() - 24, 4);
  const uint8_t* p = file.data() + file.size() - 24 - footer_bytes;
  v.header = take<vinlo::FooterHeader>(p);
  p += v.header.writer_tag_bytes + 16ull * v.header.row_group_count;
  size_t nodes = 0;
  for (uint32_t c = 0; c < v.header.column_count; ++c) nodes += skip_schema(p);
  auto ch = take<vinlo::ClusterSpecHeader>(p);
  for (uint32_t k = 0; k < ch.key_count; ++k) v.keys.push_back(take<vinlo::SortKey>(p));
  for (size_t i = 0; i < nodes; ++i) {
    v.summaries.push_back(take<vinlo::ColumnSummary>(p));
    v.blocks.emplace_back();
    for (uint32_t b = 0; b < v.summaries.back().block_count; ++b)
      v.blocks.back().push_back(take<vinlo::BlockExtent>(p));
    auto sh = take<vinlo::SketchHeader>(p);
    v.sketches.emplace_back();
    for (uint32_t h = 0; h < sh.hash_count; ++h) v.sketches.back().push_back(take<uint64_t>(p));
  }
  for (size_t i = 0; i < nodes; ++i) {
    v.statistics_bytes.emplace_back();
    for (uint32_t r = 0; r < v.header.row_group_count; ++r) {
      uint32_t n = take<uint32_t>(p);
      p += n;
      v.statistics_bytes.back().push_back(n);
    }
  }
  return v;
}

}  // namespace writer_test

// The independent checker's verdict on a written file: empty when sound.
#define EXPECT_SOUND_FILE(bytes) EXPECT_EQ(vinlo_check::check_file(bytes), "")
