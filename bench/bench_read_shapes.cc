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
//
// Then reads repeated in one process that keep a little of a large section:
// an int64 dictionary of 64 MiB of which the rows read two values, and 2^22
// strings of which they read an eighth. A read that gives its scratch back to
// the system maps and faults it in again on every read: the minor page
// faults per read say so, beside the time.
#include <sys/resource.h>

#include <cstdio>
#include <random>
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

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// One row group of one column, `column`, of three rows.
Table one_column(CxxColumn column) {
  Table t;
  t.names.push_back("c");
  note_buffers(t, column, 0);
  std::vector<std::pair<std::string, CxxColumn>> cols;
  cols.emplace_back("c", std::move(column));
  t.row_groups.push_back(builders::morsel(std::move(cols)));
  return t;
}

// 2^23 int64 values, 64 MiB, whose rows read the first two.
Table large_dictionary() {
  std::mt19937_64 rng(7);
  std::vector<int64_t> dict(1u << 23);
  for (int64_t& v : dict) v = static_cast<int64_t>(rng() % 1000000);
  return one_column(builders::dictionary<int64_t>(INT64, dict, {0, 1, 0}));
}

// 2^22 strings of 0 to 31 bytes from a vocabulary of 1,024 words, whose rows
// read the first eighth.
Table many_strings() {
  std::mt19937_64 rng(11);
  std::vector<std::string> words(1024);
  for (std::string& w : words) {
    w.resize(32);
    for (char& ch : w) ch = static_cast<char>('a' + rng() % 26);
  }
  std::vector<std::string> dict(1u << 22);
  for (std::string& v : dict) v = words[rng() % words.size()].substr(0, rng() % 32);
  return one_column(builders::strings_dictionary(VARCHAR, dict, {0, (1u << 19) - 1, 0}));
}

void report_repeated(const char* what, const Table& t, const Posture& p) {
  const std::vector<uint8_t> file = write_table(t, p.options());
  vinlo::FileReader reader;
  check(vinlo::open_reader(file.data(), file.size(), &reader), "open_reader");
  auto read = [&] {
    CxxMorsel m;
    check(vinlo::read_morsel(reader, 0, vinlo::ReadOptions{}, &m), "read_morsel");
  };
  read();
  constexpr int kReads = 8;
  const long before = minor_faults();
  double best = 1e30;
  for (int r = 0; r < kReads; ++r) best = std::min(best, seconds_of(read));
  const double faults = static_cast<double>(minor_faults() - before) / kReads;
  const Baseline b = measure_baseline(t, {0});
  std::printf("  %-20s %-6s %7.1f ms per read  %8.1f minor faults per read  %.3f of a memcpy of the column",
              what, p.name, 1e3 * best, faults, b.memcpy_s / best);
  if (p.codec == vinlo::CODEC_LZ4) std::printf("  %.3f of lz4 alone", b.lz4_s / best);
  if (p.codec == vinlo::CODEC_ZSTD) std::printf("  %.3f of zstd alone", b.zstd_s / best);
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

  std::printf("bench_read_shapes: reads repeated in one process, each keeping a little of a large section\n");
  const Table dictionary = large_dictionary();
  const Table strings = many_strings();
  for (const Posture* p : {&kPostures[1], &kPostures[2]}) {
    report_repeated("dict_i64_2_of_2p23", dictionary, *p);
    report_repeated("str_eighth_of_2p22", strings, *p);
  }
  return 0;
}
