// Files of a few hundred bytes that declare gigabytes, read in a child
// process under a 2 GiB address-space limit: each read ends in a status, the
// child survives it, and the memory it takes stays under a stated bound.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "crafted_files.h"
#include "testing/child_process.h"
#include "testing/fixtures.h"
#include "testing/sanitizer.h"
#include "tolvek/core/column.h"
#include "tolvek/core/sentinels.h"
#include "vinlo/src/read/read_ops.h"

namespace {

using namespace vinlo;
using crafted::Bytes;
using testing_support::kAddressSanitizer;

constexpr uint64_t kLimitBytes = uint64_t{2} << 30;

// A KiB figure of /proc/self/status ("VmRSS", "VmHWM").
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

struct Outcome {
  bool exited = false;  // the child ended normally
  int code = -1;        // the read's status code
  long peak_mib = -1;   // the child's peak resident memory above what it started with
  bool owned = false;   // every column's selection belongs to the batch
  char message[240] = {};
};

// Reads row group 0 of `file` in a child limited to kLimitBytes of address
// space. The child releases the batch before it reports.
Outcome read_in_child(const Bytes& file) {
  const std::function<Outcome()> read = [&file] {
    Outcome o;
    const long start = status_kib("VmRSS");
    rlimit limit{kLimitBytes, kLimitBytes};
    ::setrlimit(RLIMIT_AS, &limit);
    {
      CxxMorsel batch;
      Status s = read_morsel(file.data(), file.size(), 0, ReadOptions{}, &batch);
      o.code = static_cast<int>(s.code);
      std::snprintf(o.message, sizeof o.message, "%s", s.message.c_str());
      o.owned = !batch.columns.empty();
      for (const CxxColumn& c : batch.columns) {
        o.owned = o.owned && c.owner && c.view.selection == reinterpret_cast<const uint32_t*>(
                                                                 c.owner->selection_buf.get());
      }
    }
    o.peak_mib = (status_kib("VmHWM") - start) / 1024;
    o.exited = true;
    return o;
  };
  return testing_support::run_in_children<Outcome>({read})[0].value_or(Outcome{});
}

struct Case {
  const char* name;
  std::function<Bytes()> make;
  std::function<Bytes()> seed;  // the same file, small enough to fuzz
  Code code;
  long peak_mib;    // the child's peak stays below this
  bool owned;       // the selections come with the batch
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // The selection the rows need, a gigabyte, and no more; freed with the batch.
      {"null_2p28", [] { return crafted::null_rows(1u << 28); },
       [] { return crafted::null_rows(1u << 21); }, Code::Ok, 1100, true},
      {"null_2p31", [] { return crafted::null_rows(1u << 31); }, nullptr, Code::OutOfMemory, 64,
       false},
      {"constant_2p28", [] { return crafted::constant_rows(1u << 28); },
       [] { return crafted::constant_rows(1u << 21); }, Code::Ok, 1100, true},
      {"constant_2p31", [] { return crafted::constant_rows(1u << 31); }, nullptr,
       Code::OutOfMemory, 64, false},
      // The 1 GiB block of 2^26 slots plus one lane of 256 MiB at a time.
      {"strings_2p26", [] { return crafted::empty_string_slots(1u << 26); },
       [] { return crafted::empty_string_slots(1u << 21); }, Code::Ok, 1400, true},
      {"strings_2p28", [] { return crafted::empty_string_slots(1u << 28); }, nullptr, Code::OutOfMemory, 64,
       false},
      // The frame's blocks hold four bytes: refused before anything is sized.
      {"zstd_claims_1gib", [] { return crafted::selection_claiming(1u << 28, uint64_t{1} << 30); },
       [] { return crafted::selection_claiming(1u << 21, uint64_t{8} << 20); },
       Code::Malformed, 64, false},
      {"zstd_claims_3gib", [] { return crafted::selection_claiming(1u << 30, uint64_t{3} << 30); },
       nullptr, Code::Malformed, 64, false},
  };
  return all;
}

// The fuzz targets' seeds: the same files over 2^21 rows, just past where
// the shared selections stop, so that one run of a seed takes milliseconds
// rather than the seconds of a gigabyte under the sanitizer.
TEST(CraftedSizeFixtures, TheSameFilesOverFewerRows) {
  for (const Case& c : cases()) {
    if (!c.seed) continue;
    const std::string shape(c.name, std::strrchr(c.name, '_'));  // without the size
    testing_support::keep_fixture("tests/fuzz/seeds/fuzz_read/crafted_" + shape + ".vinlo", c.seed());
  }
}

// Inputs that no seed of fuzz_read may be, which run.sh replays under
// FUZZ_CHECK_SEED to see that the check ends the target on each: the
// constant file over 2^25 rows, read in full but past a seed's share (each
// row priced and touched in the whole read and in the read of its column:
// 2^27 units, half a pass), and over 2^29 rows, whose reads a pass cuts short.
TEST(CraftedSizeFixtures, InputsPastASeedsShare) {
  testing_support::keep_fixture("tests/fuzz/past_share/fuzz_read/constant_2p25.vinlo",
                                crafted::constant_rows(1u << 25));
  testing_support::keep_fixture("tests/fuzz/past_share/fuzz_read/constant_2p29.vinlo",
                                crafted::constant_rows(1u << 29));
}

TEST(CraftedSizes, EndInAStatusUnderAnAddressSpaceLimit) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory needs no address-space limit";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes file = c.make();
    EXPECT_LT(file.size(), 1024u);
    const Outcome o = read_in_child(file);
    EXPECT_TRUE(o.exited) << "the child did not survive the read";
    if (!o.exited) continue;
    EXPECT_EQ(o.code, static_cast<int>(c.code)) << o.message;
    EXPECT_LT(o.peak_mib, c.peak_mib);
    if (c.code == Code::Ok) {
      EXPECT_EQ(o.owned, c.owned);
    } else {
      EXPECT_NE(o.message[0], '\0');
    }
    std::printf("[ crafted  ] %-18s status %d, peak %ld MiB: %s\n", c.name, o.code, o.peak_mib,
                o.message);
  }
}

// Below the bound the shared selections still serve, and nothing is
// allocated for them per batch.
TEST(CraftedSizes, ShortColumnsKeepTheSharedSelections) {
  const uint32_t rows = kTolvekSharedSelectionFileRows;
  for (const Bytes& file : {crafted::null_rows(rows), crafted::constant_rows(rows)}) {
    CxxMorsel batch;
    ASSERT_TRUE(read_morsel(file.data(), file.size(), 0, ReadOptions{}, &batch).ok());
    ASSERT_EQ(batch.columns.size(), 1u);
    const CxxColumn& c = batch.columns[0];
    EXPECT_EQ(c.owner->selection_buf.get(), nullptr);
    EXPECT_EQ(c.view.selection[rows - 1], c.view.type == NULL_TYPE ? rows - 1 : 0u);
  }
}

}  // namespace
