// Reads that check codes against a dictionary, or keep only part of what a
// chunk stores (bench/read_shapes.h): dictionary-coded int64 columns whose
// rows read every value (read whole), half or an eighth of them (read in
// part), strings whose rows read half their dictionary, lists whose elements
// reach past their offsets, each alone and all together, written with no
// codec, LZ4, zstd and with read acceleration. Each figure is a ratio to
// baselines measured in the same run over the bytes the writer was given: a
// memcpy of them and, for a codec, decompressing them with the codec alone.
// A read that decodes a section twice, or checks codes one by one in a chain,
// shows here as a ratio that falls.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_table.h"
#include "bench/read_shapes.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/write/file_writer.h"

using namespace bench;

namespace {

// Every row group read into one batch after another, each dropped before
// the next.
double read_seconds(const std::vector<uint8_t>& file) {
  vinlo::FileReader reader;
  check(vinlo::open_reader(file.data(), file.size(), &reader), "open_reader");
  auto read_all = [&] {
    for (uint32_t g = 0; g < kRowGroups; ++g) {
      CxxMorsel m;
      check(vinlo::read_morsel(reader, g, vinlo::ReadOptions{}, &m), "read_morsel");
    }
  };
  read_all();  // the allocator's kept blocks and the file's pages warm
  return best_seconds(read_all);
}

void report(const char* what, const Posture& p, const Table& t, const std::vector<uint8_t>& file,
            double read_s) {
  std::vector<size_t> columns(t.names.size());
  for (size_t i = 0; i < columns.size(); ++i) columns[i] = i;
  const Baseline b = measure_baseline(t, columns);
  std::printf("  %-16s %-10s file %6.1f MB  %8.1f MB/s  %.3f of memcpy", what, p.name, file.size() / 1e6,
              b.bytes / 1e6 / read_s, b.memcpy_s / read_s);
  if (p.codec == vinlo::CODEC_LZ4) std::printf("  %.3f of lz4 alone", b.lz4_s / read_s);
  if (p.codec == vinlo::CODEC_ZSTD) std::printf("  %.3f of zstd alone", b.zstd_s / read_s);
  std::printf("\n");
}

}  // namespace

int main() {
  std::printf("bench_read_shapes: %u row groups of %u rows; every figure against the column's input bytes\n",
              kRowGroups, kRowsPerGroup);
  for (Shape s : kShapes) {
    const Table t = make_shape_table({s});
    for (const Posture& p : kPostures) {
      const std::vector<uint8_t> file = write_table(t, p.options());
      report(shape_name(s), p, t, file, read_seconds(file));
    }
  }
  const Table all = make_shape_table(std::vector<Shape>(std::begin(kShapes), std::end(kShapes)));
  const Posture& zstd = kPostures[2];
  const std::vector<uint8_t> file = write_table(all, zstd.options());
  report("all together", zstd, all, file, read_seconds(file));
  return 0;
}
