// The version-2 reader over files assembled field by field: the hand-written
// byte table and the builder agree, and every builder file reads back value
// for value with its file, row-group and column metadata.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "read/read_test_support.h"
#include "testing/column_builders.h"
#include "tolvek/core/types.h"
#include "v2/tiny_file_table.h"
#include "v2/v2_file_builder.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/read/read_ops.h"

namespace {

using namespace vinlo;
using read_test::dump_metadata;
using read_test::dump_morsel;
using read_test::dump_row_group_metadata;
using read_test::statistics_of;
using v2_build::Bytes;

Bytes assemble_table(const std::vector<tiny_file::Row>& rows) {
  Bytes f;
  for (const tiny_file::Row& r : rows) {
    EXPECT_EQ(r.offset, f.size()) << "row '" << r.what << "' does not follow the row before it";
    if (!r.text.empty()) {
      f.insert(f.end(), r.text.begin(), r.text.end());
    } else {
      for (size_t i = 0; i < r.width; ++i) f.push_back(uint8_t(r.value >> (8 * i)));
    }
  }
  // Checksums over earlier ranges first: a footer's covers its sections'.
  std::vector<tiny_file::Row> sums;
  for (const tiny_file::Row& r : rows) {
    if (r.sum_to > 0) sums.push_back(r);
  }
  std::sort(sums.begin(), sums.end(), [](auto& a, auto& b) { return a.sum_to < b.sum_to; });
  for (const tiny_file::Row& r : sums) {
    v2_build::put_u64(f, r.offset, v2_build::xxh3(f.data() + r.sum_from, r.sum_to - r.sum_from));
  }
  return f;
}

std::string read_all(const Bytes& f) {
  FileReader reader;
  Status st = open_reader(f.data(), f.size(), &reader);
  if (!st.ok()) return "open: " + st.message;
  std::string out = dump_metadata(reader.metadata);
  for (uint32_t g = 0; g < reader.metadata.row_groups.size(); ++g) {
    CxxMorsel m;
    st = read_morsel(reader, g, ReadOptions{}, &m);
    if (!st.ok()) return "read " + std::to_string(g) + ": " + st.message;
    out += dump_morsel(m);
    RowGroupMetadata rg;
    st = read_row_group_metadata(f.data(), f.size(), g, &rg);
    if (!st.ok()) return "rg metadata " + std::to_string(g) + ": " + st.message;
    out += dump_row_group_metadata(rg);
  }
  return out;
}

TEST(V2TinyFile, HandTableAndBuilderAgreeByteForByte) {
  const Bytes table = assemble_table(tiny_file::rows());
  const Bytes built = v2_build::build(tiny_file::description()).bytes;
  ASSERT_EQ(table.size(), built.size());
  for (size_t i = 0; i < table.size(); ++i) {
    ASSERT_EQ(table[i], built[i]) << "first difference at offset " << i;
  }
}

TEST(V2TinyFile, ReadsBackWithItsMetadata) {
  const Bytes f = assemble_table(tiny_file::rows());
  CxxMorsel m;
  Status st = read_morsel(f.data(), f.size(), 0, ReadOptions{}, &m);
  ASSERT_TRUE(st.ok()) << st.message;
  CxxMorsel expected = builders::morsel(
      {{"n", builders::dense<int64_t>(INT64, {7, -5, int64_t{1} << 40})},
       {"s", builders::strings(VARCHAR, {"", "ab", tiny_file::kLong})}});
  EXPECT_EQ(dump_morsel(m), dump_morsel(expected));

  FileMetadata meta;
  ASSERT_TRUE(read_metadata(f.data(), f.size(), &meta).ok());
  EXPECT_EQ(meta.version, 2);
  EXPECT_EQ(meta.row_count, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(meta.file_uuid), 16), "0123456789abcdef");
  EXPECT_EQ(meta.created_at_unix_us, 1700000000000001u);
  EXPECT_EQ(meta.writer_tag, "w1");
  EXPECT_EQ(meta.block_row_groups, 0u);
  ASSERT_EQ(meta.columns.size(), 2u);
  EXPECT_EQ(read_test::dump_schema(meta.columns[0]), "n#101:4:-");
  EXPECT_EQ(read_test::dump_schema(meta.columns[1]), "s#102:60:-");
  ASSERT_EQ(meta.sketches.size(), 2u);
  EXPECT_EQ(meta.sketches[0].hash_family, 0);

  RowGroupMetadata rg;
  ASSERT_TRUE(read_row_group_metadata(f.data(), f.size(), 0, &rg).ok());
  ASSERT_EQ(rg.columns.size(), 2u);
  // The 8-byte blob: flags and the reserved word, every other field zero.
  const ColumnStatistics s = statistics_of(rg.columns[0]);
  EXPECT_EQ(rg.columns[0].has_statistics, 1);
  EXPECT_EQ(s.flags, 0x4u);
  EXPECT_EQ(s.reserved, 0x5A5A5A5Au);
  EXPECT_EQ(s.null_count, 0u);
  EXPECT_EQ(s.ndv, 0u);
  EXPECT_EQ(rg.columns[0].byte_offset, 16u);
  EXPECT_EQ(rg.columns[0].byte_bytes, 24u);
  EXPECT_EQ(rg.columns[1].byte_offset, 40u);
  EXPECT_EQ(rg.columns[1].byte_bytes, 68u);
  EXPECT_EQ(rg.columns[1].has_statistics, 0);
}

// ------------------------------------------------------------------ shapes

v2_build::Statistics stats(uint32_t flags, int64_t min, int64_t max, uint64_t nulls) {
  v2_build::Statistics s;
  s.flags = flags;
  s.min = min;
  s.max = max;
  s.null_count = nulls;
  s.sum_lo = 0x1111;
  s.ndv = 9;
  return s;
}

std::vector<uint64_t> hashes(uint64_t from, uint64_t step, size_t n) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(from + step * i);
  return out;
}

struct ShapeFile {
  v2_build::File file;
  std::vector<std::vector<int64_t>> a;       // column "a" per row group
  std::vector<std::vector<std::string>> b;   // column "b" per row group
};

// Four row groups of 5, 0, 17 and 2 rows whose regions are laid out in the
// order 2, 0, 3, 1, sections at unaligned offsets behind gaps, pattern bytes
// at the head of regions and between regions and footers, bytes after the
// last blob of a footer and of the file footer, the zero-row group with an
// empty data region, and blobs of 0, 8, 56 and 64 + 8h bytes.
ShapeFile shape_file() {
  ShapeFile s;
  const std::vector<uint32_t> counts = {5, 0, 17, 2};
  for (uint32_t r = 0; r < counts.size(); ++r) {
    std::vector<int64_t> a;
    std::vector<std::string> b;
    for (uint32_t i = 0; i < counts[r]; ++i) {
      a.push_back(int64_t(r) * 1000 - int64_t(i) * 7);
      b.push_back(read_test::text((i * 5 + r) % 30, r + i));
    }
    s.a.push_back(a);
    s.b.push_back(b);
    v2_build::RowGroup rg;
    rg.row_count = counts[r];
    rg.writer_tag = "rg-tag-" + std::to_string(r);
    v2_build::Column ca = v2_build::int64_column("a", 41, a);
    v2_build::Column cb = v2_build::string_column("b", 42, b);
    if (counts[r] > 0) {
      rg.region_lead = 3 + r;
      rg.footer_gap = 5 + r;
      for (auto* c : {&ca, &cb}) {
        for (size_t k = 0; k < c->data.size(); ++k) c->data[k].gap_before = uint32_t(1 + k + r);
      }
    }
    rg.reverse_section_list = (r % 2) == 0;
    rg.footer_trailer = Bytes(r + 1, 0xEE);
    // Row-group footer blobs of every length.
    const size_t lengths[] = {8, 56, 0, 64};
    if (lengths[r] == 64) {
      ca.statistics = v2_build::sketch_blob(stats(0x7, -7, 3000, 0), 32, {5, 6, 7}, 9);
    } else if (lengths[r] > 0) {
      ca.statistics = v2_build::statistics_blob(stats(0x7, -7 - int64_t(r), 3000 + r, r), lengths[r]);
    }
    cb.statistics = v2_build::statistics_blob(stats(0x4, 0, 0, r), 56);
    rg.columns = {ca, cb};
    // File statistics: node a k=32 sketches overlapping, union above 32;
    // node b plain records, absent in row group 1.
    rg.file_statistics.push_back(v2_build::sketch_blob(stats(0x3, -int64_t(r), r, 0), 32,
                                                       hashes(100 + 10 * r, 3, 20), r));
    if (r != 1) rg.file_statistics.push_back(v2_build::statistics_blob(stats(0x4, 0, 0, r), 56));
    s.file.row_groups.push_back(rg);
  }
  s.file.placement = {2, 0, 3, 1};
  s.file.writer_tag = "shape-writer";
  s.file.created_at_unix_us = 123456789;
  for (int i = 0; i < 16; ++i) s.file.uuid[i] = uint8_t(0xC0 + i);
  s.file.cluster_keys = {{0, 1, 0}};
  s.file.footer_trailer = Bytes(11, 0xEE);
  return s;
}

TEST(V2Shapes, EveryRowGroupReadsBackValueForValue) {
  ShapeFile s = shape_file();
  const v2_build::Built built = v2_build::build(s.file);
  const Bytes& f = built.bytes;

  // The layout really is what the shapes promise.
  uint64_t region[4];
  for (int r = 0; r < 4; ++r) {
    region[r] = v2_build::get_u64(f, built.where("entry" + std::to_string(r)) + v2_build::off::rg_data_offset);
  }
  EXPECT_LT(region[2], region[0]);
  EXPECT_LT(region[0], region[3]);
  EXPECT_EQ(v2_build::get_u64(f, built.where("entry1") + v2_build::off::rg_data_bytes), 0u);

  FileReader reader;
  ASSERT_TRUE(open_reader(f.data(), f.size(), &reader).ok());
  ASSERT_EQ(reader.metadata.row_groups.size(), 4u);
  for (uint32_t r = 0; r < 4; ++r) {
    CxxMorsel m;
    Status st = read_morsel(reader, r, ReadOptions{}, &m);
    ASSERT_TRUE(st.ok()) << r << ": " << st.message;
    std::vector<std::optional<std::string>> b(s.b[r].begin(), s.b[r].end());
    CxxMorsel expected = builders::morsel({{"a", builders::dense<int64_t>(INT64, s.a[r])},
                                           {"b", builders::strings(VARCHAR, b)}},
                                          0);
    EXPECT_EQ(dump_morsel(m), dump_morsel(expected)) << "row group " << r;

    // A column on its own and in another order reads the same values.
    CxxMorsel only_b;
    ASSERT_TRUE(read_morsel(reader, r, ReadOptions{{"b", "a"}, {}}, &only_b).ok());
    ASSERT_EQ(only_b.names, (std::vector<std::string>{"b", "a"}));
  }
  CxxMorsel none;
  Status st = read_morsel(reader, 4, ReadOptions{}, &none);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "row group 4 was requested but this file has 4");
}

TEST(V2Shapes, MetadataCarriesStatisticsSketchesAndIdentity) {
  ShapeFile s = shape_file();
  const Bytes f = v2_build::build(s.file).bytes;
  FileMetadata meta;
  ASSERT_TRUE(read_metadata(f.data(), f.size(), &meta).ok());
  EXPECT_EQ(meta.version, 2);
  EXPECT_EQ(meta.row_count, 24u);
  EXPECT_EQ(meta.writer_tag, "shape-writer");
  EXPECT_EQ(meta.created_at_unix_us, 123456789u);
  EXPECT_EQ(meta.file_uuid[15], 0xCF);
  ASSERT_EQ(meta.cluster_keys.size(), 1u);
  EXPECT_EQ(meta.cluster_keys[0].descending, 1);
  ASSERT_EQ(meta.row_groups.size(), 4u);
  const uint64_t firsts[] = {0, 5, 5, 22};
  for (uint32_t r = 0; r < 4; ++r) {
    const RowGroupSummary& rg = meta.row_groups[r];
    EXPECT_EQ(rg.first_row, firsts[r]);
    ASSERT_EQ(rg.column_statistics.size(), 2u);
    // The sketch flag stays in the record as stored.
    const ColumnStatistics a = statistics_of(rg.column_statistics[0]);
    EXPECT_EQ(rg.column_statistics[0].present, 1);
    EXPECT_EQ(a.flags, 0x103u);
    EXPECT_EQ(a.min_ordinal, -int64_t(r));
    EXPECT_EQ(a.max_ordinal, int64_t(r));
    EXPECT_EQ(rg.column_statistics[1].present, r == 1 ? 0 : 1);
    if (r != 1) {
      EXPECT_EQ(statistics_of(rg.column_statistics[1]).null_count, r);
    }
  }
  // Node a: k = 32 everywhere; the union of 4 x 20 overlapping hashes has
  // more than 32 distinct values and is cut to the 32 smallest.
  ASSERT_EQ(meta.sketches.size(), 2u);
  std::vector<uint64_t> all;
  for (uint64_t r = 0; r < 4; ++r) {
    for (uint64_t h : hashes(100 + 10 * r, 3, 20)) all.push_back(h);
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  ASSERT_GT(all.size(), 32u);
  all.resize(32);
  EXPECT_EQ(meta.sketches[0].hash_family, V2_ROW_GROUP);
  EXPECT_EQ(meta.sketches[0].k, 32u);
  EXPECT_EQ(meta.sketches[0].hashes, all);
  // Node b: absent in row group 1, so no sketch.
  EXPECT_EQ(meta.sketches[1].hash_family, NO_SKETCH);
  EXPECT_EQ(meta.sketches[1].k, 0u);
  EXPECT_TRUE(meta.sketches[1].hashes.empty());

  // Row-group footer blobs: 8, 56, none and 64 + 8h bytes.
  const uint32_t expect_flags[] = {0x7, 0x7, 0, 0x107};
  for (uint32_t r = 0; r < 4; ++r) {
    RowGroupMetadata rg;
    Status st = read_row_group_metadata(f.data(), f.size(), r, &rg);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(rg.row_count, s.file.row_groups[r].row_count);
    const ColumnStatistics a = statistics_of(rg.columns[0]);
    EXPECT_EQ(rg.columns[0].has_statistics, r == 2 ? 0 : 1);
    EXPECT_EQ(a.flags, expect_flags[r]);
    // The 8-byte blob leaves everything after the reserved word zero.
    EXPECT_EQ(a.min_ordinal, r == 1 ? -8 : r == 3 ? -7 : 0);
    EXPECT_EQ(rg.columns[0].field_id, 41u);
    EXPECT_EQ(rg.columns[1].field_id, 42u);
    EXPECT_EQ(rg.columns[1].has_statistics, 1);
  }
}

// One row group at k 16 among k 32, a row group without statistics for the
// node, a zero candidate k, and a 64-byte blob with no hashes.
TEST(V2Shapes, SketchMergeRules) {
  struct Case {
    const char* name;
    std::vector<Bytes> blobs;  // node 0 in row groups 0, 1, 2
    uint8_t family;
    uint32_t k;
    std::vector<uint64_t> hashes;
  };
  const auto blob = [](uint32_t k, std::vector<uint64_t> h) {
    return v2_build::sketch_blob(stats(0, 0, 0, 0), k, h);
  };
  const std::vector<Case> cases = {
      {"k32 everywhere", {blob(32, {9, 3}), blob(32, {3, 4}), blob(32, {1})}, 1, 32, {1, 3, 4, 9}},
      {"one at k16", {blob(32, {9, 3}), blob(16, {3, 4}), blob(32, {1})}, 0, 0, {}},
      {"one without", {blob(32, {9, 3}), {}, blob(32, {1})}, 0, 0, {}},
      {"one plain record", {blob(32, {9}), v2_build::statistics_blob(stats(1, 0, 0, 0), 56), blob(32, {1})}, 0, 0, {}},
      {"k0", {blob(0, {}), blob(0, {}), blob(0, {})}, 0, 0, {}},
      {"empty sketches", {blob(8, {}), blob(8, {}), blob(8, {})}, 1, 8, {}},
      {"cut to k", {blob(2, {50, 40, 30}), blob(2, {20}), blob(2, {10})}, 1, 2, {10, 20}},
  };
  for (const Case& c : cases) {
    v2_build::File file;
    for (int r = 0; r < 3; ++r) {
      v2_build::RowGroup rg;
      rg.row_count = 1;
      rg.columns = {v2_build::int64_column("x", 7, {r})};
      rg.file_statistics = {c.blobs[r]};
      file.row_groups.push_back(rg);
    }
    const Bytes f = v2_build::build(file).bytes;
    FileMetadata meta;
    Status st = read_metadata(f.data(), f.size(), &meta);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.message;
    ASSERT_EQ(meta.sketches.size(), 1u);
    EXPECT_EQ(meta.sketches[0].hash_family, c.family) << c.name;
    EXPECT_EQ(meta.sketches[0].k, c.k) << c.name;
    EXPECT_EQ(meta.sketches[0].hashes, c.hashes) << c.name;
  }
}

// A column entry nested 32 levels below the top is read; 33 is refused. The
// file footer's schema stays flat, so only the row-group parser meets the
// depth.
v2_build::File nested_file(int depth) {
  v2_build::Column leaf = v2_build::int64_column("leaf", 900, {});
  for (int d = depth; d > 0; --d) {
    v2_build::Column array;
    array.field_id = 900 + d;
    array.name = "level" + std::to_string(d);
    array.type = v2_build::kTypeArray;
    Bytes offsets(4);  // zero rows: one offset
    array.data.push_back(v2_build::plain_section(v2_build::kKindData, offsets));
    array.children.push_back(leaf);
    leaf = array;
  }
  leaf.name = "top";
  v2_build::File file;
  v2_build::RowGroup rg;
  rg.row_count = 0;
  rg.columns = {leaf};
  file.row_groups.push_back(rg);
  file.explicit_schema = true;
  file.schema = {{5, "top", 4, 0, {}, {}}};
  return file;
}

TEST(V2Shapes, NestingLimit) {
  const Bytes ok = v2_build::build(nested_file(32)).bytes;
  RowGroupMetadata rg;
  Status st = read_row_group_metadata(ok.data(), ok.size(), 0, &rg);
  ASSERT_TRUE(st.ok()) << st.message;

  const Bytes deep = v2_build::build(nested_file(33)).bytes;
  st = read_row_group_metadata(deep.data(), deep.size(), 0, &rg);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "column nesting exceeds 32 levels; refusing to recurse further");
}

// A footer that starts exactly where its data region ends is accepted.
TEST(V2Shapes, FooterRightAfterItsRegion) {
  v2_build::File file = tiny_file::description();
  const v2_build::Built b = v2_build::build(file);
  const size_t e = b.where("entry0");
  EXPECT_EQ(v2_build::get_u64(b.bytes, e + v2_build::off::rg_footer_offset),
            v2_build::get_u64(b.bytes, e + v2_build::off::rg_data_offset) +
                v2_build::get_u64(b.bytes, e + v2_build::off::rg_data_bytes));
  EXPECT_NE(read_all(b.bytes).find("rows3"), std::string::npos);
}

}  // namespace
