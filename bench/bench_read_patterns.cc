// How reads that follow one another in a process find their memory: the same
// part read again and again, one thread alternating part reads of different
// shapes (with and without a whole read between them), a whole read of a
// table of many columns, batches read by a worker and dropped by the caller,
// four threads reading at once, and writes. Each pattern runs in a process of
// its own, started afresh from this program, so that nothing read or written
// before is in its allocators.
//
// For each it prints the growth of peak resident memory over the first round
// and over the rounds after it; the minor page faults of the steady rounds
// (those from the third on, where the allocators have settled) as their
// median, mean and maximum, and of the second round; the processor time of a
// steady round (median and mean, user and system, every thread); what stays
// resident once every batch is dropped; and of that, the anonymous memory
// above what the vector allocator still has outstanding (its charges less
// its uncharges), before and after tolvek_release_unused() hands back what
// the allocator keeps for reuse ("-" in a build without it). A kept block
// that no later request can use shows as resident memory; one given back
// that a later round asks for again shows as faults. The median hides a
// round in every few that faults; the maximum shows it.
//
// `bench_read_patterns NAME` runs the patterns whose names hold NAME. Builds
// are compared by running this same file built against each of them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_table.h"
#include "bench/process_memory.h"
#include "bench/read_shapes.h"
#include "tolvek/runtime/mem_hooks.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/write/file_writer.h"

using namespace bench;

namespace {

// ---- the tables -----------------------------------------------------------

// 8 row groups of 2^20 rows of seven columns: an int64 and a string
// dictionary, the same whose codes reach half their values, lists of int64
// with and without elements past their offsets, and lists of short strings.
Table many_columns() {
  Table t;
  t.names = {"dict_i64", "dict_str", "dict_i64_half", "dict_str_half", "list_i64", "list_i64_slack",
             "list_str"};
  for (uint32_t g = 0; g < kRowGroups; ++g) {
    std::mt19937_64 rng(500 + g);
    const uint32_t n = kRowsPerGroup;
    auto int_dict = [&](uint32_t values, uint32_t reached) {
      std::vector<int64_t> dict(values);
      for (int64_t& v : dict) v = static_cast<int64_t>(rng() % 1000000);
      std::vector<uint32_t> codes(n);
      for (uint32_t& c : codes) c = static_cast<uint32_t>(rng() % reached);
      return builders::dictionary<int64_t>(INT64, dict, codes);
    };
    auto str_dict = [&](uint32_t values, uint32_t reached) {
      std::vector<std::string> dict(values);
      for (std::string& v : dict) {
        v.resize(5 + rng() % 20);
        for (char& ch : v) ch = static_cast<char>('a' + rng() % 26);
      }
      std::vector<uint32_t> codes(n);
      for (uint32_t& c : codes) c = static_cast<uint32_t>(rng() % reached);
      return builders::strings_dictionary(VARCHAR, dict, codes);
    };
    auto lists = [&](bool slack) {
      const std::vector<int32_t> offsets = list_offsets(rng, n);
      const auto reached = static_cast<uint32_t>(offsets[n]);
      std::vector<int64_t> elements(reached + (slack ? reached / 3 : 0));
      for (int64_t& v : elements) v = static_cast<int64_t>(rng() % 1000000);
      return builders::array(offsets, builders::dense<int64_t>(INT64, elements));
    };
    std::vector<std::pair<std::string, CxxColumn>> cols;
    cols.emplace_back(t.names[0], int_dict(1u << 16, 1u << 16));
    cols.emplace_back(t.names[1], str_dict(1u << 16, 1u << 16));
    cols.emplace_back(t.names[2], int_dict(1u << 20, 1u << 19));
    cols.emplace_back(t.names[3], str_dict(1u << 18, 1u << 17));
    cols.emplace_back(t.names[4], lists(false));
    cols.emplace_back(t.names[5], lists(true));
    {
      const std::vector<int32_t> offsets = list_offsets(rng, n);
      std::vector<std::optional<std::string>> elements(static_cast<size_t>(offsets[n]));
      for (auto& v : elements) {
        v.emplace(rng() % 12, 'a');
        for (char& ch : *v) ch = static_cast<char>('a' + rng() % 26);
      }
      cols.emplace_back(t.names[6], builders::array(offsets, builders::strings(VARCHAR, elements)));
    }
    t.row_groups.push_back(builders::morsel(std::move(cols)));
  }
  return t;
}

// ---- the patterns -----------------------------------------------------------

const char* const kPatterns[] = {"repeat str_eighth_of_2p20_zstd9",
                                 "repeat str_under_third_2p20_zstd9",
                                 "repeat str_eighth_of_2p22_lz4",
                                 "two part reads alternated",
                                 "three part reads in turn",
                                 "alternate",
                                 "whole many_columns_none",
                                 "whole many_columns_zstd",
                                 "worker reads, caller drops",
                                 "four threads",
                                 "four pooled threads",
                                 "writes"};

int name_width() {
  size_t width = 0;
  for (const char* p : kPatterns) width = std::max(width, std::strlen(p));
  return static_cast<int>(width);
}

// ---- the child's side -------------------------------------------------------

// A file mapped, not read into memory: the allocators see nothing of it.
struct MappedFile {
  vinlo::FileReader reader;
  explicit MappedFile(const char* path) {
    const int fd = open(path, O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) std::exit(1);
    const auto size = static_cast<size_t>(st.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (data == MAP_FAILED) std::exit(1);
    close(fd);
    check(vinlo::open_reader(data, size, &reader), "open_reader");
  }
  void read(uint32_t g, CxxMorsel* m) { check(vinlo::read_morsel(reader, g, vinlo::ReadOptions{}, m), "read"); }
  void read_and_drop(uint32_t g) {
    CxxMorsel m;
    read(g, &m);
  }
  void read_all_and_drop() {
    for (uint32_t g = 0; g < reader.metadata.row_groups.size(); ++g) read_and_drop(g);
  }
};

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class T>
double mean(const std::vector<T>& v) {
  double sum = 0;
  for (T x : v) sum += static_cast<double>(x);
  return sum / static_cast<double>(v.size());
}

// What the vector allocator has charged to the host and not uncharged: the
// blocks of 64 KiB or more that it has handed out and not taken back.
long outstanding_kib() {
  return static_cast<long>((tolvek_runtime_charged_bytes() - tolvek_runtime_uncharged_bytes()) / 1024);
}

}  // namespace

// tolvek_release_unused, where the build has it: declared weak, so that this
// file links against the builds it is compared with, where it is null.
extern "C" __attribute__((weak)) void tolvek_release_unused();

namespace {

// Anonymous resident memory grown since `start_anon` beyond what the
// allocator's outstanding bytes grew since `start_outstanding`: what the
// allocators hold that no batch does.
double above_outstanding_mb(long start_anon, long start_outstanding) {
  return static_cast<double>((status_kib("RssAnon") - start_anon) - (outstanding_kib() - start_outstanding)) /
         1024.0;
}

// Runs `round` `rounds` times and prints what the rounds held and cost.
template <class Round>
void measure(const char* name, int rounds, Round&& round) {
  reset_peak();
  const long start = status_kib("VmRSS");
  const long start_anon = status_kib("RssAnon");
  const long start_outstanding = outstanding_kib();
  std::vector<long> faults;
  std::vector<double> cpu;
  long fresh = 0;
  long repeated = 0;
  for (int r = 0; r < rounds; ++r) {
    if (r > 0) reset_peak();
    const long f = minor_faults();
    const double c = cpu_seconds();
    round();
    faults.push_back(minor_faults() - f);
    cpu.push_back(cpu_seconds() - c);
    const long peak = status_kib("VmHWM") - start;
    if (r == 0) fresh = peak;
    else repeated = std::max(repeated, peak);
  }
  const long resident = status_kib("VmRSS") - start;
  const double above = above_outstanding_mb(start_anon, start_outstanding);
  char released[32] = "-";
  if (tolvek_release_unused != nullptr) {
    tolvek_release_unused();
    std::snprintf(released, sizeof released, "%.1f", above_outstanding_mb(start_anon, start_outstanding));
  }
  const std::vector<long> steady_faults(faults.begin() + 2, faults.end());
  const std::vector<double> steady_cpu(cpu.begin() + 2, cpu.end());
  std::printf("  %-*s %3d %7.1f %8.1f %8ld %9.1f %8ld %8ld %8.1f %8.1f %7.1f %8.1f %8s\n", name_width(), name,
              rounds, fresh / 1024.0, repeated / 1024.0, median(steady_faults), mean(steady_faults),
              *std::max_element(steady_faults.begin(), steady_faults.end()), faults[1], 1e3 * median(steady_cpu),
              1e3 * mean(steady_cpu), resident / 1024.0, above, released);
  std::fflush(stdout);
}

// The files the parent wrote, by the name it gave each.
struct Files {
  std::string dir;
  std::string path(const char* name) const { return dir + "/" + name + ".vinlo"; }
};

int run_pattern(const std::string& name, const Files& files) {
  auto open = [&](const char* f) { return MappedFile(files.path(f).c_str()); };
  // The first row group of each file read in turn, every round.
  auto in_turn = [&](std::initializer_list<const char*> names, int rounds) {
    std::vector<MappedFile> f;
    for (const char* n : names) f.push_back(open(n));
    measure(name.c_str(), rounds, [&] {
      for (MappedFile& m : f) m.read_and_drop(0);
    });
  };
  if (name.rfind("repeat ", 0) == 0) {
    MappedFile f = open(name.c_str() + 7);
    measure(name.c_str(), 12, [&] { f.read_and_drop(0); });
  } else if (name == "two part reads alternated") {
    // One thread alternating two part reads of different shapes: the
    // 2^22-string eighth under LZ4 and the 2^20-string eighth under zstd.
    in_turn({"str_eighth_of_2p22_lz4", "str_eighth_of_2p20_zstd9"}, 12);
  } else if (name == "three part reads in turn") {
    in_turn({"str_eighth_of_2p22_lz4", "str_eighth_of_2p20_zstd9", "str_under_third_2p20_zstd9"}, 12);
  } else if (name == "alternate") {
    // One thread reading other shapes in turn: the 2^22-string eighth under
    // LZ4 between a 2^20-string eighth under zstd and a whole read.
    in_turn({"str_eighth_of_2p20_zstd9", "str_eighth_of_2p22_lz4", "many_columns_none"}, 10);
  } else if (name.rfind("whole ", 0) == 0) {
    MappedFile f = open(name.c_str() + 6);
    measure(name.c_str(), 16, [&] { f.read_all_and_drop(); });
  } else if (name == "worker reads, caller drops") {
    MappedFile a = open("str_eighth_of_2p22_lz4");
    MappedFile b = open("many_columns_none");
    constexpr int kRounds = 10;
    std::binary_semaphore go(0), done(0);
    CxxMorsel ma, mb;
    std::thread worker([&] {
      for (int r = 0; r < kRounds; ++r) {
        go.acquire();
        a.read(0, &ma);
        b.read(static_cast<uint32_t>(r) % 8, &mb);
        done.release();
      }
    });
    measure(name.c_str(), kRounds, [&] {
      go.release();
      done.acquire();
      ma = CxxMorsel();
      mb = CxxMorsel();
    });
    worker.join();
  } else if (name == "four threads") {
    const char* names[4] = {"str_eighth_of_2p22_lz4", "str_eighth_of_2p20_zstd9", "str_under_third_2p20_zstd9",
                            "many_columns_zstd"};
    std::vector<MappedFile> f;
    for (const char* n : names) f.push_back(open(n));
    measure(name.c_str(), 8, [&] {
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { f[i].read_and_drop(i == 3 ? 1 : 0); });
      for (std::thread& t : threads) t.join();
    });
  } else if (name == "four pooled threads") {
    // The same reads by four threads that live through every round, as a
    // pool's do.
    const char* names[4] = {"str_eighth_of_2p22_lz4", "str_eighth_of_2p20_zstd9", "str_under_third_2p20_zstd9",
                            "many_columns_zstd"};
    std::vector<MappedFile> f;
    for (const char* n : names) f.push_back(open(n));
    constexpr int kRounds = 8;
    std::counting_semaphore<4> go(0), done(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        for (int r = 0; r < kRounds; ++r) {
          go.acquire();
          f[i].read_and_drop(i == 3 ? 1 : 0);
          done.release();
        }
      });
    }
    measure(name.c_str(), kRounds, [&] {
      go.release(4);
      for (int i = 0; i < 4; ++i) done.acquire();
    });
    for (std::thread& t : threads) t.join();
  } else if (name == "writes") {
    Table t = many_columns();
    t.row_groups.resize(2);  // 16 MiB or so of each column: a write's buffers, not its codec, at stake
    std::vector<uint8_t> out;
    vinlo::WriteOptions o;
    o.codec = vinlo::CODEC_ZSTD;
    o.zstd_level = kZstdLevel;
    measure(name.c_str(), 5, [&] { write_table_into(t, o, &out); });
  } else {
    return 2;
  }
  return 0;
}

void write_file(const Files& files, const char* name, const Table& t, const vinlo::WriteOptions& o) {
  const std::vector<uint8_t> bytes = write_table(t, o);
  std::ofstream(files.path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
}

const char* const kFiles[] = {"str_eighth_of_2p20_zstd9", "str_under_third_2p20_zstd9", "str_eighth_of_2p22_lz4",
                              "many_columns_none", "many_columns_zstd"};

void write_files(const Files& files) {
  vinlo::WriteOptions none, lz4, zstd, zstd9;
  none.codec = vinlo::CODEC_NONE;
  lz4.codec = vinlo::CODEC_LZ4;
  zstd.codec = vinlo::CODEC_ZSTD;
  zstd.zstd_level = kZstdLevel;
  zstd9.codec = vinlo::CODEC_ZSTD;
  zstd9.zstd_level = 9;  // a lane of 4 MiB in one window of 2^22
  constexpr uint32_t k2p20 = 1u << 20;
  write_file(files, kFiles[0], many_strings(k2p20, k2p20 / 8), zstd9);
  write_file(files, kFiles[1], many_strings(k2p20, k2p20 / 3 - 8), zstd9);
  write_file(files, kFiles[2], many_strings(4 * k2p20, k2p20 / 2), lz4);
  const Table many = many_columns();
  write_file(files, kFiles[3], many, none);
  write_file(files, kFiles[4], many, zstd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--run") == 0) return run_pattern(argv[2], Files{argv[3]});
  // The files alone, into a folder, for runs of single patterns by hand.
  if (argc == 3 && std::strcmp(argv[1], "--files") == 0) {
    write_files(Files{argv[2]});
    return 0;
  }
  const std::string only = argc == 2 ? argv[1] : "";

  char dir[] = "/tmp/bench_read_patterns_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const Files files{dir};
  write_files(files);

  std::printf(
      "bench_read_patterns: each pattern in a fresh process. MB fresh and repeated: peak resident growth\n"
      "  over the first round and over the rounds after it. faults: minor page faults of the steady\n"
      "  rounds (the 3rd to the last: median, mean, max) and of the 2nd. CPU ms: processor time of a\n"
      "  steady round (median, mean; user and system, every thread). MB after: resident growth once\n"
      "  every batch is dropped; MB anon above: anonymous resident growth above the growth of the vector\n"
      "  allocator's outstanding bytes (charged less uncharged) then, and again after\n"
      "  tolvek_release_unused (\"released\"; \"-\": a build without it)\n");
  std::printf("  %-*s %3s %7s %8s %8s %9s %8s %8s %8s %8s %7s %8s %8s\n", name_width(), "", "", "MB", "MB",
              "faults", "faults", "faults", "faults", "CPU ms", "CPU ms", "MB", "MB anon", "MB anon");
  std::printf("  %-*s %3s %7s %8s %8s %9s %8s %8s %8s %8s %7s %8s %8s\n", name_width(), "pattern", "rnd", "fresh",
              "repeated", "median", "mean", "max", "2nd", "median", "mean", "after", "above", "released");
  std::fflush(stdout);
  int failed = 0;
  for (const char* p : kPatterns) {
    if (!only.empty() && std::string(p).find(only) == std::string::npos) continue;
    const pid_t child = fork();
    if (child == 0) {
      execl("/proc/self/exe", argv[0], "--run", p, dir, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "bench_read_patterns: the pattern '%s' failed\n", p);
      failed = 1;
    }
  }
  for (const char* f : kFiles) unlink(files.path(f).c_str());
  rmdir(dir);
  return failed;
}
