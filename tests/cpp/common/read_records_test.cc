/*
 * Checks the reader records' ownership and memory layout. A moved FileReader must take over its
 * data, metadata and version-specific state and release the state it held. Statistics must sit
 * packed right after their presence byte, both in lists and in column metadata. Column metadata
 * trees must survive copies and moves intact.
 */
#include "vinlo/src/common/read_records.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace vinlo {
namespace {

// Stand-ins for reader state: references that share ownership with an int,
// so the test can watch when they are released.
template <class State>
std::shared_ptr<State> state_owned_by(const std::shared_ptr<int>& owner) {
  // This uses the shared_ptr aliasing constructor, which shares the int's reference count but
  // points at the int cast to State. It is never dereferenced; only its use_count is watched.
  return std::shared_ptr<State>(owner, reinterpret_cast<State*>(owner.get()));
}

TEST(ReadRecordsTest, DefaultReaderIsNeverOpened) {
  FileReader reader;
  EXPECT_EQ(reader.version, 0);
  EXPECT_EQ(reader.data, nullptr);
  EXPECT_FALSE(reader.v2_state);
  EXPECT_FALSE(reader.v3_state);
  EXPECT_EQ(reader.metadata.block_row_groups, 0u);
}

// The use counts tell a move from a copy. After the assignment, new_v2 is held only by its local
// and the target (2), and old_v3 only by its local (1).
TEST(ReadRecordsTest, MoveAssignmentTakesOverStateAndReleasesTheOld) {
  auto old_v3 = std::make_shared<int>(1);
  auto new_v2 = std::make_shared<int>(2);
  const uint8_t bytes[4] = {};

  FileReader target;
  target.version = 3;
  target.v3_state = state_owned_by<v3::ReaderState>(old_v3);

  FileReader source;
  source.data = bytes;
  source.size = 4;
  source.version = 2;
  source.metadata.writer_tag = "tag";
  source.metadata.columns.resize(2);
  source.v2_state = state_owned_by<v2::ReaderState>(new_v2);

  target = std::move(source);
  EXPECT_EQ(old_v3.use_count(), 1);  // the target's earlier state is gone
  EXPECT_EQ(new_v2.use_count(), 2);
  EXPECT_EQ(target.data, bytes);
  EXPECT_EQ(target.size, 4u);
  EXPECT_EQ(target.version, 2);
  EXPECT_EQ(target.metadata.writer_tag, "tag");
  EXPECT_EQ(target.metadata.columns.size(), 2u);
  EXPECT_FALSE(target.v3_state);
  // The source must be emptied as well, or two readers would hold the same state.
  EXPECT_FALSE(source.v2_state);
  EXPECT_FALSE(source.v3_state);
  EXPECT_TRUE(source.metadata.columns.empty());
}

// The statistics follow the presence byte directly, also in lists.
TEST(ReadRecordsTest, StatisticsArePackedAfterTheirPresenceByte) {
  // Each element is one presence byte followed by 56 bytes of statistics, 57 in all. So list[1]'s
  // presence byte sits at raw[57] and its statistics begin at raw[58].
  std::vector<RowGroupColumnStatistics> list(3);
  ColumnStatistics stats{};
  stats.min_ordinal = -5;
  stats.ndv = 9;
  list[1].present = 1;
  list[1].statistics = stats;
  const auto* raw = reinterpret_cast<const uint8_t*>(list.data());
  EXPECT_EQ(raw[57], 1);
  int64_t min_ordinal;
  std::memcpy(&min_ordinal, raw + 57 + 1 + offsetof(ColumnStatistics, min_ordinal),
              sizeof min_ordinal);
  EXPECT_EQ(min_ordinal, -5);

  ColumnMetadata column;
  column.statistics = stats;
  // The statistics are copied out by value, because binding a reference to the unaligned member
  // would be undefined behaviour.
  const ColumnStatistics back = column.statistics;
  EXPECT_EQ(back.ndv, 9u);
  EXPECT_EQ(offsetof(ColumnMetadata, statistics), offsetof(ColumnMetadata, has_statistics) + 1);
}

// Copies and moves of column metadata, as lists grow, keep every field and
// never touch the unaligned statistics through a reference (UBSan watches).
TEST(ReadRecordsTest, ColumnMetadataCopiesAndMovesWholeTrees) {
  ColumnMetadata m;
  m.name = "prices";
  m.field_id = 7;
  m.length = 3;
  m.has_statistics = 1;
  ColumnStatistics stats;
  stats.min_ordinal = -5;
  stats.max_ordinal = 9;
  stats.null_count = 2;
  stats.sum_hi = -1;
  m.statistics = stats;
  m.zone_map.chunk_rows = 8192;
  m.zone_map.chunks.push_back(ZoneMapEntry{});
  m.bloom = {1, 2, 3};
  // m is copied into its own children before holding any, so the child has no children of its own.
  m.children.push_back(m);

  std::vector<ColumnMetadata> list;
  // Forty pushes make the vector reallocate several times, moving or copying every element each
  // time.
  for (int i = 0; i < 40; ++i) list.push_back(m);  // growth copies and moves
  ColumnMetadata moved = std::move(list.back());
  for (const ColumnMetadata* c : {&list.front(), &moved, &moved.children[0]}) {
    // Copied by value for the same reason as above: the member is unaligned.
    const ColumnStatistics got = c->statistics;
    EXPECT_EQ(c->name, "prices");
    EXPECT_EQ(c->field_id, 7u);
    EXPECT_EQ(c->has_statistics, 1);
    EXPECT_EQ(got.min_ordinal, -5);
    EXPECT_EQ(got.max_ordinal, 9);
    EXPECT_EQ(got.null_count, 2u);
    EXPECT_EQ(got.sum_hi, -1);
    EXPECT_EQ(c->zone_map.chunks.size(), 1u);
    EXPECT_EQ(c->bloom.size(), 3u);
  }
  EXPECT_EQ(moved.children.size(), 1u);
}

}  // namespace
}  // namespace vinlo
