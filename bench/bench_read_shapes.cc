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
// strings of which they read an eighth, or under LZ4 a third, which the read
// decodes whole for its speed. A read that gives its scratch back to the
// system maps and faults it in again on every read: the minor page faults
// per read say so, beside the time.
//
// Last, what those part reads and four of a 2^20-string column under zstd
// hold: each in a process of its own, started afresh from this program, that
// maps the file and reads it once and then again and again, dropping the
// batch each time. A block the allocator keeps that no later allocation of
// the read can use shows here as resident memory the read did not need.
//
// `bench_read_shapes shapes`, `repeated` or `held` runs one of the three.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_table.h"
#include "bench/process_memory.h"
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

// 2^23 int64 values, 64 MiB, whose rows read the first two.
Table large_dictionary() {
  std::mt19937_64 rng(7);
  std::vector<int64_t> dict(1u << 23);
  for (int64_t& v : dict) v = static_cast<int64_t>(rng() % 1000000);
  return one_column(builders::dictionary<int64_t>(INT64, dict, {0, 1, 0}));
}

// 2^20 strings of 13 to 29 random letters whose rows read the first `read`:
// their slots point into an arena, and their lanes of lengths and offsets are
// bit-packed.
Table long_strings_2p20(uint32_t read) {
  std::mt19937_64 rng(13);
  std::vector<std::string> dict(1u << 20);
  for (std::string& v : dict) {
    v.resize(13 + rng() % 17);
    for (char& ch : v) ch = static_cast<char>('a' + rng() % 26);
  }
  return one_column(builders::strings_dictionary(VARCHAR, dict, {0, read - 1, 0}));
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

// The child's side of report_held: the file at `path` mapped, read once and
// then kReads times more, the batch dropped after each read. Sizes are of
// resident memory above what the process held before its first read.
int held_by_reads(const char* what, const char* posture, const char* path) {
  // Mapped, not read into memory: the allocators see nothing before the read.
  const int fd = open(path, O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  const auto size = static_cast<size_t>(st.st_size);
  void* file = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (file == MAP_FAILED) return 1;
  close(fd);
  vinlo::FileReader reader;
  check(vinlo::open_reader(file, size, &reader), "open_reader");
  auto read = [&] {
    CxxMorsel m;
    check(vinlo::read_morsel(reader, 0, vinlo::ReadOptions{}, &m), "read_morsel");
  };
  reset_peak();
  const long start = status_kib("VmRSS");
  read();
  const long fresh = status_kib("VmHWM") - start;
  constexpr int kReads = 5;
  long repeated = 0;
  long faults[kReads] = {};
  double best = 1e30;
  for (int r = 0; r < kReads; ++r) {
    reset_peak();
    const long before = minor_faults();
    best = std::min(best, seconds_of(read));
    faults[r] = minor_faults() - before;
    repeated = std::max(repeated, status_kib("VmHWM") - start);
  }
  const long resident = status_kib("VmRSS") - start;
  // The second read's faults apart: the allocators settle on it. A steady
  // read's are the median of the reads after it.
  std::sort(faults + 1, faults + kReads);
  std::printf("  %-22s %-7s %6.1f MB fresh  %6.1f MB repeated  %6ld then %6ld faults  %6.1f ms  %6.1f MB after drop\n",
              what, posture, fresh / 1024.0, repeated / 1024.0, faults[0], faults[kReads / 2], 1e3 * best,
              resident / 1024.0);
  return 0;
}

// What a read of `t` written as `p` holds, measured in a fresh process that
// this program starts for it, so that nothing read or written before, here,
// is in its allocators.
void report_held(const char* self, const char* what, const Table& t, const Posture& p) {
  const std::vector<uint8_t> file = write_table(t, p.options());
  char path[] = "/tmp/bench_read_shapes_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    std::fprintf(stderr, "bench_read_shapes: cannot write %s\n", path);
    std::exit(1);
  }
  close(fd);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    execl(self, self, "--held", what, p.name, path, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  const bool ran = child > 0 && waitpid(child, &status, 0) == child;
  unlink(path);
  if (!ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_read_shapes: the read of %s in a process of its own failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--held") == 0) return held_by_reads(argv[2], argv[3], argv[4]);
  // One part alone, when named: "shapes", "repeated" or "held".
  const std::string only = argc == 2 ? argv[1] : "";
  auto runs = [&](const char* part) { return only.empty() || only == part; };

  const Posture& zstd = kPostures[2];
  if (runs("shapes")) {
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
    const std::vector<uint8_t> file = write_table(all, zstd.options());
    report("all together", zstd, all, file, read_seconds(file));
  }

  const Table dictionary = large_dictionary();
  const Table strings = many_strings(1u << 22, 1u << 19);
  // Read whole by the rule of a third under LZ4: memory traded for time.
  const Table strings_third = many_strings(1u << 22, (1u << 22) / 3);
  if (runs("repeated")) {
    std::printf("bench_read_shapes: reads repeated in one process, each keeping a little of a large section\n");
    for (const Posture* p : {&kPostures[1], &kPostures[2]}) {
      report_repeated("dict_i64_2_of_2p23", dictionary, *p);
      report_repeated("str_eighth_of_2p22", strings, *p);
    }
    report_repeated("str_third_of_2p22", strings_third, kPostures[1]);
  }
  if (!runs("held")) return 0;

  std::printf("bench_read_shapes: what part reads hold, each in a fresh process: growth of peak resident\n"
              "  memory over the first read and over the 5 after it (the batch dropped each time), minor\n"
              "  faults of the second read and of a steady one (the median of the 4 after it), best time\n"
              "  of those 5, and what stays resident after the last batch is dropped\n");
  const char* self = "/proc/self/exe";
  // zstd at level 9 writes a lane of 4 MiB in one window of 2^22.
  const Posture zstd_w22{"zstd 9", vinlo::CODEC_ZSTD, 9, false};
  for (const Posture* p : {&kPostures[1], &kPostures[2]}) {
    report_held(self, "dict_i64_2_of_2p23", dictionary, *p);
    report_held(self, "str_eighth_of_2p22", strings, *p);
  }
  report_held(self, "str_third_of_2p22", strings_third, kPostures[1]);
  constexpr uint32_t k2p20 = 1u << 20;
  report_held(self, "str_eighth_of_2p20", many_strings(k2p20, k2p20 / 8), zstd_w22);
  report_held(self, "str_under_third_2p20", many_strings(k2p20, k2p20 / 3 - 8), zstd_w22);
  report_held(self, "str_third_of_2p20", many_strings(k2p20, k2p20 / 3), zstd);
  report_held(self, "long_str_under_third", long_strings_2p20(k2p20 / 3 - 8), zstd);
  return 0;
}
