// The read side's public calls with every allocation failing from the k-th
// on: opening and reading whole, by column and by range, metadata, version-2
// files, and the refusals, whose messages cost allocations of their own. Each
// run ends as the unfailed one (the same batch, the same metadata, the same
// refusal) or OutOfMemory, and several threads reading at once under one
// budget do the same.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "alloc_failure/fail_every_allocation.h"
#include "ranged/fake_remote.h"
#include "read/read_test_support.h"
#include "v2/down_convert.h"
#include "vinlo/src/format.h"

namespace {

using namespace vinlo;
using alloc_failure::expect_out_of_memory_or_done;
using read_test::Bytes;

// Two row groups of a column of every type, zstd and read acceleration, so
// that the reads decode compressed sections, zone maps, Bloom filters and
// sketches. Scale 1: each run is a whole read, and there are as many runs as
// the read makes allocations.
const Bytes& sample_file() {
  static const Bytes file = [] {
    WriteOptions o;
    o.codec = CODEC_ZSTD;
    o.zstd_level = 3;
    o.read_acceleration = true;
    Bytes out;
    const Status st = read_test::write_sample_file(o, 2, &out);
    EXPECT_TRUE(st.ok()) << st.message;
    return out;
  }();
  return file;
}

const Bytes& sample_v2_file() {
  static const Bytes file = down_convert::convert(sample_file());
  return file;
}

std::string read_all(const Bytes& file, const ReadOptions& options) {
  FileReader reader;
  Status st = open_reader(file.data(), file.size(), &reader);
  EXPECT_TRUE(st.ok()) << st.message;
  std::string out;
  for (uint32_t g = 0; g < reader.metadata.row_groups.size(); ++g) {
    CxxMorsel m;
    st = read_morsel(reader, g, options, &m);
    EXPECT_TRUE(st.ok()) << st.message;
    out += read_test::dump_morsel(m) + "\n";
  }
  return out;
}

// A whole read, from opening on, of the file's every row group.
void expect_whole_reads(const Bytes& file, const ReadOptions& options) {
  const std::string expected = read_all(file, options);
  CxxMorsel first, second;
  const int64_t runs = expect_out_of_memory_or_done(
      [&] {
        first = CxxMorsel();
        second = CxxMorsel();
      },
      [&]() -> Status {
        FileReader reader;
        VINLO_RETURN_IF_ERROR(open_reader(file.data(), file.size(), &reader));
        VINLO_RETURN_IF_ERROR(read_morsel(reader, 0, options, &first));
        return read_morsel(reader, 1, options, &second);
      },
      [&](const Status& st) {
        ASSERT_TRUE(st.ok()) << st.message;
        EXPECT_EQ(read_test::dump_morsel(first) + "\n" + read_test::dump_morsel(second) + "\n",
                  expected);
      });
  EXPECT_GT(runs, 100);
}

TEST(EveryAllocationFails, ReadWhole) {
  for (const Bytes* file : {&sample_file(), &sample_v2_file()}) {
    SCOPED_TRACE(file == &sample_file() ? "version 3" : "version 2");
    expect_whole_reads(*file, ReadOptions{});
  }
}

TEST(EveryAllocationFails, ReadByColumn) {
  ReadOptions options;
  options.columns = {"s", "i64", "arr", "s", "sd", "dec"};
  options.length_only = {1, 0, 0, 0, 0, 0};
  for (const Bytes* file : {&sample_file(), &sample_v2_file()}) {
    SCOPED_TRACE(file == &sample_file() ? "version 3" : "version 2");
    expect_whole_reads(*file, options);
  }
}

TEST(EveryAllocationFails, OneCallReadAndMetadata) {
  for (const Bytes* file : {&sample_file(), &sample_v2_file()}) {
    SCOPED_TRACE(file == &sample_file() ? "version 3" : "version 2");
    CxxMorsel batch;
    ASSERT_TRUE(read_morsel(file->data(), file->size(), 1, ReadOptions{}, &batch).ok());
    const std::string batch_expected = read_test::dump_morsel(batch);
    expect_out_of_memory_or_done(
        [&] { batch = CxxMorsel(); },
        [&] { return read_morsel(file->data(), file->size(), 1, ReadOptions{}, &batch); },
        [&](const Status& st) {
          ASSERT_TRUE(st.ok()) << st.message;
          EXPECT_EQ(read_test::dump_morsel(batch), batch_expected);
        });

    FileMetadata meta;
    ASSERT_TRUE(read_metadata(file->data(), file->size(), &meta).ok());
    const std::string meta_expected = read_test::dump_metadata(meta);
    expect_out_of_memory_or_done(
        [&] { meta = FileMetadata(); },
        [&] { return read_metadata(file->data(), file->size(), &meta); },
        [&](const Status& st) {
          ASSERT_TRUE(st.ok()) << st.message;
          EXPECT_EQ(read_test::dump_metadata(meta), meta_expected);
        });

    RowGroupMetadata group;
    ASSERT_TRUE(read_row_group_metadata(file->data(), file->size(), 1, &group).ok());
    const std::string group_expected = read_test::dump_row_group_metadata(group);
    expect_out_of_memory_or_done(
        [&] { group = RowGroupMetadata(); },
        [&] { return read_row_group_metadata(file->data(), file->size(), 1, &group); },
        [&](const Status& st) {
          ASSERT_TRUE(st.ok()) << st.message;
          EXPECT_EQ(read_test::dump_row_group_metadata(group), group_expected);
        });
  }
}

// The ranged protocol a call at a time, each call's inputs fetched with
// nothing failing. One reader lives through every run of attaching, so that
// what a failed run attached must serve the next.
TEST(EveryAllocationFails, RangedRead) {
  const Bytes& file = sample_file();
  ranged_test::FakeRemote remote(file);
  const std::vector<std::string> columns = {"s", "arr", "i32", "bd"};
  const FetchPolicy policy{0.5, 0};

  const FetchedRange tail = remote.fetch_last(kFileTailBytes);
  uint64_t footer_offset = 0, footer_bytes = 0;
  ASSERT_TRUE(footer_extent(tail.data, tail.length, file.size(), &footer_offset, &footer_bytes).ok());
  const FetchedRange footer = remote.fetch(footer_offset, footer_bytes);
  FileReader reader;
  expect_out_of_memory_or_done(
      [&] { reader = FileReader(); },
      [&] {
        return open_reader_ranged(tail.data, tail.length, footer.data, footer.length,
                                  footer_offset, file.size(), &reader);
      },
      [&](const Status& st) { ASSERT_TRUE(st.ok()) << st.message; });

  std::vector<ByteRange> plan;
  expect_out_of_memory_or_done(
      [&] { plan = std::vector<ByteRange>(); },
      [&] { return plan_directory_fetch(reader, columns, true, policy, &plan); },
      [&](const Status& st) {
        ASSERT_TRUE(st.ok()) << st.message;
        EXPECT_FALSE(plan.empty());
      });
  const std::vector<FetchedRange> directories = remote.fetch(plan);
  expect_out_of_memory_or_done([&] { return attach_directories(&reader, columns, directories); });

  const std::vector<uint32_t> row_groups = {0, 1};
  expect_out_of_memory_or_done(
      [&] { plan = std::vector<ByteRange>(); },
      [&] { return plan_fetch(reader, columns, row_groups, policy, &plan); },
      [&](const Status& st) {
        ASSERT_TRUE(st.ok()) << st.message;
        EXPECT_FALSE(plan.empty());
      });
  const std::vector<FetchedRange> sections = remote.fetch(plan);

  ReadOptions options;
  options.columns = columns;
  const std::string expected = read_all(file, options);
  CxxMorsel first, second;
  expect_out_of_memory_or_done(
      [&] {
        first = CxxMorsel();
        second = CxxMorsel();
      },
      [&]() -> Status {
        VINLO_RETURN_IF_ERROR(read_morsel(reader, 0, options, sections, &first));
        return read_morsel(reader, 1, options, sections, &second);
      },
      [&](const Status& st) {
        ASSERT_TRUE(st.ok()) << st.message;
        EXPECT_EQ(read_test::dump_morsel(first) + "\n" + read_test::dump_morsel(second) + "\n",
                  expected);
      });
}

// Refusals word their messages with allocations too: each ends refused as
// without failures, or OutOfMemory, never with another code or text.
TEST(EveryAllocationFails, Refusals) {
  const Bytes& file = sample_file();
  Bytes flipped = file;
  flipped[flipped.size() - kFileTailBytes - 3] ^= 0x10;  // a footer byte
  const Bytes not_vinlo(200, 0x42);
  ReadOptions missing;
  missing.columns = {"i64", "no such column"};
  const uint8_t filter[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  ColumnMetadata with_bloom;
  with_bloom.bloom.assign(filter, filter + sizeof filter);
  uint16_t version = 0;
  uint64_t offset = 0, bytes = 0;
  uint32_t footer_bytes = 0;
  bool may = false;
  FileReader unopened, opened;
  ASSERT_TRUE(open_reader(file.data(), file.size(), &opened).ok());
  CxxMorsel m;
  FileMetadata meta;
  const std::vector<std::string> no_columns;
  const std::vector<uint32_t> first_group = {0};
  std::vector<ByteRange> plan;
  Bytes out;
  const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"probe_version", [&] { return probe_version(not_vinlo.data(), not_vinlo.size(), &version); }},
      {"footer_extent",
       [&] { return footer_extent(not_vinlo.data(), not_vinlo.size(), 200, &offset, &bytes); }},
      {"open_file",
       [&] { return open_file(flipped.data(), flipped.size(), &version, &offset, &footer_bytes); }},
      {"read_metadata", [&] { return read_metadata(flipped.data(), flipped.size(), &meta); }},
      {"read_morsel of a missing column",
       [&] { return read_morsel(file.data(), file.size(), 0, missing, &m); }},
      {"read_morsel of a row group past the last", [&] { return read_morsel(opened, 7, {}, &m); }},
      {"read_morsel of an unopened reader", [&] { return read_morsel(unopened, 0, {}, &m); }},
      {"plan_fetch of an unopened reader",
       [&] { return plan_fetch(unopened, no_columns, first_group, FetchPolicy{}, &plan); }},
      {"bloom_may_contain of a broken filter",
       [&] { return bloom_may_contain(with_bloom, filter, 1, &may); }},
      {"migrate_file of a version-3 file",
       [&] { return migrate_file(file.data(), file.size(), WriteOptions{}, &out); }},
      {"patch_columns dropping a missing column",
       [&] { return patch_columns(file.data(), file.size(), missing.columns, {}, {}, &out); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    const Status unfailed = call();
    ASSERT_FALSE(unfailed.ok());
    const int64_t runs = expect_out_of_memory_or_done(call);
    EXPECT_GE(runs, 2);
  }
}

// Four threads, each reading a file of its own (two of version 3, two of
// version 2) from opening on, at once under one budget: every read ends Ok
// with the unfailed batch or OutOfMemory, at every k until all of them make
// every allocation. The threads are made before the budget is armed and
// report without allocating. A few kinds of column each: every k is a run of
// all four.
TEST(EveryAllocationFails, ReadsOnSeveralThreadsShareOneBudget) {
  constexpr unsigned kThreads = 4;
  std::vector<Bytes> files;
  for (unsigned t = 0; t < kThreads; ++t) {
    WriteOptions o;
    o.codec = t % 2 == 0 ? CODEC_ZSTD : CODEC_LZ4;
    o.zstd_level = t % 2 == 0 ? 1 : 0;
    Bytes v3;
    const CxxMorsel m = read_test::sample_columns(40 + 10 * t, t, {"i64", "b", "s", "sd", "arr"});
    ASSERT_EQ(m.names.size(), 5u);
    ASSERT_TRUE(write_morsel(m, o, &v3).ok());
    files.push_back(t < 2 ? v3 : down_convert::convert(v3));
  }
  std::vector<std::string> expected;
  for (const Bytes& f : files) expected.push_back(read_all(f, ReadOptions{}));

  std::vector<CxxMorsel> batches(kThreads);
  std::vector<Status> outcomes(kThreads);
  std::vector<uint8_t> threw(kThreads);
  int64_t k = 0;
  for (; k < 100000; ++k) {
    std::atomic<bool> go{false};
    std::atomic<unsigned> done{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
      batches[t] = CxxMorsel();
      threw[t] = 0;
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        try {
          outcomes[t] = read_morsel(files[t].data(), files[t].size(), 0, ReadOptions{}, &batches[t]);
        } catch (...) {
          threw[t] = 1;
        }
        done.fetch_add(1);
      });
    }
    tolvek_testing_fail_every_allocation(k);
    go.store(true);
    while (done.load() < kThreads) std::this_thread::yield();
    const bool spent = tolvek_testing_fail_every_allocation(-1) == 0;
    for (std::thread& th : threads) th.join();
    bool failed = false;
    for (unsigned t = 0; t < kThreads; ++t) {
      ASSERT_EQ(threw[t], 0) << "thread " << t << " at " << k;
      if (outcomes[t].ok()) {
        EXPECT_EQ(read_test::dump_morsel(batches[t]) + "\n", expected[t]) << "thread " << t;
      } else {
        ASSERT_EQ(outcomes[t].code, Code::OutOfMemory)
            << "thread " << t << " at " << k << ": " << outcomes[t].message;
        failed = true;
      }
    }
    if (!spent) {
      EXPECT_FALSE(failed);
      break;
    }
  }
  EXPECT_GT(k, 100);
}

}  // namespace
