// Reads through the keep while it grows kept blocks for requests a little
// larger, with every move of a range that spans mappings refused, as kernels
// that move one mapping per call refuse it: six threads read row groups of
// several shapes at once, each row checked, in a process of their own.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keep_testing.h"
#include "system_calls.h"
#include "testing/column_builders.h"
#include "testing/sanitizer.h"
#include "tolvek/core/vector_alloc.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/write/file_writer.h"

namespace keep_test {
namespace {

// Row r of column c of row group g, and whether it is null.
int64_t value_of(uint32_t g, uint32_t c, uint32_t r) {
  return static_cast<int64_t>((uint64_t{g} << 48) ^ (uint64_t{c} << 40) ^ (r * 0x9e3779b97f4a7c15u >> 8));
}
bool null_at(uint32_t c, uint32_t r) { return c % 3 == 0 && r % 7 == 3; }

// Row groups of 6 int64 columns, a third of them with nulls, of row counts a
// few per cent apart, so that reads of them in turn make the keep grow the
// blocks of one for the next.
std::vector<uint8_t> write_shapes(const std::vector<uint32_t>& rows) {
  std::vector<uint8_t> file;
  vinlo::FileWriter w;
  vinlo::WriteOptions o;
  o.codec = vinlo::CODEC_NONE;
  if (!w.begin(o, &file).ok()) return {};
  for (uint32_t g = 0; g < rows.size(); ++g) {
    std::vector<std::pair<std::string, CxxColumn>> cols;
    for (uint32_t c = 0; c < 6; ++c) {
      std::vector<int64_t> values(rows[g]);
      std::vector<bool> valid;
      if (c % 3 == 0) valid.assign(rows[g], true);
      for (uint32_t r = 0; r < rows[g]; ++r) {
        values[r] = value_of(g, c, r);
        if (null_at(c, r)) valid[r] = false;
      }
      cols.emplace_back("c" + std::to_string(c), builders::dense<int64_t>(INT64, values, valid));
    }
    if (!w.add_row_group(builders::morsel(std::move(cols))).ok()) return {};
  }
  if (!w.finish().ok()) return {};
  return file;
}

// Rows of the batch that do not read what was written.
long wrong_rows(const CxxMorsel& m, uint32_t g, uint32_t rows) {
  long wrong = 0;
  for (uint32_t c = 0; c < m.columns.size(); ++c) {
    const std::vector<std::optional<int64_t>> got = builders::read_values<int64_t>(m.columns[c].view);
    if (got.size() != rows) return rows;
    for (uint32_t r = 0; r < rows; ++r) {
      const std::optional<int64_t> want =
          null_at(c, r) ? std::nullopt : std::optional<int64_t>(value_of(g, c, r));
      wrong += got[r] != want ? 1 : 0;
    }
  }
  return wrong;
}

// Advice on the middle of each large buffer alone (as the library once gave
// huge-page advice, here one that nothing undoes): it splits the buffer's
// block into several mappings, which a kernel that moves one mapping per call
// refuses to move.
void split_mappings(const CxxMorsel& m) {
  constexpr uintptr_t kPage = 4096;
  for (const CxxColumn& c : m.columns) {
    const auto at = reinterpret_cast<uintptr_t>(c.view.data);
    const uint64_t bytes = uint64_t{c.view.data_length} * 8;
    if (bytes < 16 * kPage) continue;
    const uintptr_t begin = (at + bytes / 4 + kPage - 1) & ~(kPage - 1);
    madvise(reinterpret_cast<void*>(begin), bytes / 2 & ~(kPage - 1), MADV_DONTFORK);
  }
}

TEST(KeepReads, SixThreadsReadEveryRowWhileSpanningMovesAreRefused) {
  const auto results = in_children({[]() -> int {
    // A low bound: a few row groups pass it, and blocks are missed and grown.
    tolvek_testing_set_keep_bound(24 * kMiB);
    const std::vector<uint32_t> rows = {400000, 430000, 460000, 500000, 540000, 580000};
    const std::vector<uint8_t> file = write_shapes(rows);
    if (file.empty()) return 1;
    vinlo::FileReader reader;
    if (!vinlo::open_reader(file.data(), file.size(), &reader).ok()) return 2;
    refuse_spanning_moves(true);
    reset_calls();
    std::atomic<long> wrong{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    // Each thread reads until the keep has grown blocks and had spanning moves
    // refused a few times each, and 20 times at least.
    const int most = testing_support::kAddressSanitizer ? 100 : 400;
    auto enough = [] {
      const long refused = spanning_moves_refused();
      return refused >= 3 && calls(Call::kMremap) - refused >= 3;
    };
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
        std::vector<CxxMorsel> held(2);
        for (int i = 0; i < most && (i < 20 || !enough()); ++i) {
          const auto g = static_cast<uint32_t>(rng() % rows.size());
          CxxMorsel& m = held[static_cast<size_t>(i) % held.size()];
          m = CxxMorsel();
          if (!vinlo::read_morsel(reader, g, vinlo::ReadOptions{}, &m).ok()) {
            failed.fetch_add(1);
            continue;
          }
          wrong.fetch_add(wrong_rows(m, g, rows[g]));
          if (i % 4 == 0) split_mappings(m);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    refuse_spanning_moves(false);
    if (failed.load() != 0) return 3;
    if (wrong.load() != 0) return 4;
    // The paths this test is for were taken: blocks grown, and moves refused.
    if (!enough()) return 5;
    // (The shared selections the reads grew stay held: no rule check here.)
    tolvek_release_unused();
    return tolvek_kept_bytes() != 0 ? 7 : 0;
  }});
  EXPECT_EQ(results[0], std::optional<int>(0));
}

}  // namespace
}  // namespace keep_test
