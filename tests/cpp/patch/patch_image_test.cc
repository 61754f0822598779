// The patched image: bytes copied verbatim where nothing moved, alignment kept
// where regions moved, donor columns over several row groups and blocks
// (including row groups of no rows), cluster keys cut at the first dropped
// column, and donor values read only once their sections have been checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "patch_test_support.h"
#include "tests/fuzz/fuzz_support.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/read/v3_footer.h"

namespace {

using namespace vinlo;
using patch_test::Bytes;

WriteOptions sample_options(bool read_acceleration, uint32_t block_row_groups) {
  WriteOptions o;
  o.read_acceleration = read_acceleration;
  o.block_row_groups = block_row_groups;
  return o;
}

Bytes sample_file(bool read_acceleration, uint32_t row_groups = 3, uint32_t block_row_groups = 2) {
  Bytes file;
  EXPECT_TRUE(read_test::write_sample_file(sample_options(read_acceleration, block_row_groups),
                                           row_groups, &file)
                  .ok());
  return file;
}

uint64_t footer_offset_of(const Bytes& f) {
  FileTail t;
  std::memcpy(&t, f.data() + f.size() - sizeof t, sizeof t);
  return f.size() - sizeof t - t.footer_bytes;
}

// Every kept column under its own name, then the donors.
patch_test::Expected keep_all_but(const Bytes& source, const std::vector<std::string>& dropped) {
  patch_test::Expected e;
  for (const std::string& name : patch_test::names_of(source)) {
    if (std::find(dropped.begin(), dropped.end(), name) != dropped.end()) continue;
    e.names.push_back(name);
    e.from_source[name] = name;
  }
  return e;
}

v3::ReaderState state_of(const Bytes& f) {
  FileMetadata m;
  v3::ReaderState state;
  const uint64_t at = footer_offset_of(f);
  EXPECT_TRUE(v3::parse_footer(f.data() + at, f.size() - sizeof(FileTail) - at, at, &m, &state).ok());
  return state;
}

TEST(PatchImage, RenameOnlyKeepsEveryByteBeforeTheFooter) {
  for (bool accelerated : {false, true}) {
    const Bytes source = sample_file(accelerated);
    Bytes out;
    ASSERT_TRUE(patch_columns(source.data(), source.size(), {}, {{"i8", "eight"}, {"uuid", "id"}},
                              {}, &out)
                    .ok());
    const uint64_t at = footer_offset_of(source);
    ASSERT_EQ(footer_offset_of(out), at);
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(at), out.begin()));
    patch_test::Expected e = keep_all_but(source, {});
    for (auto& [from, to] : {std::pair<std::string, std::string>{"i8", "eight"}, {"uuid", "id"}}) {
      std::replace(e.names.begin(), e.names.end(), from, to);
      e.from_source.erase(from);
      e.from_source[to] = from;
    }
    patch_test::expect_reads_back(source, out, e);
  }
}

TEST(PatchImage, MovedRegionsKeepTheirAlignment) {
  for (bool accelerated : {false, true}) {
    const Bytes source = sample_file(accelerated);
    // Dropping the first column moves everything after it; dropping the
    // column before "nul" (which holds no data section) moves an empty region.
    for (const std::vector<std::string>& drops :
         {std::vector<std::string>{"i8"}, std::vector<std::string>{"nest"},
          std::vector<std::string>{"i8", "s", "arr"}}) {
      Bytes out;
      ASSERT_TRUE(patch_columns(source.data(), source.size(), drops, {}, {}, &out).ok());
      for (const v3::Node& node : state_of(out).nodes) {
        EXPECT_EQ(node.summary.index_offset % 64, 0u) << node.name;
        for (const BlockExtent& b : node.blocks) EXPECT_EQ(b.offset % 64, 0u) << node.name;
        EXPECT_GE(node.summary.data_offset, node.summary.directory_offset + node.summary.directory_bytes);
        EXPECT_LT(node.summary.data_offset,
                  node.summary.directory_offset + node.summary.directory_bytes + 64);
      }
      // Section offsets are checked by the checker inside.
      patch_test::expect_reads_back(source, out, keep_all_but(source, drops));
      EXPECT_LT(out.size(), source.size());
    }
  }
}

// A file whose row groups include some of no rows, in every position of a
// block: rows 3, 0 | 5, 0 | 0 (blocks of two).
Bytes file_with_empty_row_groups(const std::vector<uint32_t>& rows) {
  std::vector<CxxMorsel> groups;
  for (uint32_t g = 0; g < rows.size(); ++g) {
    std::vector<int64_t> v;
    for (uint32_t i = 0; i < rows[g]; ++i) v.push_back(g * 100 + i);
    std::vector<std::pair<std::string, CxxColumn>> cols;
    cols.emplace_back("k", builders::dense<int64_t>(INT64, v));
    groups.push_back(builders::morsel(std::move(cols)));
  }
  return patch_test::write_file(groups, sample_options(false, 2));
}

TEST(PatchDonors, NullAndValuedDonorsOverRowGroupsAndBlocks) {
  const std::vector<std::vector<uint32_t>> layouts = {
      {3, 0, 5, 0, 0}, {0, 4}, {20, 9, 1}, {0}};
  const Bytes valued = patch_test::donor(
      "s", builders::strings(VARCHAR, {std::optional<std::string>("a string past twelve bytes")}));
  const Bytes null = patch_test::null_donor("n");
  const Bytes flag = patch_test::donor("f", builders::bools({true}));
  for (const auto& rows : layouts) {
    const Bytes source = file_with_empty_row_groups(rows);
    Bytes out;
    Status st = patch_columns(source.data(), source.size(), {}, {}, {valued, null, flag}, &out);
    ASSERT_TRUE(st.ok()) << st.message;
    patch_test::Expected e = keep_all_but(source, {});
    for (const auto& [name, donor] : {std::pair<std::string, const Bytes*>{"s", &valued},
                                      {"n", &null}, {"f", &flag}}) {
      e.names.push_back(name);
      e.donor_value[name] = patch_test::donor_value(*donor);
    }
    EXPECT_EQ(e.donor_value["n"], "null");
    SCOPED_TRACE(::testing::PrintToString(rows));
    patch_test::expect_reads_back(source, out, e);

    // The null donor has a zero bitmap of ceil(rows / 8) bytes exactly where
    // a row group has rows; the valued ones have no validity at all.
    FileReader reader;
    ASSERT_TRUE(open_reader(out.data(), out.size(), &reader).ok());
    for (uint32_t n : {1u, 2u, 3u}) {
      const v3::Node& node = reader.v3_state->nodes[n];
      EXPECT_TRUE(node.sketch.hashes.empty());
      for (uint32_t g = 0; g < rows.size(); ++g) {
        const ChunkRecord& c = node.chunks[g];
        EXPECT_EQ(c.selection_kind, CONSTANT);
        EXPECT_EQ(c.data_length, 1u);
        EXPECT_EQ(c.index_count, 0u);
        int validity = 0;
        for (uint32_t i = c.data_first; i < c.data_first + c.data_count; ++i) {
          const SectionEntry& s = node.sections[i];
          if (s.kind != kValidity) continue;
          ++validity;
          EXPECT_EQ(s.stored_bytes, (rows[g] + 7) / 8);
          for (uint64_t b = 0; b < s.stored_bytes; ++b) EXPECT_EQ(out[s.offset + b], 0);
        }
        EXPECT_EQ(validity, node.name == "n" && rows[g] > 0 ? 1 : 0) << node.name << " " << g;
      }
    }
  }
}

// Cluster keys survive up to the first dropped key column, renumbered.
TEST(PatchImage, ClusterKeysStopAtTheFirstDroppedColumn) {
  std::vector<CxxMorsel> groups;
  for (int64_t g = 0; g < 2; ++g) {
    std::vector<std::pair<std::string, CxxColumn>> cols;
    cols.emplace_back("pad", builders::dense<int64_t>(INT64, {9, 9}));
    cols.emplace_back("a", builders::dense<int64_t>(INT64, {g, g}));
    cols.emplace_back("b", builders::dense<int64_t>(INT64, {1, 2}));
    cols.emplace_back("c", builders::dense<int64_t>(INT64, {5, 5}));
    groups.push_back(builders::morsel(std::move(cols)));
  }
  WriteOptions o;
  o.cluster_keys = {SortKey{1, 0, 1, 0}, SortKey{2, 0, 1, 0}, SortKey{3, 1, 0, 0}};
  const Bytes source = patch_test::write_file(groups, o);

  struct Case {
    std::vector<std::string> drops;
    std::string keys;  // column/descending/nulls_first
  };
  const Case cases[] = {
      {{"pad"}, "0/0/1 1/0/1 2/1/0"},
      {{"b"}, "1/0/1"},
      {{"pad", "c"}, "0/0/1 1/0/1"},
      {{"a"}, ""},
  };
  for (const Case& c : cases) {
    Bytes out;
    ASSERT_TRUE(patch_columns(source.data(), source.size(), c.drops, {}, {}, &out).ok());
    FileMetadata m;
    ASSERT_TRUE(read_metadata(out.data(), out.size(), &m).ok());
    std::string keys;
    for (const SortKey& k : m.cluster_keys) {
      keys += (keys.empty() ? "" : " ") + std::to_string(k.column) + "/" +
              std::to_string(k.descending) + "/" + std::to_string(k.nulls_first);
    }
    EXPECT_EQ(keys, c.keys);
    patch_test::expect_reads_back(source, out, keep_all_but(source, c.drops));
  }
}

// Replaces a one-row donor's validity section (the last section of its data
// region, right before the footer) by `payload` stored with `codec`, grows the
// data region, its block and the footer's data region to match, and reseals
// every checksum: a sound file whose validity is stored another way.
Bytes with_validity(const Bytes& donor, uint8_t codec, const std::vector<uint8_t>& payload) {
  Bytes f = donor;
  const uint64_t footer_at = footer_offset_of(f);
  const v3::ReaderState state = state_of(f);
  const ColumnSummary summary = state.nodes[0].summary;
  const BlockExtent block = state.nodes[0].blocks[0];
  DirectoryBlockHeader header;
  std::memcpy(&header, f.data() + summary.directory_offset, sizeof header);
  const uint64_t first = summary.directory_offset + sizeof header +
                         uint64_t{sizeof(ChunkRecord)} * header.chunk_count;
  uint64_t at = 0;
  for (uint32_t i = 0; i < header.section_count; ++i) {
    SectionEntry e;
    std::memcpy(&e, f.data() + first + i * sizeof e, sizeof e);
    if (e.kind != kValidity) continue;
    EXPECT_EQ(e.offset + e.stored_bytes, footer_at);
    at = e.offset;
    e.codec = codec;
    e.stored_bytes = payload.size();
    std::memcpy(f.data() + first + i * sizeof e, &e, sizeof e);
  }
  const int64_t grow = static_cast<int64_t>(payload.size()) - 1;
  f.erase(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), payload.begin(), payload.end());
  const uint64_t footer = footer_at + grow;
  FooterHeader h;
  std::memcpy(&h, f.data() + footer, sizeof h);
  h.data_region_bytes += grow;
  std::memcpy(f.data() + footer, &h, sizeof h);
  // The summary and the block extent right after it, found by their bytes.
  ColumnSummary grown = summary;
  grown.data_bytes += grow;
  BlockExtent grown_block = block;
  grown_block.length += grow;
  for (uint64_t p = footer; p + sizeof summary <= f.size(); ++p) {
    if (std::memcmp(f.data() + p, &summary, sizeof summary) == 0) {
      std::memcpy(f.data() + p, &grown, sizeof grown);
      std::memcpy(f.data() + p + sizeof grown, &grown_block, sizeof grown_block);
      break;
    }
  }
  fuzz::reseal(f);
  return f;
}

TEST(PatchDonors, TheValueIsReadOnlyFromCheckedSections) {
  const Bytes source = file_with_empty_row_groups({4, 2});
  const Bytes null = patch_test::null_donor("n");

  // A null donor whose validity byte was damaged after writing: its section
  // fails its checksum, so the donor is refused rather than read as valid.
  {
    Bytes damaged = null;
    FileReader reader;
    ASSERT_TRUE(open_reader(null.data(), null.size(), &reader).ok());
    bool found = false;
    for (const SectionEntry& s : reader.v3_state->nodes[0].sections) {
      if (s.kind == kValidity) {
        damaged[s.offset] ^= 1;  // row 0 now reads valid
        found = true;
      }
    }
    ASSERT_TRUE(found);
    Bytes out;
    const Status st = patch_columns(source.data(), source.size(), {}, {}, {damaged}, &out);
    EXPECT_EQ(st.code, Code::ChecksumMismatch) << st.message;
    EXPECT_TRUE(out.empty());
  }

  // A null donor whose validity is stored LZ4-compressed: the bitmap is
  // decoded, so the value is still null.
  {
    const std::vector<uint8_t> lz4_zero = {0x10, 0x00};  // one literal byte: 0
    const Bytes compressed = with_validity(null, CODEC_LZ4, lz4_zero);
    CxxMorsel m;
    Status st = read_morsel(compressed.data(), compressed.size(), 0, {}, &m);
    ASSERT_TRUE(st.ok()) << st.message;
    ASSERT_EQ(patch_test::rows_of(m.columns[0]), "null");
    Bytes out;
    st = patch_columns(source.data(), source.size(), {}, {}, {compressed}, &out);
    ASSERT_TRUE(st.ok()) << st.message;
    patch_test::Expected e = keep_all_but(source, {});
    e.names.push_back("n");
    e.donor_value["n"] = "null";
    patch_test::expect_reads_back(source, out, e);
  }
}

}  // namespace
