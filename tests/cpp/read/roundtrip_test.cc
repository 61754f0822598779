// What the writer writes reads back value for value: every physical type and
// selection shape, with and without read acceleration, under every codec,
// over several row groups; plus column subsets, length-only string reads,
// decoded buffers that outlive the file bytes, and metadata that matches what
// the writer computed from the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "read_test_support.h"
#include "testing/column_builders.h"
#include "testing/fixtures.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/read/v3_footer.h"
#include "vinlo/src/write/bloom.h"
#include "vinlo/src/write/file_writer.h"
#include "vinlo/src/write/statistics.h"

namespace {

using namespace vinlo;
using read_test::Bytes;

// One instantiation of the parameterized round trip: name becomes the test-name suffix, codec and
// zstd_level go straight into WriteOptions, and read_acceleration decides whether stored values
// may be reordered.
struct Setting {
  const char* name;
  uint8_t codec;
  int32_t zstd_level;
  bool read_acceleration;
};

// Holds no state of its own; each test body reads its Setting through GetParam().
class RoundTrip : public ::testing::TestWithParam<Setting> {};

// Copies a Setting into WriteOptions. block_row_groups is fixed at 2, so the three row groups of
// the main test fill one block of two row groups and one block of a single row group.
WriteOptions options_for(const Setting& s) {
  WriteOptions o;
  o.codec = s.codec;
  o.zstd_level = s.zstd_level;
  o.read_acceleration = s.read_acceleration;
  o.block_row_groups = 2;
  return o;
}

TEST_P(RoundTrip, EveryRowGroupReadsBackValueForValue) {
  constexpr uint32_t kRowGroups = 3;
  Bytes file;
  std::vector<std::string> written;
  // write_sample_file also fills `written` with one dump string per row group, which is the
  // expected text of each read-back batch.
  ASSERT_TRUE(
      read_test::write_sample_file(options_for(GetParam()), kRowGroups, &file, &written, 60).ok());

  FileReader reader;
  // The reader is opened once and reused for every row group below; the whole-buffer read_morsel
  // overload is checked against it afterwards.
  Status st = open_reader(file.data(), file.size(), &reader);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_EQ(reader.metadata.row_groups.size(), kRowGroups);
  for (uint32_t g = 0; g < kRowGroups; ++g) {
    CxxMorsel m;
    // Default ReadOptions has no column list, so every column is read, in schema order.
    st = read_morsel(reader, g, ReadOptions{}, &m);
    ASSERT_TRUE(st.ok()) << st.message;
    // Batches are compared as dump strings, so a mismatch shows which value differs, and the row
    // group index is added to the failure message.
    EXPECT_EQ(read_test::dump_morsel(m), written[g]) << "row group " << g;
    // A batch that has columns leaves row_count at 0; only a column-less batch carries the count,
    // as RoundTripEmpty checks.
    EXPECT_EQ(m.row_count, 0u);
    EXPECT_EQ(m.aux_flag, 0u);
  }

  // The codec was used where it paid.
  if (GetParam().codec != CODEC_NONE) {
    // Counts, across every node of the v3 state, the sections stored with the parameter's codec;
    // the bool comparison adds 0 or 1 per section.
    size_t compressed = 0;
    for (const auto& node : reader.v3_state->nodes) {
      for (const SectionEntry& e : node.sections) compressed += e.codec == GetParam().codec;
    }
    // Only "more than zero" is required, not "all": sections that the codec does not shrink may
    // stay uncompressed.
    EXPECT_GT(compressed, 0u);
  }

  // The whole-buffer form reads the same batch.
  CxxMorsel whole;
  // Row group 2 is the last of the three; this overload opens the buffer itself rather than taking
  // a FileReader.
  st = read_morsel(file.data(), file.size(), 2, ReadOptions{}, &whole);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(read_test::dump_morsel(whole), written[2]);

  // Value ordering shows in the stored shape only with read acceleration.
  RowGroupMetadata rg;
  // Only row group 0 is inspected; one column stored ASCENDING is enough to set any_ordered.
  st = read_row_group_metadata(file.data(), file.size(), 0, &rg);
  ASSERT_TRUE(st.ok()) << st.message;
  bool any_ordered = false;
  for (const ColumnMetadata& c : rg.columns) any_ordered |= c.value_order == ASCENDING;
  // Checks both directions: no column is ordered without acceleration, and at least one is with
  // it.
  EXPECT_EQ(any_ordered, GetParam().read_acceleration);
}

// Three codecs, each with and without read acceleration, gives six runs; zstd runs at level 3
// plain and at level 19 accelerated. The lambda turns each Setting's name into the test-name
// suffix, e.g. ".../zstd_acc".
INSTANTIATE_TEST_SUITE_P(
    Settings, RoundTrip,
    ::testing::Values(Setting{"plain", CODEC_NONE, 0, false}, Setting{"zstd", CODEC_ZSTD, 3, false},
                      Setting{"lz4", CODEC_LZ4, 0, false}, Setting{"plain_acc", CODEC_NONE, 0, true},
                      Setting{"zstd_acc", CODEC_ZSTD, 19, true}, Setting{"lz4_acc", CODEC_LZ4, 0, true}),
    [](const ::testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

TEST(RoundTripShapes, EachSelectionKindIsStoredAndReadBack) {
  // Without value ordering the stored shape is the source's: dense, constant
  // and dictionary columns come back as IDENTITY, CONSTANT and STORED.
  Bytes file;
  // A single row group with default options, so no value ordering is applied and every stored
  // shape is the source's.
  ASSERT_TRUE(read_test::write_sample_file(WriteOptions{}, 1, &file).ok());
  RowGroupMetadata rg;
  ASSERT_TRUE(read_row_group_metadata(file.data(), file.size(), 0, &rg).ok());
  // Returns -1 for a name that is not in the row group, so a missing column fails every EXPECT_EQ
  // below instead of matching a kind.
  auto kind_of = [&](const std::string& name) -> int {
    for (const auto& c : rg.columns) {
      if (c.name == name) return c.selection_kind;
    }
    return -1;
  };
  EXPECT_EQ(kind_of("i64"), IDENTITY);
  EXPECT_EQ(kind_of("i16"), CONSTANT);
  EXPECT_EQ(kind_of("sc"), CONSTANT);
  EXPECT_EQ(kind_of("i32"), STORED);
  EXPECT_EQ(kind_of("sd"), STORED);
  EXPECT_EQ(kind_of("bd"), STORED);

  CxxMorsel m;
  // The first list selects the columns; the empty second list means no column is read length-only.
  ASSERT_TRUE(read_morsel(file.data(), file.size(), 0, ReadOptions{{"i16", "i64"}, {}}, &m).ok());
  ASSERT_EQ(m.columns.size(), 2u);
  // A constant column stores a single value, so its data_length is 1 whatever its row count.
  EXPECT_EQ(m.columns[0].view.data_length, 1u);
  EXPECT_EQ(m.columns[0].owner->selection_buf, nullptr);  // the shared zero selection
  // An identity column stores one value per row, and its view says so through the SEL_IDENTITY
  // flag.
  EXPECT_EQ(m.columns[1].view.data_length, m.columns[1].view.length);
  EXPECT_EQ(m.columns[1].view.flags & SEL_IDENTITY, SEL_IDENTITY);
}

TEST(RoundTripSubsets, RequestedColumnsComeBackInRequestOrderWithDuplicates) {
  Bytes file;
  std::vector<std::string> written;
  ASSERT_TRUE(read_test::write_sample_file(WriteOptions{}, 2, &file, &written).ok());
  CxxMorsel all;
  // A full read of row group 1 supplies the reference dump of each column by name.
  ASSERT_TRUE(read_morsel(file.data(), file.size(), 1, ReadOptions{}, &all).ok());

  CxxMorsel m;
  // "nest" is requested twice; the result must keep request order, including the duplicate.
  Status st = read_morsel(file.data(), file.size(), 1, ReadOptions{{"nest", "b", "nest", "nul"}, {}}, &m);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_EQ(m.names, (std::vector<std::string>{"nest", "b", "nest", "nul"}));
  // Returns an empty string for a name that is not in the full batch, so such a name can only fail
  // the comparison.
  auto column_of = [&](const std::string& name) {
    for (size_t i = 0; i < all.names.size(); ++i) {
      if (all.names[i] == name) return read_test::dump_column(name, all.columns[i]);
    }
    return std::string();
  };
  for (size_t i = 0; i < m.columns.size(); ++i) {
    EXPECT_EQ(read_test::dump_column(m.names[i], m.columns[i]), column_of(m.names[i]));
  }
  // The two reads of one column share it: it is decoded once.
  EXPECT_EQ(m.columns[0].owner, m.columns[2].owner);

  // The earlier result is moved into `kept`, so the next failing read has a populated batch it
  // must leave alone.
  CxxMorsel kept = std::move(m);
  st = read_morsel(file.data(), file.size(), 1, ReadOptions{{"b", "zz"}, {}}, &kept);
  // One unknown name fails the whole request even though 'b' exists; the code is Malformed and the
  // message names the missing column.
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "requested column 'zz' is not in this file");
  // Still the four names from the successful read, so a failing read does not clear or partly
  // overwrite its output.
  EXPECT_EQ(kept.names.size(), 4u);  // untouched by the failed read
}

TEST(RoundTripLengthOnly, StringColumnsAnswerWithLengthsAndInlineBytes) {
  Bytes file;
  ASSERT_TRUE(read_test::write_sample_file(WriteOptions{}, 1, &file).ok());
  CxxMorsel full, lengths;
  ASSERT_TRUE(read_morsel(file.data(), file.size(), 0, ReadOptions{{"s", "vb"}, {}}, &full).ok());
  // length_only is positional against the column list: "s" and "vb" are read length-only, and the
  // second "s" is read in full.
  Status st = read_morsel(file.data(), file.size(), 0, ReadOptions{{"s", "vb", "s"}, {1, 1, 0}}, &lengths);
  ASSERT_TRUE(st.ok()) << st.message;

  for (int c = 0; c < 2; ++c) {
    const TolvekVector& f = full.columns[c].view;
    const TolvekVector& l = lengths.columns[c].view;
    // For a string column the view's data points at a TolvekStringBuffer header that holds the
    // slots.
    const auto* h = static_cast<const TolvekStringBuffer*>(l.data);
    // Length-only means payloads are elided: there is no arena and no arena bytes are used.
    EXPECT_EQ(h->payloads_elided, 1);
    EXPECT_EQ(h->arena, nullptr);
    EXPECT_EQ(h->arena_used, 0u);
    const auto want = builders::read_strings(f);
    ASSERT_EQ(l.length, f.length);
    bool any_long = false;
    for (uint32_t i = 0; i < l.length; ++i) {
      // Validity must match the full read row by row; a null row has no slot to check.
      ASSERT_EQ(builders::row_valid(l, i), want[i].has_value()) << i;
      if (!want[i]) continue;
      // Slots are reached through the selection, because the stored shape may be a dictionary
      // rather than one slot per row.
      const TolvekStringSlot& slot = h->slots[l.selection[i]];
      EXPECT_EQ(slot.length, want[i]->size());
      // Strings of up to kStringInlineMax bytes keep their bytes inline in the slot even
      // length-only; longer ones keep only their length, with kStringElidedOffset in place of an
      // offset.
      if (slot.length <= kStringInlineMax) {
        EXPECT_EQ(builders::slot_string(*h, slot), *want[i]);
      } else {
        any_long = true;
        EXPECT_EQ(slot.offset, kStringElidedOffset);
      }
    }
    // The sample must hold at least one string longer than the inline limit, or the elided branch
    // above would go untested.
    EXPECT_TRUE(any_long);
  }
  // The third request of "s" was not length-only.
  EXPECT_EQ(read_test::dump_column("s", lengths.columns[2]), read_test::dump_column("s", full.columns[0]));

  CxxMorsel refused;
  // Asking for lengths of a non-string column is refused with UnsupportedType rather than ignored.
  st = read_morsel(file.data(), file.size(), 0, ReadOptions{{"i64"}, {1}}, &refused);
  EXPECT_EQ(st.code, Code::UnsupportedType);
}

// Reads two row groups under no codec and under LZ4, with acceleration on, then poisons and frees
// the file bytes before checking the results.
TEST(RoundTripOwnership, DecodedColumnsOutliveThePoisonedAndFreedFileBytes) {
  for (uint8_t codec : {CODEC_NONE, CODEC_LZ4}) {
    WriteOptions o;
    o.codec = codec;
    o.read_acceleration = true;
    Bytes written_file;
    std::vector<std::string> written;
    ASSERT_TRUE(read_test::write_sample_file(o, 2, &written_file, &written).ok());

    // A heap copy of the file, so that it can be overwritten and deleted while the decoded batches
    // live on.
    auto* file = new Bytes(written_file);
    std::vector<CxxMorsel> read(2);
    RowGroupMetadata rg;
    {
      FileReader reader;
      ASSERT_TRUE(open_reader(file->data(), file->size(), &reader).ok());
      for (uint32_t g = 0; g < 2; ++g) ASSERT_TRUE(read_morsel(reader, g, ReadOptions{}, &read[g]).ok());
      ASSERT_TRUE(read_row_group_metadata(file->data(), file->size(), 0, &rg).ok());
    }
    // Dumped before poisoning, to compare with the dump taken after the bytes are gone.
    std::string metadata_before = read_test::dump_row_group_metadata(rg);
    // Every byte is overwritten with a fixed pattern and then freed; a batch or metadata field
    // still pointing into the file would dump differently, or touch freed memory under the address
    // sanitizer.
    std::memset(file->data(), 0xA5, file->size());
    delete file;

    for (uint32_t g = 0; g < 2; ++g) EXPECT_EQ(read_test::dump_morsel(read[g]), written[g]);
    EXPECT_EQ(read_test::dump_row_group_metadata(rg), metadata_before);
  }
}

TEST(RoundTripEmpty, RowGroupsWithoutColumnsKeepTheirRowCount) {
  FileWriter w;
  Bytes file;
  ASSERT_TRUE(w.begin(WriteOptions{}, &file).ok());
  // A row group with no columns and 5 rows; the next one has no columns and 0 rows.
  ASSERT_TRUE(w.add_row_group(builders::morsel({}, 5)).ok());
  ASSERT_TRUE(w.add_row_group(builders::morsel({}, 0)).ok());
  ASSERT_TRUE(w.finish().ok());
  CxxMorsel m;
  ASSERT_TRUE(read_morsel(file.data(), file.size(), 0, ReadOptions{}, &m).ok());
  EXPECT_TRUE(m.columns.empty());
  EXPECT_EQ(m.row_count, 5u);
  // The same batch is read into again; row group 1's count of 0 must replace the 5 left by the
  // first read.
  ASSERT_TRUE(read_morsel(file.data(), file.size(), 1, ReadOptions{}, &m).ok());
  EXPECT_EQ(m.row_count, 0u);
}

TEST(RoundTripEmpty, ZeroRowRowGroupsOfEveryShapeReadBack) {
  // Constant and dictionary sources of 0 rows included: whatever shape the
  // writer stores for them must read back as zero-row columns.
  FileWriter w;
  Bytes file;
  ASSERT_TRUE(w.begin(WriteOptions{}, &file).ok());
  // sample_morsel takes the row count first, so row group 0 holds 0 rows and row group 1 holds 4.
  // The expected dump below rebuilds each source with the same arguments.
  ASSERT_TRUE(w.add_row_group(read_test::sample_morsel(0, 1)).ok());
  ASSERT_TRUE(w.add_row_group(read_test::sample_morsel(4, 2)).ok());
  ASSERT_TRUE(w.finish().ok());
  for (uint32_t g = 0; g < 2; ++g) {
    CxxMorsel m;
    Status st = read_morsel(file.data(), file.size(), g, ReadOptions{}, &m);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(read_test::dump_morsel(m),
              read_test::dump_morsel(read_test::sample_morsel(g == 0 ? 0 : 4, g + 1)));
  }
}

// ------------------------------------------------------------------ metadata

// The node index of each column in pre-order, by name.
std::vector<std::string> node_names(const std::vector<ColumnSchema>& cols) {
  // Collects names in pre-order: each column, then all of its descendants, before the next
  // sibling.
  std::vector<std::string> out;
  for (const auto& c : cols) {
    out.push_back(c.name);
    auto sub = node_names(c.children);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

TEST(RoundTripMetadata, FileMetadataCarriesWhatTheWriterWasGiven) {
  WriteOptions o;
  o.read_acceleration = true;
  // Sixteen distinct bytes, so the memcmp below would catch a reordered or shifted uuid.
  for (int i = 0; i < 16; ++i) o.file_uuid[i] = static_cast<uint8_t>(0xF0 + i);
  o.created_at_unix_us = 1765000000123456ull;
  o.writer_tag = "rowgroup reader test";
  o.block_row_groups = 2;
  // SortKey{3, 0, 1, 0}: the test checks that column 3 and nulls_first 1 come back.
  o.cluster_keys = {SortKey{3, 0, 1, 0}};  // i64 ascends in every row group
  // sample_morsel(1, 0) is built here only for its column count; each top-level column gets field
  // id 100 + i.
  o.field_ids.resize(read_test::sample_morsel(1, 0).columns.size());
  for (size_t i = 0; i < o.field_ids.size(); ++i) o.field_ids[i] = 100 + static_cast<uint32_t>(i);
  Bytes file;
  Status st = read_test::write_sample_file(o, 3, &file);
  ASSERT_TRUE(st.ok()) << st.message;

  FileMetadata m;
  st = read_metadata(file.data(), file.size(), &m);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(m.version, 3);
  EXPECT_EQ(std::memcmp(m.file_uuid, o.file_uuid.data(), 16), 0);
  EXPECT_EQ(m.created_at_unix_us, o.created_at_unix_us);
  EXPECT_EQ(m.writer_tag, o.writer_tag);
  EXPECT_EQ(m.block_row_groups, 2u);
  ASSERT_EQ(m.cluster_keys.size(), 1u);
  EXPECT_EQ(m.cluster_keys[0].column, 3u);
  EXPECT_EQ(m.cluster_keys[0].nulls_first, 1);
  ASSERT_EQ(m.row_groups.size(), 3u);
  // first_row is the running sum of earlier row counts: with counts 3, 5 and 2, the first rows
  // would be 0, 3 and 8, and row_count 10.
  uint64_t first = 0;
  for (uint32_t g = 0; g < 3; ++g) {
    EXPECT_EQ(m.row_groups[g].row_count, read_test::sample_rows(g));
    EXPECT_EQ(m.row_groups[g].first_row, first);
    first += read_test::sample_rows(g);
  }
  EXPECT_EQ(m.row_count, first);

  // The schema: names, field ids, types, descriptors, element columns.
  CxxMorsel sample = read_test::sample_morsel(1, 0);
  ASSERT_EQ(m.columns.size(), sample.columns.size());
  for (size_t i = 0; i < sample.columns.size(); ++i) {
    const ColumnSchema& c = m.columns[i];
    EXPECT_EQ(c.name, sample.names[i]);
    EXPECT_EQ(c.field_id, 100 + i);
    EXPECT_EQ(c.type, sample.columns[i].view.type);
    const LogicalType* d = sample.columns[i].owner->logical;
    // has_logical is 1 exactly when the source column had a descriptor, and then the descriptors
    // must dump alike.
    EXPECT_EQ(c.has_logical, d != nullptr ? 1 : 0) << c.name;
    if (d != nullptr) {
      EXPECT_EQ(read_test::dump_descriptor(&c.logical), read_test::dump_descriptor(d));
    }
  }
  // "nest" is an array of arrays, with element columns named by appending ".element" at each
  // level.
  const ColumnSchema* nest = nullptr;
  for (const auto& c : m.columns) {
    if (c.name == "nest") nest = &c;
  }
  ASSERT_NE(nest, nullptr);
  ASSERT_EQ(nest->children.size(), 1u);
  EXPECT_EQ(nest->children[0].name, "nest.element");
  EXPECT_EQ(nest->children[0].type, ARRAY);
  ASSERT_EQ(nest->children[0].children.size(), 1u);
  EXPECT_EQ(nest->children[0].children[0].name, "nest.element.element");
  // The innermost element column carries the field id of its top-level column.
  EXPECT_EQ(nest->children[0].children[0].field_id, nest->field_id);

  // One sketch per node; statistics for every node in every row group.
  const auto nodes = node_names(m.columns);
  EXPECT_EQ(m.sketches.size(), nodes.size());
  for (const auto& rg : m.row_groups) {
    ASSERT_EQ(rg.column_statistics.size(), nodes.size());
    // Every row group has a statistics record for every node, each marked present.
    for (const auto& s : rg.column_statistics) EXPECT_EQ(s.present, 1);
  }
}

TEST(RoundTripMetadata, RowGroupMetadataMatchesWhatTheWriterComputedFromTheRows) {
  // Long enough for zone maps of two chunks; two row groups, one per block.
  WriteOptions o;
  o.read_acceleration = true;
  // One row group per block, so state.nodes[n].blocks[g] below is the extent of row group g alone.
  o.block_row_groups = 1;
  std::vector<CxxMorsel> sources;
  Bytes file;
  {
    FileWriter w;
    ASSERT_TRUE(w.begin(o, &file).ok());
    for (uint32_t g = 0; g < 2; ++g) {
      // 9000 and 9001 rows both exceed one 8192-row zone-map chunk, so each column that has min
      // and max gets two chunks.
      sources.push_back(read_test::sample_morsel(9000 + g, g));
      ASSERT_TRUE(w.add_row_group(sources.back()).ok());
    }
    ASSERT_TRUE(w.finish().ok());
  }
  FileReader reader;
  ASSERT_TRUE(open_reader(file.data(), file.size(), &reader).ok());
  // The v3 reader state holds the node tree, section lists and block extents that the checks below
  // compare against.
  const v3::ReaderState& state = *reader.v3_state;

  for (uint32_t g = 0; g < 2; ++g) {
    RowGroupMetadata rg;
    Status st = read_row_group_metadata(file.data(), file.size(), g, &rg);
    ASSERT_TRUE(st.ok()) << st.message;
    const CxxMorsel& src = sources[g];
    // All columns of a row group have the same length, so the first column's length is the row
    // count.
    EXPECT_EQ(rg.row_count, src.columns[0].view.length);
    ASSERT_EQ(rg.columns.size(), src.columns.size());
    for (size_t i = 0; i < src.columns.size(); ++i) {
      const ColumnMetadata& c = rg.columns[i];
      const TolvekVector& v = src.columns[i].view;
      const LogicalType* logical = src.columns[i].owner->logical;
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.name, src.names[i]);
      EXPECT_EQ(c.type, v.type);
      EXPECT_EQ(c.length, v.length);

      // Statistics as the writer derives them from the rows.
      ColumnStatistics want;
      // The expected statistics are recomputed from the source rows by the writer's own
      // compute_statistics.
      ASSERT_TRUE(compute_statistics(v, logical, c.name, &want, nullptr, 0).ok());
      ColumnStatistics got = read_test::statistics_of(c);
      ASSERT_EQ(c.has_statistics, 1);
      // All flags are compared except STAT_NDV and STAT_NDV_EXACT, which are masked off on both
      // sides.
      EXPECT_EQ(got.flags & ~uint32_t{STAT_NDV | STAT_NDV_EXACT}, want.flags & ~uint32_t{STAT_NDV | STAT_NDV_EXACT});
      EXPECT_EQ(got.null_count, want.null_count);
      // Min/max and sum are compared only when the recomputed flags say the writer would record
      // them.
      if (want.flags & STAT_MIN) {
        EXPECT_EQ(got.min_ordinal, want.min_ordinal);
        EXPECT_EQ(got.max_ordinal, want.max_ordinal);
      }
      if (want.flags & STAT_SUM) {
        EXPECT_EQ(got.sum_lo, want.sum_lo);
        EXPECT_EQ(got.sum_hi, want.sum_hi);
      }
      // The same record as the footer's summary of this row group.
      ColumnStatistics footer =
          read_test::statistics_of(reader.metadata.row_groups[g].column_statistics[state.top_level[i]]);
      // A byte comparison of the whole record, so it catches differences in fields the EXPECTs
      // above do not name.
      EXPECT_EQ(std::memcmp(&footer, &got, sizeof got), 0);

      // Bloom filter bytes of the string columns.
      std::vector<uint8_t> bloom;
      // bloom_build returns true when the writer would give this column a filter; the stored bytes
      // must then equal the rebuilt ones exactly.
      if (bloom_build(v, o.bloom_false_positive_rate, &bloom)) {
        EXPECT_EQ(c.bloom, bloom);
        bool may = false;
        // Only the call's status is checked: a Bloom filter may answer "maybe" for an absent
        // value, so `may` is not asserted.
        ASSERT_TRUE(bloom_may_contain(c, reinterpret_cast<const uint8_t*>("no such value at all"), 20, &may).ok());
      } else {
        EXPECT_TRUE(c.bloom.empty());
      }

      // Zone maps: min and max ordinal of the valid rows of each 8192-row chunk.
      if (type_has_min_max(v.type) && v.length > kZoneMapChunkRows) {
        ASSERT_EQ(c.zone_map.chunk_rows, kZoneMapChunkRows);
        ASSERT_EQ(c.zone_map.chunks.size(), (v.length + kZoneMapChunkRows - 1) / kZoneMapChunkRows);
        for (size_t z = 0; z < c.zone_map.chunks.size(); ++z) {
          // A chunk with no valid rows keeps INT64_MAX and INT64_MIN, the inverted pair that zone
          // maps use as the all-null sentinel.
          int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
          for (uint32_t r = z * kZoneMapChunkRows; r < v.length && r < (z + 1) * kZoneMapChunkRows; ++r) {
            if (!builders::row_valid(v, r)) continue;
            int64_t ord = 0;
            // The ordinal is taken at the row's selection index, which is the stored value's
            // position, not the row number.
            ASSERT_TRUE(ordinal_of_impl(v, logical, v.selection[r], &ord));
            lo = std::min(lo, ord);
            hi = std::max(hi, ord);
          }
          EXPECT_EQ(c.zone_map.chunks[z].min_ordinal, lo) << z;
          EXPECT_EQ(c.zone_map.chunks[z].max_ordinal, hi) << z;
        }
      } else {
        EXPECT_EQ(c.zone_map.chunk_rows, 0u);
      }

      // Byte extent: with one row group per block, the node's block extent
      // covers its non-empty data sections; an ARRAY's extent runs on to the
      // end of its element columns'.
      uint32_t n = state.top_level[i];
      uint32_t last = n;
      while (!state.nodes[last].children.empty()) last = state.nodes[last].children[0];
      const BlockExtent& first_block = state.nodes[n].blocks[g];
      const BlockExtent& last_block = state.nodes[last].blocks[g];
      // A NULL_TYPE column has no data sections, so both its offset and its size are zero.
      if (v.type == NULL_TYPE) {
        EXPECT_EQ(c.byte_offset, 0u);
        EXPECT_EQ(c.byte_bytes, 0u);
      } else if (first_block.length > 0 && last_block.length > 0) {
        EXPECT_EQ(c.byte_offset, first_block.offset);
        EXPECT_EQ(c.byte_offset + c.byte_bytes, last_block.offset + last_block.length);
      }
    }
  }
}

// ------------------------------------------------------------------ fuzz seeds

// The seeds of the read fuzz target: writer files of every type, shape and
// codec, each of which reads back whole, so that the fuzzer never starts from
// files the reader refuses. Five of them seed the ranged and the patch
// targets too.
std::vector<std::pair<std::string, Bytes>> read_fuzz_seeds() {
  // Uses EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from a function
  // that returns void and this lambda returns the file.
  auto write = [](const WriteOptions& o, std::vector<CxxMorsel> groups) {
    Bytes out;
    FileWriter w;
    EXPECT_TRUE(w.begin(o, &out).ok());
    for (const CxxMorsel& m : groups) EXPECT_TRUE(w.add_row_group(m).ok());
    EXPECT_TRUE(w.finish().ok());
    return out;
  };
  // Values cycle through 0 to 6, and the strings are 20 bytes every third row and 4 otherwise, so
  // both codecs have repetition to shrink.
  auto compressible = [](uint32_t rows) {
    std::vector<int64_t> v;
    std::vector<std::optional<std::string>> s;
    for (uint32_t i = 0; i < rows; ++i) {
      v.push_back(i % 7);
      s.push_back(read_test::text(i % 3 == 0 ? 20 : 4, i % 5));
    }
    return builders::morsel({{"v", builders::dense<int64_t>(INT64, v)}, {"s", builders::strings(VARCHAR, s)}});
  };
  // Constant and dictionary columns store almost nothing, yet the 9000-row group still has enough
  // rows for zone maps and Bloom filters.
  auto long_constants = [](uint32_t rows) {  // zone maps and Bloom filters in few bytes
    return builders::morsel({{"c", builders::constant<int64_t>(INT64, 5, rows)},
                             {"s", builders::strings_constant(VARCHAR, read_test::text(17, 3), rows)},
                             {"b", builders::bools_dictionary({true, false}, std::vector<uint32_t>(rows, 1))}});
  };
  // plain and accelerated put one row group per block; the zstd and lz4 option sets start from
  // defaults, and lz4 also turns acceleration on.
  WriteOptions plain;
  plain.block_row_groups = 1;
  WriteOptions accelerated = plain;
  accelerated.read_acceleration = true;
  WriteOptions zstd;
  zstd.codec = CODEC_ZSTD;
  zstd.zstd_level = 5;
  WriteOptions lz4;
  lz4.codec = CODEC_LZ4;
  lz4.read_acceleration = true;
  std::vector<std::pair<std::string, Bytes>> seeds;
  seeds.emplace_back("every_type_plain.vinlo",
                     write(plain, {read_test::sample_morsel(3, 0), read_test::sample_morsel(5, 1)}));
  seeds.emplace_back("every_type_accelerated.vinlo",
                     write(accelerated, {read_test::sample_morsel(4, 2), read_test::sample_morsel(2, 3)}));
  seeds.emplace_back("compressed_zstd.vinlo", write(zstd, {compressible(3000)}));
  seeds.emplace_back("compressed_lz4_accelerated.vinlo", write(lz4, {compressible(3000)}));
  seeds.emplace_back("zone_maps_and_bloom.vinlo", write(accelerated, {long_constants(9000), long_constants(3)}));
  seeds.emplace_back("no_columns.vinlo", write(plain, {builders::morsel({}, 4), builders::morsel({}, 0)}));
  // One row group of zero rows that still has an INT64 and a VARCHAR column.
  seeds.emplace_back("zero_rows.vinlo", write(plain, {builders::morsel({{"a", builders::dense<int64_t>(INT64, {})},
                                                                        {"s", builders::strings(VARCHAR, {})}})}));
  return seeds;
}

TEST(ReadSeedFixtures, WriterFilesThatReadBack) {
  // These five seeds are also handed to the ranged and patch fuzz targets; the other two go to the
  // read target only.
  const std::vector<std::string> also_ranged_and_patch = {"every_type_plain.vinlo", "compressed_zstd.vinlo",
                                                          "compressed_lz4_accelerated.vinlo", "no_columns.vinlo",
                                                          "zero_rows.vinlo"};
  for (const auto& [name, file] : read_fuzz_seeds()) {
    SCOPED_TRACE(name);
    // keep_fixture gets each seed under the fuzz_read directory before it is read back, so it is
    // handed over even if a read check below then fails.
    testing_support::keep_fixture("tests/fuzz/seeds/fuzz_read/" + name, file);
    if (std::find(also_ranged_and_patch.begin(), also_ranged_and_patch.end(), name) != also_ranged_and_patch.end()) {
      testing_support::keep_fixture("tests/fuzz/seeds/fuzz_ranged/" + name, file);
      testing_support::keep_fixture("tests/fuzz/seeds/fuzz_patch/" + name, file);
    }
    FileReader reader;
    Status st = open_reader(file.data(), file.size(), &reader);
    ASSERT_TRUE(st.ok()) << st.message;
    // Every row group of every seed must read with default options; EXPECT keeps going, so all
    // failing groups are reported.
    for (uint32_t g = 0; g < reader.metadata.row_groups.size(); ++g) {
      CxxMorsel m;
      st = read_morsel(reader, g, ReadOptions{}, &m);
      EXPECT_TRUE(st.ok()) << st.message;
    }
  }
}

}  // namespace
