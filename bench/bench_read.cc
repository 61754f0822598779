// Read throughput: the writer benchmark's table (about 8 million rows of
// mixed types in 8 row groups) written with no codec, LZ4, zstd, and with
// read acceleration (which stores the low-cardinality columns as sorted
// dictionaries), then read back through one opened reader: whole row groups,
// a two-column subset and the short strings alone.
// Each figure is a ratio to baselines measured in the same run over the same
// decoded bytes: a memcpy of them, and (for the codecs) decompressing them
// with the codec alone.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_table.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/write/file_writer.h"

using namespace bench;

int main() {
  Table t = make_table();
  std::vector<size_t> all_columns(t.names.size());
  for (size_t i = 0; i < all_columns.size(); ++i) all_columns[i] = i;
  const std::vector<size_t> subset_columns = {1, 6};  // random_i64, long_str
  const std::vector<std::string> subset_names = {t.names[1], t.names[6]};
  const std::vector<size_t> short_columns = {5};  // short_str
  const std::vector<std::string> short_names = {t.names[5]};

  const Baseline whole = measure_baseline(t, all_columns);
  const Baseline subset = measure_baseline(t, subset_columns);
  const Baseline short_strings = measure_baseline(t, short_columns);
  std::printf("bench_read: %u rows in %u row groups, %zu columns, %.1f MB decoded (%.1f MB in the subset %s, %s)\n",
              kRowGroups * kRowsPerGroup, kRowGroups, t.names.size(), whole.bytes / 1e6, subset.bytes / 1e6,
              subset_names[0].c_str(), subset_names[1].c_str());
  std::printf("  memcpy baseline        whole %8.1f MB/s   subset %8.1f MB/s\n", whole.bytes / 1e6 / whole.memcpy_s,
              subset.bytes / 1e6 / subset.memcpy_s);
  std::printf("  lz4 decompress alone   whole %8.1f MB/s   subset %8.1f MB/s\n", whole.bytes / 1e6 / whole.lz4_s,
              subset.bytes / 1e6 / subset.lz4_s);
  std::printf("  zstd decompress alone  whole %8.1f MB/s   subset %8.1f MB/s\n", whole.bytes / 1e6 / whole.zstd_s,
              subset.bytes / 1e6 / subset.zstd_s);

  for (const Posture& r : kPostures) {
    const std::vector<uint8_t> file = write_table(t, r.options());
    vinlo::FileReader reader;
    const double open_s = best_seconds([&] { check(vinlo::open_reader(file.data(), file.size(), &reader), "open"); });

    auto read_all = [&](const vinlo::ReadOptions& options) {
      for (uint32_t g = 0; g < kRowGroups; ++g) {
        CxxMorsel m;
        check(vinlo::read_morsel(reader, g, options, &m), "read_morsel");
      }
    };
    const double whole_s = best_seconds([&] { read_all(vinlo::ReadOptions{}); });
    const double subset_s = best_seconds([&] { read_all(vinlo::ReadOptions{subset_names, {}}); });
    const double short_s = best_seconds([&] { read_all(vinlo::ReadOptions{short_names, {}}); });

    const double whole_codec = r.codec == vinlo::CODEC_LZ4 ? whole.lz4_s : whole.zstd_s;
    const double subset_codec = r.codec == vinlo::CODEC_LZ4 ? subset.lz4_s : subset.zstd_s;
    const double short_codec = r.codec == vinlo::CODEC_LZ4 ? short_strings.lz4_s : short_strings.zstd_s;
    std::printf("  %-10s file %6.1f MB, open %.2f ms\n", r.name, file.size() / 1e6, open_s * 1e3);
    std::printf("    whole row groups %8.1f MB/s  %.3f of memcpy", whole.bytes / 1e6 / whole_s, whole.memcpy_s / whole_s);
    if (r.codec != vinlo::CODEC_NONE) std::printf("  %.3f of the codec alone", whole_codec / whole_s);
    std::printf("\n    column subset    %8.1f MB/s  %.3f of memcpy", subset.bytes / 1e6 / subset_s,
                subset.memcpy_s / subset_s);
    if (r.codec != vinlo::CODEC_NONE) std::printf("  %.3f of the codec alone", subset_codec / subset_s);
    std::printf("\n    short strings    %8.1f MB/s  %.3f of memcpy", short_strings.bytes / 1e6 / short_s,
                short_strings.memcpy_s / short_s);
    if (r.codec != vinlo::CODEC_NONE) std::printf("  %.3f of the codec alone", short_codec / short_s);
    std::printf("\n");
  }
  return 0;
}
