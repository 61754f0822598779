// The files of tests/data/untrusted/, which README.md ("Files you do not
// trust") names to show what a file from elsewhere may make a reader spend:
// each is well formed and declares far more than it holds, and a read does
// what it declares. One row that reads the last of 2^28 dictionary values
// takes them all, 2 GiB; an element column of 2^32 - 1 strings whose lengths
// are packed at a width that allows long ones has every length read, which
// takes seconds (FullCount reads it); a section in a zstd window too wide to
// be decoded a window at a time is decoded whole, 1 GiB from 33 KB.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "read/crafted_files.h"
#include "read/section_image.h"
#include "testing/child_process.h"
#include "testing/fixtures.h"
#include "testing/sanitizer.h"
#include "tolvek/runtime/mem_hooks.h"
#include "v2/claim_files.h"
#include "v2/full_count_files.h"
#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/read/read_ops.h"

namespace {

using namespace vinlo;
using crafted::Bytes;
using testing_support::kAddressSanitizer;

constexpr uint32_t kValues = 1u << 28;
constexpr int64_t kValue = 42;
constexpr uint64_t kTwoGib = uint64_t{2} << 30;

// An INT64 column "d" of one row whose code is the last of 2^28 values, all
// kValue: a DELTA_BITPACK section of deltas at width 0, 16 bytes, stands for
// the 2 GiB of them.
Bytes dictionary_of_2p28_values() {
  DeltaHeader h;
  h.count = kValues;
  h.item_width = 8;
  h.bit_width = 0;
  Bytes payload(sizeof h + sizeof kValue);
  std::memcpy(payload.data(), &h, sizeof h);
  std::memcpy(payload.data() + sizeof h, &kValue, sizeof kValue);
  crafted::Section values{kData, payload, DELTA_BITPACK, CODEC_NONE, payload.size(), 8 * uint64_t{kValues}};
  ChunkRecord r;
  r.length = 1;
  r.data_length = kValues;
  r.selection_kind = STORED;
  return crafted::one_chunk_file(footer_fixture::Column("d", INT64), r,
                                 {values, full_count::plain_part(kSelection, claim_files::le32({kValues - 1}))});
}

// An INT64 column "w" of one row reading value 0 of 2^27, all
// 0x1111111111111111: 8,192 zstd blocks of one repeated byte, 1 GiB, in a
// frame that declares a window of 256 MiB, wider than a reader decodes a
// window at a time.
Bytes dictionary_in_a_wide_window() {
  constexpr uint32_t kWideValues = 1u << 27;
  crafted::Section values{kData, fixture::zstd_runs(8192, 128 * 1024, 0x11, 28), PLAIN, CODEC_ZSTD,
                          8 * uint64_t{kWideValues}, 8 * uint64_t{kWideValues}};
  ChunkRecord r;
  r.length = 1;
  r.data_length = kWideValues;
  r.selection_kind = STORED;
  return crafted::one_chunk_file(footer_fixture::Column("w", INT64), r,
                                 {values, full_count::plain_part(kSelection, claim_files::le32({0}))});
}

// An ARRAY "a" of one list, [""], over an element column that declares
// 2^32 - 1 empty strings, their lengths packed at 4 bits in a zstd frame.
Bytes list_of_2p32_strings() {
  return full_count::v3_one_list(full_count::Values::kVarchar, full_count::Stored::kEveryValueRead,
                                 full_count::kMost);
}

TEST(UntrustedFileFixtures, TheFilesTheReadmeNames) {
  testing_support::keep_fixture("tests/data/untrusted/dictionary_of_2p28_values.vinlo",
                                dictionary_of_2p28_values());
  testing_support::keep_fixture("tests/data/untrusted/list_of_2p32_strings.vinlo", list_of_2p32_strings());
  testing_support::keep_fixture("tests/data/untrusted/dictionary_in_a_wide_window.vinlo",
                                dictionary_in_a_wide_window());
}

struct Outcome {
  int code = -1;
  uint64_t held = 0;     // vector memory the batch holds
  uint64_t charged = 0;  // vector memory the read charged, the batch's included
  uint32_t values = 0;   // the values the batch's column holds
  int64_t row = 0;       // the one row's value
  char message[200] = {};
};

// The one row takes every value up to its code, 2 GiB, and nothing much
// besides; a process held to 2 GiB of address space cannot have them, and
// the read ends in OutOfMemory.
TEST(UntrustedFiles, OneRowOfTheLastOf2p28ValuesTakes2Gib) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit, and "
                    "filling 2 GiB under it takes many seconds";
  }
  const Bytes file = dictionary_of_2p28_values();
  auto read = [&file](uint64_t limit) -> std::function<Outcome()> {
    return [&file, limit] {
      if (limit != 0) {
        rlimit l{limit, limit};
        ::setrlimit(RLIMIT_AS, &l);
      }
      Outcome o;
      const uint64_t charged = tolvek_runtime_charged_bytes();
      const uint64_t uncharged = tolvek_runtime_uncharged_bytes();
      CxxMorsel batch;
      const Status s = read_morsel(file.data(), file.size(), 0, ReadOptions{}, &batch);
      o.code = static_cast<int>(s.code);
      std::snprintf(o.message, sizeof o.message, "%s", s.message.c_str());
      o.charged = tolvek_runtime_charged_bytes() - charged;
      o.held = o.charged - (tolvek_runtime_uncharged_bytes() - uncharged);
      if (s.ok() && batch.columns.size() == 1 && batch.columns[0].view.length == 1) {
        const TolvekVector& v = batch.columns[0].view;
        o.values = v.data_length;
        o.row = static_cast<const int64_t*>(v.data)[v.selection[0]];
      }
      return o;
    };
  };
  const std::vector<std::optional<Outcome>> outcomes =
      testing_support::run_in_children<Outcome>({read(0), read(kTwoGib)});

  ASSERT_TRUE(outcomes[0].has_value()) << "the child did not survive the read";
  const Outcome& whole = *outcomes[0];
  ASSERT_EQ(whole.code, static_cast<int>(Code::Ok)) << whole.message;
  EXPECT_EQ(whole.row, kValue);
  EXPECT_EQ(whole.values, kValues);
  EXPECT_GE(whole.held, kTwoGib);
  EXPECT_LT(whole.charged, kTwoGib + (uint64_t{16} << 20));

  ASSERT_TRUE(outcomes[1].has_value()) << "the child did not survive the read under the limit";
  EXPECT_EQ(outcomes[1]->code, static_cast<int>(Code::OutOfMemory)) << outcomes[1]->message;
}

// The one row reads the first value, but the section cannot be decoded a
// window at a time: it is decoded whole into the column, 1 GiB, which the
// batch holds, and nothing much besides.
TEST(UntrustedFiles, OneRowOfASectionInAWideWindowTakesItWhole) {
  if (kAddressSanitizer) GTEST_SKIP() << "filling 1 GiB under the sanitizer takes many seconds";
  const Bytes file = dictionary_in_a_wide_window();
  const uint64_t charged = tolvek_runtime_charged_bytes();
  const uint64_t uncharged = tolvek_runtime_uncharged_bytes();
  CxxMorsel batch;
  const Status s = read_morsel(file.data(), file.size(), 0, ReadOptions{}, &batch);
  ASSERT_TRUE(s.ok()) << s.message;
  const uint64_t read_charged = tolvek_runtime_charged_bytes() - charged;
  EXPECT_GE(read_charged - (tolvek_runtime_uncharged_bytes() - uncharged), uint64_t{1} << 30);
  EXPECT_LT(read_charged, (uint64_t{1} << 30) + (uint64_t{16} << 20));
  const TolvekVector& v = batch.columns.at(0).view;
  ASSERT_EQ(v.length, 1u);
  EXPECT_EQ(static_cast<const int64_t*>(v.data)[v.selection[0]], 0x1111111111111111);
}

}  // namespace
