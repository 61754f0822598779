/*
 * Checks the FileWriter write path. Its option and argument checks in begin() either refuse and
 * leave the writer new, or fail it so that every later call is refused. Row groups are checked for
 * shape, schema and declared cluster order. An exception thrown by the caller's stream passes
 * through unchanged and ends the writer. For path output, begin() creates a scratch file and a
 * partial file next to the target, and finish() renames the partial into place. The path tests
 * confirm that neither file outlives the writer and that nothing else in the directory is touched.
 */
#include "vinlo/src/write/file_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/column_builders.h"
#include "testing/non_regular_files.h"
#include "tests/cpp/write/writer_test_support.h"

namespace {

using vinlo::Code;
using vinlo::FileWriter;
using vinlo::SortKey;
using vinlo::Status;
using vinlo::WriteOptions;
using writer_test::FooterView;
using writer_test::read_footer;
using writer_test::TempDir;

// The exact bytes a buffer holds after a successful begin() with default options. Its contents are
// compared whole and not read field by field.
const std::vector<uint8_t> kHead = {0x56, 0x49, 0x4E, 0x4C, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Builds a morsel with two INT64 columns named 'a' and 'b'. Callers pass vectors of different
// lengths to test the row-count check.
CxxMorsel two_ints(std::vector<int64_t> a, std::vector<int64_t> b) {
  return builders::morsel({{"a", builders::dense<int64_t>(INT64, a)}, {"b", builders::dense<int64_t>(INT64, b)}});
}

// Each case changes one default and expects either an exact refusal message or acceptance. Where a
// case breaks two rules, the message shows which check runs first: cluster keys before block size,
// and codec identity before zstd level.
TEST(FileWriterOptions, BeginValidatesInOrder) {
  struct Case {
    const char* what;
    std::function<void(WriteOptions&)> set;
    std::string error;  // empty: accepted
  };
  // Judging by the expectations, SortKey fields run column, descending, nulls_first, reserved. The
  // rule accepted is ascending with nulls first, or descending with nulls last. For example
  // {0,1,0,0} passes and {1,0,0,0} is refused.
  const std::vector<Case> cases = {
      {"reserved key bytes", [](WriteOptions& o) { o.cluster_keys = {{0, 0, 1, 3}}; },
       "cluster key 0: reserved bytes are 3, not 0"},
      {"ascending key with nulls last", [](WriteOptions& o) { o.cluster_keys = {{0, 1, 0, 0}, {1, 0, 0, 0}}; },
       "cluster key 1: nulls_first=0 with descending=0 violates tolvek's sort rule (NULLS FIRST ascending, "
       "LAST descending)"},
      {"descending key with nulls first", [](WriteOptions& o) { o.cluster_keys = {{0, 1, 1, 0}}; },
       "cluster key 0: nulls_first=1 with descending=1 violates tolvek's sort rule (NULLS FIRST ascending, "
       "LAST descending)"},
      {"any non-zero value counts as set", [](WriteOptions& o) { o.cluster_keys = {{0, 2, 0, 0}}; }, ""},
      {"keys before block size",
       [](WriteOptions& o) {
         o.block_row_groups = 0;
         o.cluster_keys = {{0, 0, 0, 0}};
       },
       "cluster key 0: nulls_first=0 with descending=0 violates tolvek's sort rule (NULLS FIRST ascending, "
       "LAST descending)"},
      {"zero block size", [](WriteOptions& o) { o.block_row_groups = 0; },
       "block_row_groups is 0 — a block holds at least one row group"},
      {"zstd at level 0", [](WriteOptions& o) { o.codec = vinlo::CODEC_ZSTD; },
       "codec is zstd but zstd_level is 0 — zstd levels run 1 to 22"},
      {"zstd at level 23",
       [](WriteOptions& o) {
         o.codec = vinlo::CODEC_ZSTD;
         o.zstd_level = 23;
       },
       "codec is zstd but zstd_level is 23 — zstd levels run 1 to 22"},
      {"zstd at level 22",
       [](WriteOptions& o) {
         o.codec = vinlo::CODEC_ZSTD;
         o.zstd_level = 22;
       },
       ""},
      {"lz4 with a level",
       [](WriteOptions& o) {
         o.codec = vinlo::CODEC_LZ4;
         o.zstd_level = 3;
       },
       "zstd_level is 3 but the selected codec is not zstd — the level would be ignored"},
      {"no codec with a level", [](WriteOptions& o) { o.zstd_level = -1; },
       "zstd_level is -1 but the selected codec is not zstd — the level would be ignored"},
      {"unknown codec", [](WriteOptions& o) { o.codec = 7; }, "unknown section codec 7"},
      {"unknown codec with a level",
       [](WriteOptions& o) {
         o.codec = 3;
         o.zstd_level = 5;
       },
       "unknown section codec 3"},
  };
  // Each case gets a fresh writer and output, so one refusal cannot affect the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteOptions o;
    c.set(o);
    FileWriter w;
    std::vector<uint8_t> out;
    Status s = w.begin(o, &out);
    EXPECT_EQ(s.message, c.error);
    // Accepted cases stop here. A second begin() on them would be refused as a repeat call.
    if (c.error.empty()) continue;
    EXPECT_EQ(s.code, Code::Malformed);
    // A refused begin leaves the writer new.
    EXPECT_TRUE(w.begin(WriteOptions{}, &out).ok());
  }
}

// Argument refusals must come back Malformed with an exact message. Afterwards the same writer
// must still accept a buffer begin(), and no refused path begin() may have created anything in the
// temp directory.
TEST(FileWriterLifecycle, BeginRefusesBadArguments) {
  TempDir dir;
  writer_test::RecordingStream stream;
  std::vector<uint8_t> out, prefix;
  WriteOptions scratch;
  scratch.scratch_path = dir.file("scratch");
  const std::string path = dir.file("out.vinlo");
  // These options name the output path itself as the scratch file, which begin() must refuse
  // before creating either file.
  WriteOptions same = scratch;
  same.scratch_path = path;
  struct Case {
    const char* what;
    std::function<Status(FileWriter&)> begin;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"null buffer", [](FileWriter& w) { return w.begin(WriteOptions{}, static_cast<std::vector<uint8_t>*>(nullptr)); },
       "FileWriter::begin: out is null"},
      {"null stream", [&](FileWriter& w) { return w.begin(WriteOptions{}, nullptr, &prefix); },
       "FileWriter::begin: body and prefix are both required"},
      {"null prefix", [&](FileWriter& w) { return w.begin(WriteOptions{}, &stream, nullptr); },
       "FileWriter::begin: body and prefix are both required"},
      {"scratch for a buffer", [&](FileWriter& w) { return w.begin(scratch, &out); },
       "scratch_path is set but the output is a buffer — buffer output stages in memory; a scratch file is "
       "for path output"},
      {"scratch for a stream", [&](FileWriter& w) { return w.begin(scratch, &stream, &prefix); },
       "scratch_path is set but the output is a stream — a stream writes its lead column directly and "
       "stages the rest in memory"},
      {"path without scratch", [&](FileWriter& w) { return w.begin(WriteOptions{}, path); },
       "writing to a path stages sections in a scratch file, and scratch_path names none — say where the "
       "writer may stage"},
      {"scratch is the path", [&](FileWriter& w) { return w.begin(same, path); },
       "scratch_path and the output path are both '" + path + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileWriter w;
    Status s = c.begin(w);
    EXPECT_EQ(s.code, Code::Malformed);
    EXPECT_EQ(s.message, c.error);
    EXPECT_TRUE(w.begin(WriteOptions{}, &out).ok());
  }
  // Neither the refused path cases nor the refused scratch cases may have left a file or directory
  // behind.
  EXPECT_TRUE(dir.entries().empty());

  // Every output refuses a second begin.
  FileWriter w;
  // Once begin() has succeeded, a second begin() is refused with the same message whatever output
  // kind it names.
  ASSERT_TRUE(w.begin(WriteOptions{}, &out).ok());
  EXPECT_EQ(w.begin(WriteOptions{}, &out).message, "FileWriter::begin called twice");
  EXPECT_EQ(w.begin(WriteOptions{}, &stream, &prefix).message, "FileWriter::begin called twice");
  EXPECT_EQ(w.begin(scratch, path).message, "FileWriter::begin called twice");
}

TEST(FileWriterLifecycle, BufferBeginLeavesOnlyTheHead) {
  // The buffer starts non-empty, so the equality below shows that begin() replaces the earlier
  // contents rather than appending to them.
  std::vector<uint8_t> out = {1, 2, 3};
  FileWriter w;
  ASSERT_TRUE(w.begin(WriteOptions{}, &out).ok());
  EXPECT_EQ(out, kHead);
}

// With no begin(), add_row_group and finish each refuse with their own message, and nothing is
// written.
TEST(FileWriterLifecycle, RefusalsBeforeBegin) {
  FileWriter w;
  CxxMorsel m = two_ints({1}, {2});
  EXPECT_EQ(w.add_row_group(m).message, "FileWriter::add_row_group before begin()");
  EXPECT_EQ(w.finish().message, "FileWriter::finish before begin()");
}

// What an exception says, for telling two of one type apart.
template <class T>
std::string what_of(const T& e) {
  // Exception types not derived from std::exception have no what(), so they all compare as equal
  // strings, and only the caught type tells them apart.
  if constexpr (std::is_base_of_v<std::exception, T>) {
    return e.what();
  } else {
    return "";
  }
}

// The caller's stream may throw (an adapter over a std::ostream with
// exceptions on does). The exception is the caller's and passes through as
// it was thrown, even one the library would take for a failed allocation of
// its own, but the writer is ended by it: the bytes the stream took are no
// file, and the writer never says they are one.
TEST(FileWriterLifecycle, AnExceptionFromTheStreamEndsTheWriter) {
  struct Thrown {};
  // Counts the write calls and runs the thrower on the call whose index matches throw_at. A
  // throw_at of 0 throws on the very first write, and 1 lets one write through first. Every write
  // that does not throw reports success.
  class ThrowingStream : public vinlo::OutputStream {
   public:
    ThrowingStream(int throw_at, std::function<void()> thrower)
        : throw_at_(throw_at), thrower_(std::move(thrower)) {}
    Status write(const uint8_t*, size_t) override {
      if (calls++ == throw_at_) thrower_();
      return Status::Ok();
    }
    int calls = 0;

   private:
    int throw_at_;
    std::function<void()> thrower_;
  };
  // A lead column section of a sink buffer's worth or more goes to the stream
  // while its row group is staged; everything else goes at finish.
  std::vector<int64_t> values(vinlo::kSinkBufferBytes / 8 + 1);
  uint64_t x = 1;
  // Fills the column from a multiply-add recurrence, so the entries are not all the same value.
  for (int64_t& v : values) v = static_cast<int64_t>(x = x * 6364136223846793005u + 1442695040888963407u);
  const CxxMorsel wide = builders::morsel({{"a", builders::dense<int64_t>(INT64, values)}});
  // The messages expected after the stream throws inside add_row_group. The index order is
  // add_row_group, finish, then begin.
  const std::string after_row_group[] = {
      "FileWriter::add_row_group after an earlier row group failed; this writer's staged state no longer "
      "describes a file",
      "FileWriter::finish after a row group failed; refusing to write a file its staged state does not describe",
      "FileWriter::begin after add_row_group() failed; this writer will write no file"};
  // The same three refusals for a throw inside finish. Here every call names finish() as the
  // failure.
  const std::string after_finish[] = {
      "FileWriter::add_row_group after finish() failed; this writer will write no file",
      "FileWriter::finish after finish() failed; this writer will write no file",
      "FileWriter::begin after finish() failed; this writer will write no file"};
  struct Kind {
    const char* what;
    std::function<void()> thrower;
    std::function<bool(std::exception_ptr)> is_it;
  };
  // Builds a matcher for one expected exception. It rethrows the captured exception and catches it
  // by the probe's exact type. It accepts only if the what() text matches, so two
  // std::length_error values with different messages would not match.
  const auto is = [](auto probe) {
    return [probe](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const decltype(probe)& got) {
        return what_of(got) == what_of(probe);
      } catch (...) {
      }
      return false;
    };
  };
  // Covers the caller's own type plus two standard types the library could also raise itself. The
  // test requires that each arrives exactly as the stream threw it.
  const Kind kinds[] = {
      {"the caller's own type", [] { throw Thrown{}; }, is(Thrown{})},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, is(std::bad_alloc())},
      {"std::length_error", [] { throw std::length_error("the caller's buffer is full"); },
       is(std::length_error("the caller's buffer is full"))},
  };
  // Runs one kind of exception at one point. If in_finish is false, the first write throws inside
  // add_row_group. If it is true, the first write succeeds and the next write, made in finish,
  // throws.
  const auto run = [&](const Kind& kind, bool in_finish) {
    SCOPED_TRACE(std::string(kind.what) +
                 (in_finish ? ", a later write, in finish" : ", the first write, in add_row_group"));
    ThrowingStream stream(in_finish ? 1 : 0, kind.thrower);
    std::vector<uint8_t> prefix;
    FileWriter w;
    ASSERT_TRUE(w.begin(WriteOptions{}, &stream, &prefix).ok());
    std::exception_ptr caught;
    try {
      if (in_finish) {
        // In the finish case the lead column must already have reached the stream once, which
        // proves the throw comes from a write made in finish.
        ASSERT_TRUE(w.add_row_group(wide).ok());
        EXPECT_EQ(stream.calls, 1);
        const Status st = w.finish();
        // Getting here means the call returned normally instead of letting the stream's exception
        // through, which counts as a failure.
        ADD_FAILURE() << "finish returned " << st.message;
      } else {
        const Status st = w.add_row_group(wide);
        ADD_FAILURE() << "add_row_group returned " << st.message;
      }
    } catch (...) {
      caught = std::current_exception();
    }
    ASSERT_TRUE(caught);
    EXPECT_TRUE(kind.is_it(caught));
    // Picks the refusal messages that match where the throw happened. All three calls after the
    // throw must be refused, begin() included.
    const std::string* refusals = in_finish ? after_finish : after_row_group;
    EXPECT_EQ(w.add_row_group(wide).message, refusals[0]);
    EXPECT_EQ(w.finish().message, refusals[1]);
    EXPECT_EQ(w.begin(WriteOptions{}, &stream, &prefix).message, refusals[2]);
  };
  for (const Kind& kind : kinds) {
    for (const bool in_finish : {false, true}) run(kind, in_finish);
  }
}

// Refusals for row-group shape must leave nothing staged and must not fail the writer, so a
// well-formed row group can still be added and finished.
TEST(FileWriterRowGroups, ShapeRefusalsLeaveTheWriterUsable) {
  WriteOptions o;
  o.field_ids = {7, 8};
  FileWriter w;
  std::vector<uint8_t> out;
  ASSERT_TRUE(w.begin(o, &out).ok());

  // Column 'a' has 10 rows and 'b' has 11. The first column's count sets the row group's count, so
  // the message blames 'b'.
  CxxMorsel uneven = two_ints(std::vector<int64_t>(10, 1), std::vector<int64_t>(11, 1));
  EXPECT_EQ(w.add_row_group(uneven).message,
            "column 'b' has 11 rows but the row group has 10 — every column of a row group holds the same rows");
  CxxMorsel three = builders::morsel({{"a", builders::dense<int64_t>(INT64, {1})},
                                      {"b", builders::dense<int64_t>(INT64, {1})},
                                      {"c", builders::dense<int64_t>(INT64, {1})}});
  // Two field_ids were given in the options but the morsel has three columns. The writer refuses
  // instead of assigning ids to only some columns.
  EXPECT_EQ(w.add_row_group(three).message,
            "2 field_ids for 3 columns — a partially assigned schema is worse than an unassigned one");
  CxxMorsel unnamed = two_ints({1}, {2});
  unnamed.names.pop_back();
  EXPECT_EQ(w.add_row_group(unnamed).message, "2 columns but 1 names");
  // None of the three refusals staged anything or counted a row group.
  EXPECT_EQ(w.staged_bytes(), 0u);
  EXPECT_EQ(w.row_group_count(), 0u);

  CxxMorsel good = two_ints({1, 2}, {3, 4});
  ASSERT_TRUE(w.add_row_group(good).ok());
  EXPECT_EQ(w.row_group_count(), 1u);
  // Two INT64 columns of two rows each stage 2 × 2 × 8 = 32 bytes.
  EXPECT_EQ(w.staged_bytes(), 32u);
  ASSERT_TRUE(w.finish().ok());
  EXPECT_SOUND_FILE(out);
}

TEST(FileWriterRowGroups, FieldIdsReachTheSchema) {
  // The first schema entry follows the footer header and the row-group table.
  auto first_field_id = [](const std::vector<uint8_t>& file) {
    FooterView f = read_footer(file);
    uint32_t footer_bytes;
    // The footer's length is stored 24 bytes before the end of the file.
    std::memcpy(&footer_bytes, file.data() + file.size() - 24, 4);
    // The footer starts footer_bytes before that trailer. After a 64-byte header, the writer tag
    // and 16 bytes for each row group, the first schema entry begins with its field id. With one
    // row group that is 64 + tag + 16 bytes into the footer.
    const uint8_t* p = file.data() + file.size() - 24 - footer_bytes + 64 + f.header.writer_tag_bytes +
                       16 * f.header.row_group_count;
    uint32_t id;
    std::memcpy(&id, p, 4);
    return id;
  };
  // Runs once with no field ids and once with {41, 42}. The first column should record 0 in the
  // first run and 41 in the second.
  for (const std::vector<uint32_t>& ids : {std::vector<uint32_t>{}, std::vector<uint32_t>{41, 42}}) {
    WriteOptions o;
    o.field_ids = ids;
    std::vector<uint8_t> out;
    CxxMorsel m = two_ints({1}, {2});
    ASSERT_TRUE(vinlo::write_morsel(m, o, &out).ok());
    EXPECT_EQ(first_field_id(out), ids.empty() ? 0u : 41u);
    EXPECT_SOUND_FILE(out);
  }
}

// Unlike a shape refusal, a row group whose schema differs from the first one fails the writer.
// After that, even the first morsel is refused again, and finish() refuses to write.
TEST(FileWriterRowGroups, SchemaMismatchFailsTheWriter) {
  // Interns a logical type descriptor so that one case can attach it to column 'a' when the first
  // row group had none.
  const LogicalType* ts = logical_type_intern(LogicalType{3, 1, 0, 0, 0, {0, 0}, 0});
  struct Case {
    const char* what;
    std::function<CxxMorsel()> second;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another type",
       [] { return builders::morsel({{"a", builders::dense<int64_t>(INT64, {1})}, {"b", builders::dense<int32_t>(INT32, {1})}}); },
       "row group 1: column 'b' is type 3 but the file's schema says 4"},
      {"another name",
       [] { return builders::morsel({{"a", builders::dense<int64_t>(INT64, {1})}, {"c", builders::dense<int64_t>(INT64, {1})}}); },
       "row group 1 has column 'c' where the file's schema has 'b' — every row group in a file must share one schema"},
      {"a descriptor the schema lacks",
       [&] {
         return builders::morsel({{"a", builders::dense<int64_t>(INT64, {1}, {}, ts)},
                                  {"b", builders::dense<int64_t>(INT64, {1})}});
       },
       "row group 1: column 'a' carries a logical type descriptor but the file's schema does not one"},
      {"fewer columns", [] { return builders::morsel({{"a", builders::dense<int64_t>(INT64, {1})}}); },
       "row group 1 has 1 column nodes but the file's schema has 2 — every row group in a file must share one schema"},
      {"more columns",
       [] {
         return builders::morsel({{"a", builders::dense<int64_t>(INT64, {1})},
                                  {"b", builders::dense<int64_t>(INT64, {1})},
                                  {"c", builders::dense<int64_t>(INT64, {1})}});
       },
       "row group 1 has more column nodes than the file's schema (at column 'c') — every row group in a file "
       "must share one schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileWriter w;
    std::vector<uint8_t> out;
    ASSERT_TRUE(w.begin(WriteOptions{}, &out).ok());
    CxxMorsel first = two_ints({1}, {2});
    ASSERT_TRUE(w.add_row_group(first).ok());
    CxxMorsel second = c.second();
    Status s = w.add_row_group(second);
    EXPECT_EQ(s.code, Code::Malformed);
    EXPECT_EQ(s.message, c.error);
    EXPECT_EQ(w.add_row_group(first).message,
              "FileWriter::add_row_group after an earlier row group failed; this writer's staged state no "
              "longer describes a file");
    EXPECT_EQ(w.finish().message,
              "FileWriter::finish after a row group failed; refusing to write a file its staged state does "
              "not describe");
  }
}

// A morsel with no columns still has a row count. The file records 5 rows in one row group, no
// columns and an empty data region.
TEST(FileWriterRowGroups, MorselWithoutColumnsCountsItsRows) {
  CxxMorsel m;
  m.row_count = 5;
  std::vector<uint8_t> out;
  ASSERT_TRUE(vinlo::write_morsel(m, WriteOptions{}, &out).ok());
  EXPECT_SOUND_FILE(out);
  FooterView f = read_footer(out);
  EXPECT_EQ(f.header.row_count, 5u);
  EXPECT_EQ(f.header.row_group_count, 1u);
  EXPECT_EQ(f.header.column_count, 0u);
  EXPECT_EQ(f.header.data_region_bytes, 0u);
}

TEST(FileWriterRowGroups, ClusterRefusalLeavesTheWriterUsable) {
  WriteOptions o;
  // Key 0 sorts column 'b' descending with nulls last. Key 1 breaks ties on column 'a' ascending
  // with nulls first.
  o.cluster_keys = {SortKey{1, 1, 0, 0}, SortKey{0, 0, 1, 0}};
  FileWriter w;
  std::vector<uint8_t> out;
  ASSERT_TRUE(w.begin(o, &out).ok());
  CxxMorsel rg0 = two_ints({1, 2}, {9, 5});
  CxxMorsel empty = two_ints({}, {});
  CxxMorsel bad = two_ints({0}, {7});
  CxxMorsel good = two_ints({3, 0}, {5, 1});
  // rg0 is (a,b) = (1,9), (2,5), which descends on b, so its last row is (2,5). The empty row
  // group after it is accepted and counts as row group 1.
  ASSERT_TRUE(w.add_row_group(rg0).ok());
  ASSERT_TRUE(w.add_row_group(empty).ok());
  // The refused row has b = 7, which comes before the earlier b = 5 in descending order. The
  // comparison skips the empty row group and goes back to rg0's last row.
  EXPECT_EQ(w.add_row_group(bad).message,
            "cluster_keys declares an order the rows do not have: row group 2 row 0 sorts before the previous "
            "row group's last row on key 0 ('b')");
  // The first row (3,5) ties with (2,5) on b, and a = 3 sorts after 2 on key 1, so it is accepted.
  // This shows the earlier refusal left the writer usable.
  ASSERT_TRUE(w.add_row_group(good).ok());
  ASSERT_TRUE(w.finish().ok());
  EXPECT_SOUND_FILE(out);
  FooterView f = read_footer(out);
  ASSERT_EQ(f.keys.size(), 2u);
  EXPECT_EQ(f.keys[0].column, 1u);
  EXPECT_EQ(f.keys[0].descending, 1);
  EXPECT_EQ(f.keys[1].column, 0u);
  EXPECT_EQ(f.keys[1].nulls_first, 1);
  // Three row groups are recorded: rg0, the empty one and the accepted one. The refused row group
  // is not counted.
  EXPECT_EQ(f.header.row_group_count, 3u);
}

TEST(FileWriterOneCall, WritesOneRowGroup) {
  // The string column holds a null and strings of different lengths, and the one-call writer puts
  // all three rows into a single row group.
  CxxMorsel m = builders::morsel({{"s", builders::strings(VARCHAR, {"x", std::nullopt, "a string past twelve bytes"})}});
  std::vector<uint8_t> out;
  ASSERT_TRUE(vinlo::write_morsel(m, WriteOptions{}, &out).ok());
  EXPECT_SOUND_FILE(out);
  EXPECT_EQ(read_footer(out).header.row_group_count, 1u);
  EXPECT_EQ(read_footer(out).header.row_count, 3u);

  // write_morsel runs the same option checks as begin() and returns the same message. The out
  // buffer from the first write is reused here.
  CxxMorsel bad = builders::morsel({{"x", builders::dense<int64_t>(INT64, {1})}});
  WriteOptions o;
  o.block_row_groups = 0;
  EXPECT_EQ(vinlo::write_morsel(bad, o, &out).message, "block_row_groups is 0 — a block holds at least one row group");
}

// ---------------------------------------------------------------- path output

struct PathRun {
  // Each run has its own temporary directory. dir is declared before path, so it exists when
  // path's initializer calls dir.file.
  TempDir dir;
  std::string path = dir.file("out.vinlo");
  WriteOptions options() const {
    WriteOptions o;
    // Path output needs a scratch file, which these options place in the same directory. They also
    // pick LZ4 as the codec.
    o.scratch_path = dir.file("scratch");
    o.codec = vinlo::CODEC_LZ4;
    return o;
  }
};

TEST(FileWriterPath, WritesTheFileAndCleansUp) {
  PathRun run;
  CxxMorsel rg0 = two_ints({1, 2, 3}, {4, 5, 6});
  CxxMorsel rg1 = two_ints({7}, {8});
  // Writes the same row groups to a buffer with the same options minus scratch_path, because a
  // buffer begin() refuses a scratch file. The path output must match this byte for byte.
  std::vector<uint8_t> expected;
  {
    WriteOptions o = run.options();
    o.scratch_path.clear();
    FileWriter b;
    ASSERT_TRUE(b.begin(o, &expected).ok());
    ASSERT_TRUE(b.add_row_group(rg0).ok());
    ASSERT_TRUE(b.add_row_group(rg1).ok());
    ASSERT_TRUE(b.finish().ok());
  }
  FileWriter w;
  ASSERT_TRUE(w.begin(run.options(), run.path).ok());
  // While writing, the directory holds the partial file next to the target and the scratch file.
  EXPECT_EQ(run.dir.entries(), (std::vector<std::string>{"out.vinlo.vinlo-partial", "scratch"}));
  ASSERT_TRUE(w.add_row_group(rg0).ok());
  ASSERT_TRUE(w.add_row_group(rg1).ok());
  ASSERT_TRUE(w.finish().ok());
  // After finish() only the target is left, so the partial was renamed into place and the scratch
  // file removed.
  EXPECT_EQ(run.dir.entries(), std::vector<std::string>{"out.vinlo"});
  const std::vector<uint8_t> written = writer_test::file_bytes(run.path);
  EXPECT_EQ(written, expected);
  EXPECT_SOUND_FILE(written);
  // umask() has no read-only form. Setting it to 0 returns the current mask, which is put straight
  // back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(run.path.c_str(), &st), 0);
  // The finished file has the 0644 permissions with the process umask applied.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  // A successful finish() ends the writer, and every later call is refused.
  EXPECT_EQ(w.finish().message, "FileWriter::finish called twice");
  EXPECT_EQ(w.add_row_group(rg1).message, "FileWriter::add_row_group after finish()");
}

// The existing target holds "old contents". A writer destroyed after staging a row group but
// before finish() removes its partial and scratch files and leaves the target as it was.
TEST(FileWriterPath, DestroyedBeforeFinishLeavesNothing) {
  PathRun run;
  writer_test::write_text(run.path, "old contents");
  {
    FileWriter w;
    ASSERT_TRUE(w.begin(run.options(), run.path).ok());
    CxxMorsel m = two_ints({1}, {2});
    ASSERT_TRUE(w.add_row_group(m).ok());
  }
  EXPECT_EQ(run.dir.entries(), std::vector<std::string>{"out.vinlo"});
  const std::vector<uint8_t> kept = writer_test::file_bytes(run.path);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "old contents");
}

// A path that names what is not a regular file is refused before the scratch
// or the partial file is made, leaving the writer new; a symlink to a regular
// file is replaced by the finished file.
TEST(FileWriterPath, TargetThatIsNotARegularFileIsRefusedBeforeAnythingIsMade) {
  PathRun run;
  const std::vector<testing_support::NonRegularFile> specials =
      testing_support::make_non_regular_files(run.dir.path());
  // At least four kinds of non-regular file must be made here, or the loop would cover too few.
  ASSERT_GE(specials.size(), 4u);
  // The directory listing is taken once and checked after every refused begin() to confirm nothing
  // was created.
  const std::vector<std::string> before = run.dir.entries();
  for (const testing_support::NonRegularFile& special : specials) {
    SCOPED_TRACE(special.name);
    const std::string target = run.dir.file(special.name);
    const unsigned type = testing_support::file_type(target);
    FileWriter w;
    Status s = w.begin(run.options(), target);
    EXPECT_EQ(s.code, Code::Malformed);
    EXPECT_EQ(s.message,
              "cannot replace '" + target + "': it is a " + special.kind + ", not a regular file");
    EXPECT_EQ(run.dir.entries(), before);
    EXPECT_EQ(testing_support::file_type(target), type);
    // The refused begin() left the writer new. This begin() succeeds and creates files, which the
    // writer's destructor removes at the end of each pass so the listing stays the same for the
    // next pass.
    EXPECT_TRUE(w.begin(run.options(), run.path).ok());
  }

  const std::string named = run.dir.file("named");
  writer_test::write_text(named, "old");
  // The target is now a symbolic link to a regular file, which begin() accepts.
  ASSERT_EQ(::symlink(named.c_str(), run.path.c_str()), 0);
  FileWriter w;
  ASSERT_TRUE(w.begin(run.options(), run.path).ok());
  CxxMorsel m = two_ints({1}, {2});
  ASSERT_TRUE(w.add_row_group(m).ok());
  ASSERT_TRUE(w.finish().ok());
  // The rename replaces the link itself with the finished file.
  EXPECT_EQ(testing_support::file_type(run.path), unsigned{S_IFREG});
  EXPECT_SOUND_FILE(writer_test::file_bytes(run.path));
  // The file the link pointed to is untouched, so the writer wrote through its own partial file
  // and never followed the link.
  const std::vector<uint8_t> kept = writer_test::file_bytes(named);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "old");
}

// Whatever is planted at the partial name is refused without being opened (a
// FIFO would hold begin() until a reader came) and left as it was; the
// scratch file goes with the writer.
TEST(FileWriterPath, WhatIsNotARegularFileAtThePartialNameIsRefusedUnopened) {
  using Plant = std::function<std::string(const PathRun&, const std::string& partial)>;
  // Plants a non-regular file at the partial name and returns its kind as it appears in the
  // refusal message. An empty result means it could not be made.
  const auto special = [](const char* sort) -> Plant {
    return [sort](const PathRun&, const std::string& at) {
      return testing_support::make_non_regular_file(at, sort);
    };
  };
  const auto link_to = [](const char* name) -> Plant {
    return [name](const PathRun& r, const std::string& at) {
      // Links are planted both to an existing file and to a name that does not exist, and both
      // must be refused without being followed.
      return ::symlink(r.dir.file(name).c_str(), at.c_str()) == 0 ? "symbolic link" : "";
    };
  };
  const std::vector<std::pair<std::string, Plant>> plants = {
      {"device", special("device")},
      {"fifo", special("fifo")},
      {"directory", special("directory")},
      {"link to a regular file", link_to("victim")},
      {"dangling link", link_to("nowhere")},
  };
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    PathRun run;
    // The partial file's name is the target path with ".vinlo-partial" appended.
    const std::string partial = run.path + ".vinlo-partial";
    writer_test::write_text(run.dir.file("victim"), "keep");
    const std::string kind = plant(run, partial);
    ASSERT_FALSE(kind.empty());
    const unsigned type = testing_support::file_type(partial);
    const std::vector<std::string> before = run.dir.entries();
    // Runs begin() under a time bound. If opening a planted FIFO blocks, the check fails as not
    // returned instead of hanging the test.
    const testing_support::GuardedResult r = testing_support::returns_within(5, [&] {
      FileWriter w;
      return w.begin(run.options(), run.path);
    });
    EXPECT_TRUE(r.returned) << "begin did not return";
    EXPECT_EQ(r.code, static_cast<int>(Code::Malformed));
    EXPECT_EQ(r.message, "cannot create '" + partial + "': it is a " + kind + ", not a regular file");
    EXPECT_EQ(testing_support::file_type(partial), type);
    // The writer is destroyed inside the bounded call, so an unchanged listing shows the scratch
    // file was removed and nothing was added.
    EXPECT_EQ(run.dir.entries(), before);
    const std::vector<uint8_t> kept = writer_test::file_bytes(run.dir.file("victim"));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
  }
}

// The target is judged again at the rename: one that came to be a device or a
// FIFO while the writer wrote is refused and left as it was, the partial and
// scratch files go at once, and the writer is failed.
TEST(FileWriterPath, ATargetSwappedBeforeFinishIsRefusedAtTheRename) {
  for (const char* sort : {"device", "fifo"}) {
    SCOPED_TRACE(sort);
    PathRun run;
    writer_test::write_text(run.path, "old");
    {
      FileWriter w;
      ASSERT_TRUE(w.begin(run.options(), run.path).ok());
      CxxMorsel m = two_ints({1}, {2});
      ASSERT_TRUE(w.add_row_group(m).ok());
      // Once begin() has succeeded, the regular target is removed and a device or FIFO is made in
      // its place before finish().
      ASSERT_EQ(::unlink(run.path.c_str()), 0);
      const std::string kind = testing_support::make_non_regular_file(run.path, sort);
      ASSERT_FALSE(kind.empty());
      struct stat planted;
      // Records the planted node's identity so the test can show that finish() did not replace or
      // recreate it.
      ASSERT_EQ(::lstat(run.path.c_str(), &planted), 0);
      Status s = w.finish();
      EXPECT_EQ(s.code, Code::Malformed);
      EXPECT_EQ(s.message,
                "cannot replace '" + run.path + "': it is a " + kind + ", not a regular file");
      struct stat after;
      ASSERT_EQ(::lstat(run.path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, planted.st_ino);
      EXPECT_EQ(after.st_mode, planted.st_mode);
      EXPECT_EQ(after.st_rdev, planted.st_rdev);
      // Only the planted target remains, so finish() removed the partial and scratch files before
      // returning its refusal.
      EXPECT_EQ(run.dir.entries(), std::vector<std::string>{"out.vinlo"});
      EXPECT_EQ(w.finish().message,
                "FileWriter::finish after finish() failed; this writer will write no file");
    }
    EXPECT_EQ(run.dir.entries(), std::vector<std::string>{"out.vinlo"});
    // The node at the target is still not a regular file after the writer's destructor has run.
    EXPECT_NE(testing_support::file_type(run.path), unsigned{S_IFREG});
  }
}

// The rename moves whatever the partial name holds by then: one that no
// longer holds the file written (renamed away, something else put there) is
// refused at finish. The target stays as it was, what was put at the partial
// name is left alone, the scratch file goes, and the writer is failed.
TEST(FileWriterPath, APartialNameSwappedBeforeFinishIsRefusedAtTheRename) {
  using Plant = std::function<bool(const PathRun&, const std::string& partial)>;
  // Each plant returns whether it succeeded. A planted stale regular file must also be refused,
  // which shows that finish() checks that the partial name still holds the writer's own file and
  // not merely that it holds a regular file.
  const std::vector<std::pair<std::string, Plant>> plants = {
      {"fifo",
       [](const PathRun&, const std::string& at) {
         return testing_support::make_non_regular_file(at, "fifo") == "FIFO";
       }},
      {"symlink",
       [](const PathRun& r, const std::string& at) {
         return ::symlink(r.dir.file("victim").c_str(), at.c_str()) == 0;
       }},
      {"stale regular file",
       [](const PathRun&, const std::string& at) {
         writer_test::write_text(at, "stale");
         return true;
       }},
      {"device",
       [](const PathRun&, const std::string& at) {
         return testing_support::make_non_regular_file(at, "device") == "character device";
       }},
  };
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    // Only a root process can make device nodes, so that case is skipped otherwise.
    if (what == "device" && ::geteuid() != 0) continue;  // only root makes device nodes
    PathRun run;
    const std::string partial = run.path + ".vinlo-partial";
    writer_test::write_text(run.path, "old");
    writer_test::write_text(run.dir.file("victim"), "keep");
    // Expected listing, in sorted order: the moved-away partial, the target, the planted file and
    // the victim. The scratch file is absent.
    const std::vector<std::string> left = {"moved", "out.vinlo", "out.vinlo.vinlo-partial",
                                           "victim"};
    {
      FileWriter w;
      ASSERT_TRUE(w.begin(run.options(), run.path).ok());
      CxxMorsel m = two_ints({1}, {2});
      ASSERT_TRUE(w.add_row_group(m).ok());
      // Moves the writer's partial file away so that something else can be put at its name.
      ASSERT_EQ(::rename(partial.c_str(), run.dir.file("moved").c_str()), 0);
      ASSERT_TRUE(plant(run, partial));
      struct stat planted;
      ASSERT_EQ(::lstat(partial.c_str(), &planted), 0);
      Status s = w.finish();
      EXPECT_EQ(s.code, Code::Malformed);
      EXPECT_EQ(s.message, "cannot rename into place '" + run.path + "': the partial file '" +
                               partial + "' was replaced while it was written");
      // The refusal removes the scratch file at once and leaves both the moved file and the
      // planted one in place.
      EXPECT_EQ(run.dir.entries(), left);
      struct stat after;
      ASSERT_EQ(::lstat(partial.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, planted.st_ino);
      EXPECT_EQ(after.st_mode, planted.st_mode);
      EXPECT_EQ(w.finish().message,
                "FileWriter::finish after finish() failed; this writer will write no file");
    }
    EXPECT_EQ(run.dir.entries(), left);
    EXPECT_EQ(testing_support::file_type(run.path), unsigned{S_IFREG});
    const std::vector<uint8_t> kept = writer_test::file_bytes(run.path);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "old");
    const std::vector<uint8_t> victim = writer_test::file_bytes(run.dir.file("victim"));
    EXPECT_EQ(std::string(victim.begin(), victim.end()), "keep");
  }
}

// Failures inside begin() that happen while creating files, unlike argument refusals, fail the
// writer. After one, add_row_group, finish and even begin() are refused. Only files that were
// there before begin() are left afterwards.
TEST(FileWriterPath, FailedBeginLeavesAFailedWriterAndOthersFilesAlone) {
  const std::string refused_add =
      "FileWriter::add_row_group after begin() failed; this writer will write no file";
  const std::string refused_finish = "FileWriter::finish after begin() failed; this writer will write no file";
  struct Case {
    const char* what;
    std::function<void(PathRun&, WriteOptions&)> arrange;
    std::string error_start;
    // The entries still present after the writer is destroyed are exactly the files the case
    // arranged beforehand.
    std::vector<std::string> left;  // directory entries after destruction
  };
  // Covers a scratch file in a missing directory, a scratch file that already exists and is not
  // overwritten, and a directory already sitting at the partial name.
  const std::vector<Case> cases = {
      {"scratch in a missing directory",
       [](PathRun& r, WriteOptions& o) { o.scratch_path = r.dir.file("missing/scratch"); },
       "cannot create scratch file '", {}},
      {"scratch that already exists",
       [](PathRun& r, WriteOptions& o) { writer_test::write_text(o.scratch_path, "someone's"); (void)r; },
       "cannot create scratch file '", {"scratch"}},
      {"partial path taken by a directory",
       [](PathRun& r, WriteOptions&) { ::mkdir((r.path + ".vinlo-partial").c_str(), 0755); },
       "cannot create '", {"out.vinlo.vinlo-partial"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PathRun run;
    WriteOptions o = run.options();
    c.arrange(run, o);
    {
      FileWriter w;
      Status s = w.begin(o, run.path);
      EXPECT_EQ(s.code, Code::Malformed);
      // rfind with start 0 checks that the message starts with the expected prefix, because the
      // remainder of the message is not checked.
      EXPECT_EQ(s.message.rfind(c.error_start, 0), 0u) << s.message;
      CxxMorsel m = two_ints({1}, {2});
      EXPECT_EQ(w.add_row_group(m).message, refused_add);
      EXPECT_EQ(w.finish().message, refused_finish);
      EXPECT_EQ(w.begin(o, run.path).message, "FileWriter::begin after begin() failed; this writer will write no file");
    }
    EXPECT_EQ(run.dir.entries(), c.left);
  }
  {
    SCOPED_TRACE("the file someone else left at the scratch path is untouched");
    PathRun run;
    WriteOptions o = run.options();
    writer_test::write_text(o.scratch_path, "someone's");
    { FileWriter w; (void)w.begin(o, run.path); }
    const std::vector<uint8_t> kept = writer_test::file_bytes(o.scratch_path);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "someone's");
  }
}

}  // namespace
