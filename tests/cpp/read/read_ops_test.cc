// The public whole-file reads: argument checks, version dispatch, what a
// failure leaves behind, and readers shared between reads and threads.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "read_test_support.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/read/v3_footer.h"

namespace {

using namespace vinlo;
using read_test::Bytes;

// Writes a sample file with default options. A failed write is recorded as a test failure, but the
// test keeps going and gets back whatever bytes were produced.
Bytes sample_file(uint32_t row_groups = 2) {
  Bytes file;
  EXPECT_TRUE(read_test::write_sample_file(WriteOptions{}, row_groups, &file).ok());
  return file;
}

// Every public entry point must refuse a null result pointer with Malformed and a message that
// starts with its own name. The reader overload of read_morsel shares its message with the buffer
// overload.
TEST(ReadOps, NullResultsAreRefusedByName) {
  Bytes file = sample_file(1);
  FileReader opened;
  // The reader is opened successfully first, so that in the reader overload's case the null result
  // is the only thing wrong.
  ASSERT_TRUE(open_reader(file.data(), file.size(), &opened).ok());
  const std::vector<std::pair<Status, const char*>> cases = {
      {read_metadata(file.data(), file.size(), nullptr), "read_metadata: out is null"},
      {read_row_group_metadata(file.data(), file.size(), 0, nullptr), "read_row_group_metadata: out is null"},
      {open_reader(file.data(), file.size(), nullptr), "open_reader: out is null"},
      {read_morsel(file.data(), file.size(), 0, ReadOptions{}, nullptr), "read_morsel: out is null"},
      {read_morsel(opened, 0, ReadOptions{}, nullptr), "read_morsel: out is null"},
  };
  for (const auto& [st, message] : cases) {
    EXPECT_EQ(st.code, Code::Malformed);
    EXPECT_EQ(st.message, message);
  }
}

TEST(ReadOps, ReadersThatCannotReadAWholeFileAreRefused) {
  Bytes file = sample_file(1);
  CxxMorsel m;

  // A default-constructed reader was never opened, and it must be refused before any row group is
  // looked at.
  FileReader never_opened;
  Status st = read_morsel(never_opened, 0, ReadOptions{}, &m);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "read_morsel: the FileReader was never opened (open_reader failed or was not called)");

  // A reader that has a version and a size but no file bytes is refused as ranged by the
  // whole-file read, which checks for this instead of reading from a null buffer.
  FileReader ranged;
  ranged.version = 3;
  ranged.size = file.size();
  st = read_morsel(ranged, 0, ReadOptions{}, &m);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message,
            "read_morsel: this reader was opened ranged and holds no file bytes — pass the fetched ranges");

  // A properly opened reader whose version is overwritten with 7 must be refused with exactly the
  // text that migration_advice writes for 7, and that text must say the file is newer.
  FileReader future;
  ASSERT_TRUE(open_reader(file.data(), file.size(), &future).ok());
  future.version = 7;
  st = read_morsel(future, 0, ReadOptions{}, &m);
  char advice[448];
  migration_advice(7, advice, sizeof advice);
  EXPECT_EQ(st.code, Code::UnsupportedVersion);
  EXPECT_EQ(st.message, advice);
  EXPECT_NE(st.message.find("NEWER"), std::string::npos);
}

TEST(ReadOps, VersionTwoFilesReachTheVersionTwoReaderFromEveryOperation) {
  // A file whose head and tail both say version 2 and whose footer checksum
  // holds passes the opening checks and reaches the version-2 reader, which
  // refuses the version-3 footer it finds.
  Bytes file = sample_file(1);
  // The two-byte version field sits at byte 4 of the head and at byte 12 of the tail. Both are
  // patched to 2 so that the head and the tail agree.
  const uint16_t two = 2;
  std::memcpy(file.data() + 4, &two, 2);
  std::memcpy(file.data() + file.size() - kFileTailBytes + 12, &two, 2);
  FileMetadata meta;
  RowGroupMetadata rg;
  FileReader reader;
  CxxMorsel m;
  const std::vector<Status> results = {
      read_metadata(file.data(), file.size(), &meta),
      read_row_group_metadata(file.data(), file.size(), 0, &rg),
      open_reader(file.data(), file.size(), &reader),
      read_morsel(file.data(), file.size(), 0, ReadOptions{}, &m),
  };
  for (const Status& st : results) {
    EXPECT_EQ(st.code, Code::UnsupportedVersion);
    EXPECT_EQ(st.message, "file footer declares layout version 3; the v2 reader implements 2");
  }
  // The failed open_reader leaves the reader's version at 0, so it still counts as never opened.
  EXPECT_EQ(reader.version, 0);
}

TEST(ReadOps, OpeningFailuresComeBackUnchangedAndLeaveResultsAlone) {
  Bytes file = sample_file(1);
  FileMetadata meta;
  meta.writer_tag = "kept";
  // A length of 50 is below the 104-byte minimum, so the read fails as Truncated before anything
  // is written to meta. The writer_tag of "kept" shows that meta was left alone.
  Status st = read_metadata(file.data(), 50, &meta);
  EXPECT_EQ(st.code, Code::Truncated);
  EXPECT_EQ(st.message, "object is 50 bytes; the smallest well-formed .vinlo file is 104");
  EXPECT_EQ(meta.writer_tag, "kept");

  Bytes not_vinlo = file;
  // Flipping every bit of the first byte breaks the file's leading bytes, so the file is classed
  // as not a .vinlo file rather than as corrupt.
  not_vinlo[0] ^= 0xFF;
  CxxMorsel m;
  EXPECT_EQ(read_morsel(not_vinlo.data(), not_vinlo.size(), 0, ReadOptions{}, &m).code, Code::NotVinlo);
  EXPECT_EQ(read_metadata(nullptr, 0, &meta).message, "file buffer is null");
}

TEST(ReadOps, ACorruptDirectoryBlockFailsWholeReadsButNotTheMetadata) {
  Bytes file = sample_file(1);
  FileReader reader;
  ASSERT_TRUE(open_reader(file.data(), file.size(), &reader).ok());
  // Damage the directory block of the last column node, which the read below
  // does not request.
  const v3::Node& last = reader.v3_state->nodes.back();
  Bytes damaged = file;
  // Flips one bit 20 bytes into that node's directory block, which is inside the range its
  // checksum covers.
  damaged[last.summary.directory_offset + 20] ^= 0x40;

  CxxMorsel m;
  // Only i8 is requested, yet the read still fails. A whole-file read therefore checks the
  // directory block of every column node, not only the columns it decodes.
  Status st = read_morsel(damaged.data(), damaged.size(), 0, ReadOptions{{"i8"}, {}}, &m);
  EXPECT_EQ(st.code, Code::ChecksumMismatch);
  EXPECT_EQ(st.message.rfind("column '" + last.name + "' directory block checksum mismatch", 0), 0u) << st.message;
  // The failed read leaves the morsel without columns instead of holding partly decoded ones.
  EXPECT_TRUE(m.columns.empty());

  RowGroupMetadata rg;
  // Row-group metadata depends on the damaged directory block and fails. File metadata does not
  // depend on it, so it still reads, with the 37 rows of group 0.
  EXPECT_EQ(read_row_group_metadata(damaged.data(), damaged.size(), 0, &rg).code, Code::ChecksumMismatch);
  FileMetadata meta;
  st = read_metadata(damaged.data(), damaged.size(), &meta);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(meta.row_count, read_test::sample_rows(0));

  // A failed open leaves a reader that was opened before as it was.
  st = open_reader(damaged.data(), damaged.size(), &reader);
  EXPECT_EQ(st.code, Code::ChecksumMismatch);
  // The reader still points at the undamaged buffer, and it goes on reading below.
  EXPECT_EQ(reader.data, file.data());
  ASSERT_TRUE(read_morsel(reader, 0, ReadOptions{{"i8"}, {}}, &m).ok());
  EXPECT_EQ(m.columns.size(), 1u);
}

TEST(ReadOps, ARowGroupPastTheLastIsRefused) {
  Bytes file = sample_file(1);
  CxxMorsel m;
  // With one row group, index 1 is the first index past the end. Both operations give the same
  // message.
  Status st = read_morsel(file.data(), file.size(), 1, ReadOptions{}, &m);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "row group 1 was requested but this file has 1");
  RowGroupMetadata rg;
  st = read_row_group_metadata(file.data(), file.size(), 1, &rg);
  EXPECT_EQ(st.message, "row group 1 was requested but this file has 1");
}

// A column named again is decoded once, and its repeats share it; a
// length-only read of a string column is a read of its own.
TEST(ReadOps, RepeatedColumnsAreDecodedOnceAndShared) {
  Bytes file = sample_file(2);
  // Counts distinct VectorOwner pointers, so columns that share one decoded vector count as one.
  const auto owners = [](const CxxMorsel& m) {
    std::set<const VectorOwner*> distinct;
    for (const CxxColumn& c : m.columns) distinct.insert(c.owner.get());
    return distinct.size();
  };
  ReadOptions many;
  // Asks 10,000 times for i64 from row group 1. Every repeat must share a single decode, and the
  // names must come back in the order requested.
  many.columns.assign(10000, "i64");
  CxxMorsel m;
  ASSERT_TRUE(read_morsel(file.data(), file.size(), 1, many, &m).ok());
  ASSERT_EQ(m.columns.size(), 10000u);
  EXPECT_EQ(owners(m), 1u);
  EXPECT_EQ(m.names, many.columns);

  // Gives three owners: s as length only (entries 0 and 3), i64 (entries 1 and 4) and s in full
  // (entry 2).
  const ReadOptions mixed{{"s", "i64", "s", "s", "i64"}, {1, 0, 0, 1, 0}};
  ASSERT_TRUE(read_morsel(file.data(), file.size(), 1, mixed, &m).ok());
  EXPECT_EQ(owners(m), 3u);
  EXPECT_EQ(m.columns[0].owner, m.columns[3].owner);
  EXPECT_EQ(m.columns[1].owner, m.columns[4].owner);
  // Each entry is checked against a read of that column alone, so sharing a decode never changes
  // what a column holds.
  for (size_t j = 0; j < mixed.columns.size(); ++j) {
    CxxMorsel alone;
    const ReadOptions one{{mixed.columns[j]}, {mixed.length_only[j]}};
    ASSERT_TRUE(read_morsel(file.data(), file.size(), 1, one, &alone).ok());
    EXPECT_EQ(read_test::dump_column(m.names[j], m.columns[j]),
              read_test::dump_column(alone.names[0], alone.columns[0]))
        << j;
  }
}

TEST(ReadOps, OneReaderServesManyReadsAndThreads) {
  Bytes file = sample_file(3);
  FileReader reader;
  ASSERT_TRUE(open_reader(file.data(), file.size(), &reader).ok());
  std::vector<std::string> want(3);
  // The expected dumps are built from sample_morsel with the same row count and seed that
  // write_sample_file used for each group.
  for (uint32_t g = 0; g < 3; ++g) want[g] = read_test::dump_morsel(read_test::sample_morsel(read_test::sample_rows(g), g));

  // A moved reader keeps working; the source is left empty.
  FileReader moved;
  moved = std::move(reader);
  // The moved-from reader's v3 state is null afterwards.
  EXPECT_EQ(reader.v3_state, nullptr);

  std::vector<std::string> got(4 * 3);
  std::vector<std::thread> threads;
  // Four threads each read all three row groups through the one reader. Thread t writes only to
  // slots t*3 to t*3+2, so the writes never overlap. A failed read leaves its slot empty, and the
  // comparison below then fails.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t g = 0; g < 3; ++g) {
        CxxMorsel m;
        if (read_morsel(moved, g, ReadOptions{}, &m).ok()) got[t * 3 + g] = read_test::dump_morsel(m);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (uint32_t g = 0; g < 3; ++g) EXPECT_EQ(got[t * 3 + g], want[g]) << t << "/" << g;
  }
}

}  // namespace
