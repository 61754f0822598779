// The writing side's public calls with every allocation failing from the
// k-th on: the writer to a buffer, a stream and a path, a writer that meets a
// failed allocation in one call and is used after it, migration, patching and
// the whole-file helpers. Each run ends as the unfailed one (the same bytes)
// or OutOfMemory, and a path that a failed run wrote to holds nothing after
// it: no file, no partial file, no scratch file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc_failure/fail_every_allocation.h"
#include "read/read_test_support.h"
#include "testing/column_builders.h"
#include "testing/temp_dir.h"
#include "v2/down_convert.h"
#include "vinlo/src/format.h"

namespace {

using namespace vinlo;
using alloc_failure::expect_out_of_memory_or_done;
using read_test::Bytes;
using testing_support::TempDir;

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sample's columns, each row group checked for all of them.
CxxMorsel sample_columns(uint32_t rows, uint32_t seed, const std::vector<std::string>& names) {
  CxxMorsel some = read_test::sample_columns(rows, seed, names);
  EXPECT_EQ(some.names.size(), names.size());
  return some;
}

// The sample's columns that take the writer's distinct paths: numbers with
// nulls, booleans, decimals, strings dense, dictionary-coded and constant,
// binary, a list and a list of lists. Every type would make each run longer,
// and there is a run for every allocation.
const std::vector<std::string> kDistinctPaths = {"i16", "i64", "b",  "dec", "s",
                                                 "sd",  "sc",  "vb", "arr", "nest"};

// Two row groups and the options they are written with.
struct WriteCase {
  const char* what;
  WriteOptions options;
  std::vector<CxxMorsel> row_groups;
};

std::vector<WriteCase> write_cases() {
  std::vector<WriteCase> cases;
  {
    WriteCase c{"the sample's kinds of column, zstd", {}, {}};
    c.options.codec = CODEC_ZSTD;
    c.options.zstd_level = 3;
    c.options.block_row_groups = 1;
    for (uint32_t g = 0; g < 2; ++g) c.row_groups.push_back(sample_columns(30, g, kDistinctPaths));
    cases.push_back(std::move(c));
  }
  {
    // Statistics, zone maps, sketches and, for the strings, a Bloom filter,
    // which alone takes hundreds of allocations a column.
    WriteCase c{"numbers, a list and strings, read acceleration", {}, {}};
    c.options.read_acceleration = true;
    for (uint32_t g = 0; g < 2; ++g) {
      c.row_groups.push_back(sample_columns(30, g, {"i64", "dec", "b", "arr", "sd"}));
    }
    cases.push_back(std::move(c));
  }
  {
    // Rows in the declared order, each row group checked against the last.
    WriteCase c{"clustered on a number and a string, lz4", {}, {}};
    c.options.codec = CODEC_LZ4;
    c.options.cluster_keys = {SortKey{0, 0, 1, 0}, SortKey{1, 0, 1, 0}};
    for (int64_t g = 0; g < 2; ++g) {
      std::vector<int64_t> k;
      std::vector<std::optional<std::string>> s;
      for (int64_t i = 0; i < 50; ++i) {
        k.push_back(100 * g + i / 5);
        s.push_back("value " + std::to_string(1000 + i % 5) + " of a long enough string");
      }
      c.row_groups.push_back(builders::morsel(
          {{"k", builders::dense<int64_t>(INT64, k)}, {"s", builders::strings(VARCHAR, s)}}));
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

Status write_all(FileWriter& writer, const std::vector<CxxMorsel>& row_groups) {
  for (const CxxMorsel& m : row_groups) VINLO_RETURN_IF_ERROR(writer.add_row_group(m));
  return writer.finish();
}

// A stream that keeps what it is given in room reserved beforehand, so that
// taking it allocates nothing.
class ReservedStream : public OutputStream {
 public:
  explicit ReservedStream(std::size_t room) { bytes.reserve(room); }
  Status write(const uint8_t* p, std::size_t n) override {
    if (bytes.size() + n > bytes.capacity()) return Status(Code::Malformed, "no room");
    bytes.insert(bytes.end(), p, p + n);
    return Status::Ok();
  }
  Bytes bytes;
};

TEST(EveryAllocationFails, WriteToABufferAndToAStream) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.what);
    Bytes expected;
    {
      FileWriter writer;
      ASSERT_TRUE(writer.begin(c.options, &expected).ok());
      ASSERT_TRUE(write_all(writer, c.row_groups).ok());
    }

    Bytes out;
    const int64_t runs = expect_out_of_memory_or_done(
        [&] { out = Bytes(); },
        [&]() -> Status {
          FileWriter writer;
          VINLO_RETURN_IF_ERROR(writer.begin(c.options, &out));
          return write_all(writer, c.row_groups);
        },
        [&](const Status& st) {
          ASSERT_TRUE(st.ok()) << st.message;
          EXPECT_TRUE(out == expected);
        });
    EXPECT_GT(runs, 20);

    ReservedStream stream(2 * expected.size());
    Bytes prefix;
    expect_out_of_memory_or_done(
        [&] {
          stream.bytes.clear();
          prefix = Bytes();
        },
        [&]() -> Status {
          FileWriter writer;
          VINLO_RETURN_IF_ERROR(writer.begin(c.options, &stream, &prefix));
          return write_all(writer, c.row_groups);
        },
        [&](const Status& st) {
          ASSERT_TRUE(st.ok()) << st.message;
          Bytes whole = prefix;
          whole.insert(whole.end(), stream.bytes.begin(), stream.bytes.end());
          EXPECT_TRUE(whole == expected);
        });
  }
}

// The first write case to a path in a folder of its own, and the bytes that
// writing it to a buffer gives, which the path must hold after a write that
// succeeds.
struct PathWrite {
  const WriteCase c = std::move(write_cases()[0]);
  TempDir dir;
  const std::string target = dir.file("out.vinlo");
  WriteOptions options = c.options;
  Bytes expected;

  PathWrite() {
    EXPECT_FALSE(dir.path().empty());
    options.scratch_path = dir.file("out.scratch");
    FileWriter writer;
    EXPECT_TRUE(writer.begin(c.options, &expected).ok());
    EXPECT_TRUE(write_all(writer, c.row_groups).ok());
  }
};

// A path writer from begin() to finish(), dropped at the end of each run:
// after a failed run the folder is empty, after the one that succeeds it holds
// the file alone.
TEST(EveryAllocationFails, WriteToAPathLeavesNothingAfterAFailure) {
  PathWrite w;
  bool succeeded = false;
  bool ran = false;
  expect_out_of_memory_or_done(
      [&] {
        if (ran) {
          const std::vector<std::string> left = w.dir.entries();
          if (succeeded) {
            EXPECT_EQ(left, std::vector<std::string>{"out.vinlo"});
          } else {
            EXPECT_TRUE(left.empty()) << left.front();
          }
          std::filesystem::remove(w.target);
        }
        ran = true;
      },
      [&]() -> Status {
        FileWriter writer;
        Status st = writer.begin(w.options, w.target);
        if (st.ok()) st = write_all(writer, w.c.row_groups);
        succeeded = st.ok();
        return st;
      },
      [&](const Status& st) {
        ASSERT_TRUE(st.ok()) << st.message;
        EXPECT_TRUE(file_bytes(w.target) == w.expected);
      });
  EXPECT_EQ(w.dir.entries(), std::vector<std::string>{"out.vinlo"});
}

// A failed allocation in add_row_group() or finish() ends the writer, which
// refuses to go on, and finish() has removed its files at once; either way
// nothing is left once the writer is gone.
TEST(EveryAllocationFails, AWriterThatMeetsOneFailsAsByAnyOtherFailure) {
  PathWrite w;
  for (const bool in_finish : {false, true}) {
    SCOPED_TRACE(in_finish ? "finish" : "add_row_group");
    std::unique_ptr<FileWriter> writer;
    bool failed = false;
    int64_t failures = 0;
    expect_out_of_memory_or_done(
        [&] {
          if (writer != nullptr && failed) {
            ++failures;
            if (in_finish) {
              EXPECT_TRUE(w.dir.entries().empty());
              EXPECT_EQ(writer->finish().message,
                        "FileWriter::finish after finish() failed; this writer will write no file");
            } else {
              EXPECT_EQ(writer->add_row_group(w.c.row_groups[1]).message,
                        "FileWriter::add_row_group after an earlier row group failed; this "
                        "writer's staged state no longer describes a file");
              EXPECT_EQ(writer->finish().message,
                        "FileWriter::finish after a row group failed; refusing to write a file "
                        "its staged state does not describe");
            }
            writer.reset();
            EXPECT_TRUE(w.dir.entries().empty());
          }
          writer.reset();
          std::filesystem::remove(w.target);
          writer = std::make_unique<FileWriter>();
          ASSERT_TRUE(writer->begin(w.options, w.target).ok());
          ASSERT_TRUE(writer->add_row_group(w.c.row_groups[0]).ok());
          if (in_finish) {
            ASSERT_TRUE(writer->add_row_group(w.c.row_groups[1]).ok());
          }
        },
        [&]() -> Status {
          Status st = in_finish ? writer->finish() : writer->add_row_group(w.c.row_groups[1]);
          failed = !st.ok();
          return st;
        },
        [&](const Status& st) {
          ASSERT_TRUE(st.ok()) << st.message;
          if (!in_finish) {
            ASSERT_TRUE(writer->finish().ok());
          }
          EXPECT_TRUE(file_bytes(w.target) == w.expected);
        });
    EXPECT_GT(failures, 10);
    writer.reset();
  }
}

// A begin() that fails for want of memory ends the writer, whatever its
// output and however far it got, a path writer's partial and scratch files
// made or not: every later call is refused with one message, and once the
// writer is gone nothing is left in the folder.
TEST(EveryAllocationFails, ABeginThatFailsEndsTheWriter) {
  PathWrite w;
  w.options.writer_tag = "a tag long enough to be allocated";
  w.options.bloom_columns = {"s", "sd"};
  WriteOptions in_memory = w.options;
  in_memory.scratch_path.clear();
  Bytes expected;
  {
    FileWriter writer;
    ASSERT_TRUE(writer.begin(in_memory, &expected).ok());
    ASSERT_TRUE(write_all(writer, w.c.row_groups).ok());
  }
  enum class Output { buffer, stream, path };
  for (const Output to : {Output::buffer, Output::stream, Output::path}) {
    SCOPED_TRACE(to == Output::buffer ? "buffer" : to == Output::stream ? "stream" : "path");
    ReservedStream stream(2 * expected.size());
    Bytes out, prefix;
    std::unique_ptr<FileWriter> writer;
    const auto begin = [&] {
      return to == Output::buffer   ? writer->begin(in_memory, &out)
             : to == Output::stream ? writer->begin(in_memory, &stream, &prefix)
                                    : writer->begin(w.options, w.target);
    };
    bool failed = false;
    int64_t failures = 0;
    int64_t with_files = 0;
    expect_out_of_memory_or_done(
        [&] {
          if (writer != nullptr && failed) {
            ++failures;
            if (!w.dir.entries().empty()) ++with_files;
            EXPECT_EQ(begin().message,
                      "FileWriter::begin after begin() failed; this writer will write no file");
            EXPECT_EQ(writer->add_row_group(w.c.row_groups[0]).message,
                      "FileWriter::add_row_group after begin() failed; this writer will write no "
                      "file");
            EXPECT_EQ(writer->finish().message,
                      "FileWriter::finish after begin() failed; this writer will write no file");
          }
          writer.reset();
          EXPECT_TRUE(w.dir.entries().empty());
          stream.bytes.clear();
          // Without room, so that writing the head allocates.
          out = Bytes();
          prefix = Bytes();
          writer = std::make_unique<FileWriter>();
        },
        [&]() -> Status {
          const Status st = begin();
          failed = !st.ok();
          return st;
        },
        [&](const Status& st) {
          ASSERT_TRUE(st.ok()) << st.message;
          ASSERT_TRUE(write_all(*writer, w.c.row_groups).ok());
          Bytes whole = to == Output::path ? file_bytes(w.target) : to == Output::stream ? prefix : out;
          whole.insert(whole.end(), stream.bytes.begin(), stream.bytes.end());
          EXPECT_TRUE(whole == expected);
          std::filesystem::remove(w.target);
        });
    EXPECT_GT(failures, 1);
    // Some of the path begins failed with the partial file made.
    if (to == Output::path) {
      EXPECT_GT(with_files, 0);
    }
    writer.reset();
  }
}

TEST(EveryAllocationFails, FileHelpers) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string target = dir.file("copy.vinlo");
  Bytes bytes(1 << 16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);

  bool ran = false;
  bool succeeded = false;
  expect_out_of_memory_or_done(
      [&] {
        if (ran) {
          const std::vector<std::string> left = dir.entries();
          EXPECT_EQ(left, succeeded ? std::vector<std::string>{"copy.vinlo"}
                                    : std::vector<std::string>{});
          std::filesystem::remove(target);
        }
        ran = true;
      },
      [&] {
        Status st = write_file(target, bytes);
        succeeded = st.ok();
        return st;
      },
      [&](const Status& st) {
        ASSERT_TRUE(st.ok()) << st.message;
        EXPECT_TRUE(file_bytes(target) == bytes);
      });

  Bytes read;
  expect_out_of_memory_or_done(
      [&] { read = Bytes(); },
      [&] { return read_file(target, &read); },
      [&](const Status& st) {
        ASSERT_TRUE(st.ok()) << st.message;
        EXPECT_TRUE(read == bytes);
      });
}

// Version-2 files (copied section by section from version-3 ones) migrated
// whole: one of the sample's kinds of column, and one of strings whose slot
// lanes are zstd frames. Each run that ends Ok gives the unfailed run's bytes.
TEST(EveryAllocationFails, Migrate) {
  WriteOptions source_options;
  source_options.codec = CODEC_ZSTD;
  source_options.zstd_level = 19;
  Bytes v3;
  {
    FileWriter writer;
    ASSERT_TRUE(writer.begin(source_options, &v3).ok());
    ASSERT_TRUE(write_all(writer, {sample_columns(40, 0, kDistinctPaths),
                                   sample_columns(20, 1, kDistinctPaths)})
                    .ok());
  }
  std::vector<std::optional<std::string>> strings;
  for (uint32_t i = 0; i < 3000; ++i) strings.push_back("s" + std::to_string(i % 8));
  Bytes lanes;
  ASSERT_TRUE(write_morsel(builders::morsel({{"s", builders::strings(VARCHAR, strings)}}),
                           source_options, &lanes)
                  .ok());

  for (const Bytes* source : {&v3, &lanes}) {
    SCOPED_TRACE(source == &v3 ? "sample columns" : "strings");
    const Bytes v2 = down_convert::convert(*source);
    WriteOptions posture;
    posture.codec = CODEC_ZSTD;
    posture.zstd_level = 1;
    posture.read_acceleration = source == &lanes;
    Bytes expected;
    ASSERT_TRUE(migrate_file(v2.data(), v2.size(), posture, &expected).ok());

    Bytes out;
    const int64_t runs = expect_out_of_memory_or_done(
        [&] { out = Bytes(); }, [&] { return migrate_file(v2.data(), v2.size(), posture, &out); },
        [&](const Status& st) {
          ASSERT_TRUE(st.ok()) << st.message;
          EXPECT_TRUE(out == expected);
        });
    EXPECT_GT(runs, 100);
  }
}

TEST(EveryAllocationFails, Patch) {
  Bytes file;
  WriteOptions o;
  o.read_acceleration = true;
  ASSERT_TRUE(read_test::write_sample_file(o, 2, &file).ok());
  Bytes donor;
  ASSERT_TRUE(
      write_morsel(builders::morsel({{"added", builders::dense<int64_t>(INT64, {42})}}), {}, &donor)
          .ok());
  const std::vector<std::string> drops = {"i8", "s63"};
  const std::vector<std::pair<std::string, std::string>> renames = {{"i16", "renamed"}};
  const std::vector<Bytes> donors = {donor};
  Bytes expected;
  ASSERT_TRUE(patch_columns(file.data(), file.size(), drops, renames, donors, &expected).ok());

  Bytes out;
  const int64_t runs = expect_out_of_memory_or_done(
      [&] { out = Bytes(); },
      [&] { return patch_columns(file.data(), file.size(), drops, renames, donors, &out); },
      [&](const Status& st) {
        ASSERT_TRUE(st.ok()) << st.message;
        EXPECT_TRUE(out == expected);
      });
  EXPECT_GT(runs, 100);
}

}  // namespace
