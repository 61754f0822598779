// Small files whose every byte is worked out here from the file layout alone,
// field by field, and compared with what the writer produces.
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/column_builders.h"
#include "tests/cpp/write/writer_test_support.h"
#include "vinlo/src/write/file_writer.h"

namespace {

using vinlo::WriteOptions;

// Little-endian appender for the expected bytes.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) { b.push_back(v); return *this; }
  Bytes& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Bytes& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  Bytes& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  Bytes& text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  Bytes& raw(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
  Bytes& zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
  Bytes& pad_to(size_t offset) { return zeros(offset - b.size()); }
  size_t size() const { return b.size(); }
};

uint64_t xxh3(const std::vector<uint8_t>& v) { return XXH3_64bits(v.data(), v.size()); }

uint64_t row_hash(uint64_t key) {
  const uint64_t h = key * 0x9E3779B97F4A7C15ull + 1;
  return h ^ (h >> 32);
}
constexpr uint64_t kNullKey = 0x4C3F95A36AB8ECCAull;

std::vector<uint8_t> int64_bytes(std::vector<int64_t> values) {
  Bytes b;
  for (int64_t v : values) b.i64(v);
  return b.b;
}

Bytes head() { return Bytes().u32(0x4C4E4956).u16(3).u8(0).u8(0).u64(0); }

struct Section {
  uint16_t kind;
  uint8_t encoding;
  uint64_t offset;
  std::vector<uint8_t> stored;
  uint64_t plain;
};

struct Chunk {
  uint32_t length, data_length;
  uint8_t flags, selection_kind, value_order;
  uint32_t data_count;
};

// A directory block of one row group and the given sections (all data).
std::vector<uint8_t> directory(const Chunk& c, const std::vector<Section>& sections) {
  Bytes d;
  d.u32(0x434C4E56).u32(0).u32(1).u32(static_cast<uint32_t>(sections.size()));
  d.u32(c.length).u32(c.data_length).u8(c.flags).u8(c.selection_kind).u8(c.value_order).u8(0);
  d.u32(0).u32(c.data_count).u32(c.data_count).u32(0).u32(0).u64(0).u64(0).u64(0).u64(0);
  for (const Section& s : sections) {
    d.u16(s.kind).u8(s.encoding).u8(0).u32(0).u64(s.offset).u64(s.stored.size());
    d.u64(s.stored.size()).u64(s.plain).u64(xxh3(s.stored));
  }
  return d.b;
}

struct FooterFacts {
  uint64_t rows;
  std::string name;
  std::string tag;
  std::vector<uint8_t> uuid;  // empty: all zero
  uint64_t created = 0;
  std::vector<std::pair<uint8_t, uint8_t>> keys;  // column 0, {descending, nulls_first}
  uint64_t dir_bytes, dir_sum, data_offset, data_bytes;
  std::vector<uint64_t> sketch;
  std::optional<std::vector<uint8_t>> statistics;
};

// Footer and tail of a one-column, one-row-group file whose footer starts at
// `footer_at`.
std::vector<uint8_t> footer_and_tail(const FooterFacts& f, uint64_t footer_at) {
  Bytes ft;
  ft.u32(0x494C4E56).u16(3).u16(0).u64(f.rows).u32(1).u32(1);
  ft.raw(f.uuid.empty() ? std::vector<uint8_t>(16, 0) : f.uuid).u64(f.created);
  ft.u32(static_cast<uint32_t>(f.tag.size())).u32(4).u64(footer_at - 16);
  ft.text(f.tag);
  ft.u64(f.rows).u64(0);
  ft.u32(0).u32(static_cast<uint32_t>(f.name.size())).u32(4).u8(0).zeros(3).u32(0).text(f.name);
  ft.u16(static_cast<uint16_t>(f.keys.size())).u16(0);
  for (auto [desc, nulls_first] : f.keys) ft.u32(0).u8(desc).u8(nulls_first).u16(0);
  ft.u64(16).u32(static_cast<uint32_t>(f.dir_bytes)).u32(0).u64(f.dir_sum);
  ft.u64(f.data_offset).u64(f.data_bytes).u64(0).u64(0).u32(1).u32(0);
  // The single block extent: empty when the data is.
  ft.u64(f.data_bytes ? f.data_offset : 0).u64(f.data_bytes);
  if (f.sketch.empty()) {
    ft.zeros(8);
  } else {
    ft.u8(2).u8(0).u16(32).u32(static_cast<uint32_t>(f.sketch.size()));
    for (uint64_t h : f.sketch) ft.u64(h);
  }
  if (f.statistics) {
    ft.u32(56).raw(*f.statistics);
  } else {
    ft.u32(0);
  }
  Bytes tail;
  tail.u32(static_cast<uint32_t>(ft.size())).u64(xxh3(ft.b)).u16(3).u8(0).u8(0).u32(0).u32(0x4C4E4956);
  return Bytes().raw(ft.b).raw(tail.b).b;
}

std::vector<uint8_t> write_one(CxxColumn column, const std::string& name, const WriteOptions& o) {
  std::vector<uint8_t> out;
  CxxMorsel m = builders::morsel({{name, std::move(column)}});
  vinlo::Status s = vinlo::write_morsel(m, o, &out);
  EXPECT_TRUE(s.ok()) << s.message;
  return out;
}

std::vector<uint64_t> sorted_unique(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

TEST(GoldenFile, ThreeRowsOfInt64) {
  // Head; directory block at 16 (16 + 64 + 48 = 128 bytes); the 24-byte kData
  // section at the next multiple of 64, 192; footer at 216; tail.
  const std::vector<uint8_t> data = int64_bytes({1, 2, 3});
  const std::vector<Section> sections = {{1, 0, 192, data, 24}};
  const std::vector<uint8_t> dir = directory({3, 3, 0x03, 1, 0, 1}, sections);
  ASSERT_EQ(dir.size(), 128u);
  Bytes file = head();
  file.raw(dir).pad_to(192).raw(data);
  ASSERT_EQ(file.size(), 216u);
  FooterFacts f{3, "a", "", {}, 0, {{0, 1}}, 128, xxh3(dir), 192, 24, {}, std::nullopt};
  file.raw(footer_and_tail(f, 216));

  WriteOptions o;
  o.cluster_keys = {vinlo::SortKey{0, 0, 1, 0}};
  const std::vector<uint8_t> out = write_one(builders::dense<int64_t>(INT64, {1, 2, 3}), "a", o);
  EXPECT_EQ(out, file.b);
  EXPECT_SOUND_FILE(out);
}

TEST(GoldenFile, ZeroRows) {
  // One empty kData section at 192; no index region; the footer at 192.
  const std::vector<Section> sections = {{1, 0, 192, {}, 0}};
  const std::vector<uint8_t> dir = directory({0, 0, 0x03, 1, 0, 1}, sections);
  Bytes file = head();
  file.raw(dir).pad_to(192);
  FooterFacts f{0, "empty", "", {}, 0, {}, 128, xxh3(dir), 192, 0, {}, std::nullopt};
  file.raw(footer_and_tail(f, 192));

  const std::vector<uint8_t> out = write_one(builders::dense<int64_t>(INT64, {}), "empty", WriteOptions{});
  EXPECT_EQ(out, file.b);
  EXPECT_SOUND_FILE(out);
}

TEST(GoldenFile, NullWithReadAcceleration) {
  // Rows 5, null, -1: the two referenced values are distinct, so value
  // ordering declines and the column is stored as it is, with a validity
  // section; statistics and a three-hash sketch (the null key included).
  const std::vector<uint8_t> data = int64_bytes({5, 0, -1});
  const std::vector<uint8_t> validity = {0x05};
  const std::vector<Section> sections = {{1, 0, 192, data, 24}, {3, 0, 256, validity, 1}};
  const std::vector<uint8_t> dir = directory({3, 3, 0x03, 1, 0, 2}, sections);
  ASSERT_EQ(dir.size(), 176u);
  Bytes file = head();
  file.raw(dir).raw(data).pad_to(256).raw(validity);
  ASSERT_EQ(file.size(), 257u);
  Bytes stats;
  stats.u32(0x0F).u32(0).i64(-1).i64(5).u64(1).u64(4).i64(0).u64(0);
  std::vector<uint8_t> uuid;
  for (uint8_t i = 1; i <= 16; ++i) uuid.push_back(i);
  FooterFacts f{3, "v", "golden", uuid, 1234567, {}, 176, xxh3(dir), 192, 65,
                sorted_unique({row_hash(5), row_hash(kNullKey), row_hash(~uint64_t{0})}), stats.b};
  file.raw(footer_and_tail(f, 257));

  WriteOptions o;
  o.read_acceleration = true;
  o.writer_tag = "golden";
  std::copy(uuid.begin(), uuid.end(), o.file_uuid.begin());
  o.created_at_unix_us = 1234567;
  const std::vector<uint8_t> out =
      write_one(builders::dense_nullable<int64_t>(INT64, {5, std::nullopt, -1}), "v", o);
  EXPECT_EQ(out, file.b);
  EXPECT_SOUND_FILE(out);
}

TEST(GoldenFile, ValueOrderedColumn) {
  // Rows 30, 10, 30, 20 become the dictionary 10, 20, 30 (delta-coded: first
  // value 10, two 4-bit deltas of 10 in one byte) with the codes 2, 0, 2, 1
  // (bit-packed at 2 bits: 0b01100010).
  Bytes delta;
  delta.u32(3).u8(8).u8(4).u16(0).i64(10).u8(0xAA);
  Bytes codes;
  codes.u32(4).u8(2).zeros(3).u8(0x62);
  const std::vector<Section> sections = {{1, 2, 192, delta.b, 24}, {2, 1, 256, codes.b, 16}};
  const std::vector<uint8_t> dir = directory({4, 3, 0x0C, 2, 1, 2}, sections);
  Bytes file = head();
  file.raw(dir).raw(delta.b).pad_to(256).raw(codes.b);
  ASSERT_EQ(file.size(), 265u);
  Bytes stats;  // min, max, null count, sum, and the exact distinct count
  stats.u32(0xCF).u32(0).i64(10).i64(30).u64(0).u64(90).i64(0).u64(3);
  FooterFacts f{4, "k", "", {}, 0, {}, 176, xxh3(dir), 192, 73,
                sorted_unique({row_hash(30), row_hash(10), row_hash(20)}), stats.b};
  file.raw(footer_and_tail(f, 265));

  WriteOptions o;
  o.read_acceleration = true;
  const std::vector<uint8_t> out = write_one(builders::dense<int64_t>(INT64, {30, 10, 30, 20}), "k", o);
  EXPECT_EQ(out, file.b);
  EXPECT_SOUND_FILE(out);
}

// The checker itself: every byte of a written file is covered by a checksum,
// a fixed field or a zero gap, so no single flipped byte goes unnoticed.
TEST(GoldenFile, CheckerNoticesEveryFlippedByte) {
  WriteOptions o;
  o.read_acceleration = true;
  o.writer_tag = "tag";
  const std::vector<uint8_t> file =
      write_one(builders::dense_nullable<int64_t>(INT64, {5, std::nullopt, -1}), "v", o);
  ASSERT_EQ(vinlo_check::check_file(file), "");
  for (size_t i = 0; i < file.size(); ++i) {
    std::vector<uint8_t> bad = file;
    bad[i] ^= 0x10;
    EXPECT_NE(vinlo_check::check_file(bad), "") << "byte " << i;
  }
}

// A footer field changed and the footer checksum recomputed gets past the
// checksum; the structure checks must still catch it, and a count must be
// measured against the footer before anything is sized from it.
TEST(GoldenFile, CheckerCatchesResealedFooterFields) {
  const std::vector<uint8_t> file = write_one(builders::dense<int64_t>(INT64, {1, 2, 3}), "a", WriteOptions{});
  ASSERT_EQ(vinlo_check::check_file(file), "");
  uint32_t footer_bytes;
  std::memcpy(&footer_bytes, file.data() + file.size() - 24, 4);
  const size_t footer_at = file.size() - 24 - footer_bytes;
  const struct {
    size_t offset;  // within the footer header
    uint32_t value;
    const char* verdict;
  } cases[] = {
      {16, 0xFFFFFFFFu, "row-group table runs past the footer"},
      {52, 0, "row_group_count or block_row_groups is 0"},
      {56, 201, "data_region_bytes 201 but the footer is at 216"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bad = file;
    std::memcpy(bad.data() + footer_at + c.offset, &c.value, 4);
    const uint64_t sum = XXH3_64bits(bad.data() + footer_at, footer_bytes);
    std::memcpy(bad.data() + bad.size() - 20, &sum, 8);
    EXPECT_EQ(vinlo_check::check_file(bad), c.verdict) << c.offset;
  }
}

}  // namespace
