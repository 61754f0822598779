// Column patching: the writer benchmark's table (about 8 million rows of mixed
// types in 8 row groups) patched by dropping one column, renaming one and
// adding one donor column. The work is copying, so the figure is the patch's
// throughput as a ratio to a memcpy of the file's bytes in the same run (goal:
// at least 0.5).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_table.h"
#include "vinlo/src/format.h"
#include "vinlo/src/patch/patch_columns.h"

namespace {

using namespace bench;

std::vector<uint8_t> donor_file() {
  std::vector<std::pair<std::string, CxxColumn>> cols;
  cols.emplace_back("region", builders::strings(VARCHAR, {std::optional<std::string>("north-west")}));
  Table t;
  t.row_groups.push_back(builders::morsel(std::move(cols)));
  return write_table(t, vinlo::WriteOptions{});
}

}  // namespace

int main() {
  const Table table = make_table();
  const std::vector<uint8_t> donor = donor_file();
  struct Setting {
    const char* name;
    vinlo::WriteOptions options;
  };
  vinlo::WriteOptions plain, zstd;
  zstd.codec = vinlo::CODEC_ZSTD;
  zstd.zstd_level = kZstdLevel;
  zstd.read_acceleration = true;
  const Setting settings[] = {{"plain", plain}, {"zstd, read acceleration", zstd}};

  std::printf("bench_patch: %u rows in %u row groups, %zu columns; drop 'flag', rename "
              "'short_str', add one donor column\n",
              kRowGroups * kRowsPerGroup, kRowGroups, table.names.size());
  for (const Setting& s : settings) {
    const std::vector<uint8_t> file = write_table(table, s.options);
    std::vector<uint8_t> copy(file.size());
    std::vector<uint8_t> out;
    // Alternating rounds, best of each, so that a busy machine slows both alike.
    double memcpy_s = 1e30, patch_s = 1e30;
    for (int round = 0; round < 5; ++round) {
      memcpy_s = std::min(memcpy_s, best_seconds([&] {
        std::memcpy(copy.data(), file.data(), file.size());
      }));
      patch_s = std::min(patch_s, best_seconds([&] {
        check(vinlo::patch_columns(file.data(), file.size(), {"flag"}, {{"short_str", "word"}},
                                   {donor}, &out),
              "patch_columns");
      }));
    }
    std::printf("  %-24s file %7.1f MB  memcpy %8.1f MB/s  patch %8.1f MB/s  %.3f of memcpy "
                "(image %.1f MB)\n",
                s.name, file.size() / 1e6, file.size() / 1e6 / memcpy_s, file.size() / 1e6 / patch_s,
                memcpy_s / patch_s, out.size() / 1e6);
  }
  return 0;
}
