// How reads that follow one another in a process find their memory: the same
// part read again and again, one thread alternating part reads of different
// shapes (with and without a whole read between them), a whole read of a table
// of many columns, batches read by a worker and dropped by the caller, four
// threads reading at once, and writes; whole reads of wide tables (many buffers
// of one size), whole reads further apart than the vector allocator keeps an
// idle block, six tables read in a random order that together need more than it
// keeps, every row group held until the last is read; and the read paths of
// bench_read's table ("main") and of the many-columns table ("ext", its
// dictionaries together and each column alone), each row group held or dropped,
// whose processor time is compared between builds. Each pattern runs in a
// process of its own, started afresh from this program, so that nothing read or
// written before is in its allocators. The files the chosen patterns read are
// written first, each once: all of them take about 4 GB, and a run of every
// pattern pinned to one core takes about 5 minutes, of which writing the files
// takes 1 and the read paths 1.5.
//
// For each it prints the growth of peak resident memory over the first round
// and over the rounds after it; the minor page faults of the steady rounds
// (those from the third on, where the allocators have settled) as their median,
// mean and maximum, and of the second round; the processor time of a steady
// round (median, mean and least, user and system, every thread: the least of a
// read path's five steady rounds is its best of five in one process, which
// builds compare); what stays resident once every batch is dropped; and of
// that, the anonymous memory above what the vector allocator still has
// outstanding (its charges less its uncharges), before and after
// tolvek_release_unused() hands back what the allocator keeps for reuse ("-" in
// a build without it). A kept block that no later request can use shows as
// resident memory; one given back that a later round asks for again shows as
// faults. The median hides a round in every few that faults; the maximum shows
// it. Memory is in MiB (KiB / 1024), and a growth is below 0 where pages
// resident before the pattern began were given back during it. The six tables
// in a random order also print the largest peak of any round and the faults of
// every round.
//
// `bench_read_patterns NAME` runs the pattern named NAME, or where none is,
// the patterns whose names hold NAME ("paths ext none dropped dict_i64" is
// one read path; "paths ext none dropped dict" all the dictionary columns).
// Builds are compared by running this same file built against each of them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// many_columns' columns, which the read paths read each alone too.
std::vector<std::string> many_columns_names() {
  return {"dict_i64", "dict_str", "dict_i64_half", "dict_str_half", "list_i64", "list_i64_slack", "list_str"};
}

// 8 row groups of 2^20 rows of seven columns: an int64 and a string
// dictionary, the same whose codes reach half their values, lists of int64
// with and without elements past their offsets, and lists of short strings.
Table many_columns() {
  Table t;
  t.names = many_columns_names();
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

// `groups` row groups of `columns` int64 columns of `rows` rows, values of 20
// bits (something for the codecs to take out): a read whose buffers are many
// and all of one size.
Table wide(uint32_t columns, uint32_t rows, uint32_t groups) {
  Table t;
  for (uint32_t c = 0; c < columns; ++c) t.names.push_back("i64_" + std::to_string(c));
  std::vector<int64_t> values(rows);
  for (uint32_t g = 0; g < groups; ++g) {
    std::mt19937_64 rng(700 + g);
    std::vector<std::pair<std::string, CxxColumn>> cols;
    for (uint32_t c = 0; c < columns; ++c) {
      for (int64_t& v : values) v = static_cast<int64_t>(rng() % 1000000);
      cols.emplace_back(t.names[c], builders::dense<int64_t>(INT64, values));
    }
    t.row_groups.push_back(builders::morsel(std::move(cols)));
  }
  return t;
}

// One row group of `columns` int64 and `columns` int8 columns of `rows` rows;
// every third column of each kind has a null row in 16.
Table int_columns(uint32_t columns, uint32_t rows) {
  Table t;
  std::mt19937_64 rng(900 + rows);
  std::vector<int64_t> wide_values(rows);
  std::vector<int8_t> narrow_values(rows);
  std::vector<bool> valid(rows);
  auto validity = [&](uint32_t c) {
    if (c % 3 != 0) return std::vector<bool>{};
    for (size_t i = 0; i < valid.size(); ++i) valid[i] = rng() % 16 != 0;
    return valid;
  };
  std::vector<std::pair<std::string, CxxColumn>> cols;
  for (uint32_t c = 0; c < columns; ++c) {
    for (int64_t& v : wide_values) v = static_cast<int64_t>(rng() % 1000000);
    cols.emplace_back("i64_" + std::to_string(c), builders::dense<int64_t>(INT64, wide_values, validity(c)));
    for (int8_t& v : narrow_values) v = static_cast<int8_t>(rng() % 100);
    cols.emplace_back("i8_" + std::to_string(c), builders::dense<int8_t>(INT8, narrow_values, validity(c)));
  }
  for (const auto& c : cols) t.names.push_back(c.first);
  t.row_groups.push_back(builders::morsel(std::move(cols)));
  return t;
}

// The six tables read in a random order: 12 int64 and 12 int8 columns of
// 150,000 to 1,150,000 rows, 16 to 124 MB a read and 421 MB the six: more than
// the vector allocator keeps (its floor, 288 MiB, as no read here holds more
// at once), so that its bound is what is at stake.
constexpr uint32_t kIntColumns = 12;
constexpr int kIntTables = 6;
uint32_t int_table_rows(int i) { return 150000 + 200000 * static_cast<uint32_t>(i); }
std::string int_table_file(int i) {
  return "ints_" + std::to_string(kIntColumns) + "x" + std::to_string(int_table_rows(i));
}

// ---- the patterns -----------------------------------------------------------

// A pattern, and the files the parent writes for it. A pattern of `rounds`
// reads every row group of its file each round, of `columns` (every column
// when empty), each row group dropped before the next is read or, `held`, all
// held until the last is read, with `pause_seconds` slept between rounds
// outside what is measured; the others are run_pattern's, by name.
struct Pattern {
  std::string name;
  std::vector<std::string> files;
  int rounds = 0;
  std::vector<std::string> columns = {};
  bool held = false;
  int pause_seconds = 0;
};

const char* const kSixInRandomOrder = "six of 421 MB in random order";

// bench_read's parts of the benchmark table (bench_table.h) besides the
// whole: a subset and the short strings alone; and many_columns' dictionaries
// and each of its columns alone.
const std::vector<std::string> kMainSubset = {"random_i64", "long_str"};
const std::vector<std::string> kMainShort = {"short_str"};
const std::vector<std::string> kExtDictionaries = {"dict_i64", "dict_str", "dict_i64_half", "dict_str_half"};
const std::vector<std::string>& ext_columns() {
  static const std::vector<std::string> names = many_columns_names();
  return names;
}

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> list = [] {
    const std::string s20 = "str_eighth_of_2p20_zstd9";
    const std::string s3 = "str_under_third_2p20_zstd9";
    const std::string s22 = "str_eighth_of_2p22_lz4";
    std::vector<Pattern> l = {
        {"repeat " + s20, {s20}},
        {"repeat " + s3, {s3}},
        {"repeat " + s22, {s22}},
        {"two part reads alternated", {s22, s20}},
        {"three part reads in turn", {s22, s20, s3}},
        {"alternate", {s20, s22, "many_columns_none"}},
        {"whole many_columns_none", {"many_columns_none"}, 16},
        {"whole many_columns_zstd", {"many_columns_zstd"}, 16},
        {"worker reads, caller drops", {s22, "many_columns_none"}},
        {"four threads", {s22, s20, s3, "many_columns_zstd"}},
        {"four pooled threads", {s22, s20, s3, "many_columns_zstd"}},
        {"writes", {}},
        // Buffers of 256 KiB, 1 MiB and 512 KiB, 64 or 48 of them a row group.
        {"wide 64x2p15_none", {"wide_64x2p15_none"}, 12},
        {"wide 48x2p17_lz4", {"wide_48x2p17_lz4"}, 12},
        {"wide 64x2p16_zstd", {"wide_64x2p16_zstd"}, 12},
        // Rounds further apart than the vector allocator keeps an idle block.
        {"spaced 11 s many_columns_zstd", {"many_columns_zstd"}, 5, {}, false, 11},
    };
    Pattern six{kSixInRandomOrder, {}};
    for (int i = 0; i < kIntTables; ++i) six.files.push_back(int_table_file(i));
    l.push_back(six);
    for (const char* posture : {"none", "zstd"}) {
      const std::string file = std::string("main_") + posture;
      l.push_back({"held reads " + file + " whole", {file}, 8, {}, true});
      l.push_back({"held reads " + file + " subset", {file}, 8, kMainSubset, true});
    }
    // The read paths, for their processor time: "paths <table> <posture>
    // <held|dropped> <part>", so that a part of a name picks a family. A
    // column read alone is a part named after the column. Five steady
    // rounds each.
    struct Part {
      std::string name;
      std::vector<std::string> columns;
    };
    struct PathTable {
      const char* name;
      const char* file;
      std::vector<Part> parts;
    };
    PathTable tables[] = {{"main", "main", {{"whole", {}}, {"subset", kMainSubset}, {"short_str", kMainShort}}},
                          {"ext", "many_columns", {{"whole", {}}, {"dictionaries", kExtDictionaries}}}};
    for (const std::string& column : ext_columns()) tables[1].parts.push_back({column, {column}});
    for (const auto& t : tables) {
      for (const char* posture : {"none", "zstd", "accel"}) {
        const std::string file = std::string(t.file) + "_" + posture;
        for (const bool held : {true, false}) {
          for (const Part& part : t.parts) {
            l.push_back({std::string("paths ") + t.name + " " + posture + (held ? " held " : " dropped ") + part.name,
                         {file}, 7, part.columns, held});
          }
        }
      }
    }
    return l;
  }();
  return list;
}

int name_width() {
  size_t width = 0;
  for (const Pattern& p : patterns()) width = std::max(width, p.name.size());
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
  void read(uint32_t g, CxxMorsel* m, const vinlo::ReadOptions& o = {}) {
    check(vinlo::read_morsel(reader, g, o, m), "read");
  }
  void read_and_drop(uint32_t g) {
    CxxMorsel m;
    read(g, &m);
  }
  // Every row group, each dropped before the next is read or, `held`, all
  // held until the last is read.
  void read_every(const vinlo::ReadOptions& o, bool held) {
    const auto groups = static_cast<uint32_t>(reader.metadata.row_groups.size());
    if (held) {
      std::vector<CxxMorsel> m(groups);
      for (uint32_t g = 0; g < groups; ++g) read(g, &m[g], o);
    } else {
      for (uint32_t g = 0; g < groups; ++g) {
        CxxMorsel m;
        read(g, &m, o);
      }
    }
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

// What measure() prints no column of: the largest peak resident growth of any
// round, and the faults of every round.
struct Totals {
  long largest_peak_kib = 0;
  long faults = 0;
};

// Runs `round` `rounds` times, `pause_seconds` apart, and prints what the
// rounds held and cost.
template <class Round>
Totals measure(const char* name, int rounds, Round&& round, int pause_seconds = 0) {
  reset_peak();
  const long start = status_kib("VmRSS");
  const long start_anon = status_kib("RssAnon");
  const long start_outstanding = outstanding_kib();
  std::vector<long> faults;
  std::vector<double> cpu;
  long fresh = 0;
  long repeated = 0;
  for (int r = 0; r < rounds; ++r) {
    if (r > 0) {
      if (pause_seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(pause_seconds));
      reset_peak();
    }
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
  std::printf("  %-*s %3d %7.1f %8.1f %8ld %9.1f %8ld %8ld %8.1f %8.1f %8.1f %7.1f %8.1f %8s\n", name_width(),
              name, rounds, fresh / 1024.0, repeated / 1024.0, median(steady_faults), mean(steady_faults),
              *std::max_element(steady_faults.begin(), steady_faults.end()), faults[1], 1e3 * median(steady_cpu),
              1e3 * mean(steady_cpu), 1e3 * *std::min_element(steady_cpu.begin(), steady_cpu.end()),
              resident / 1024.0, above, released);
  std::fflush(stdout);
  Totals totals;
  totals.largest_peak_kib = std::max(fresh, repeated);
  for (long f : faults) totals.faults += f;
  return totals;
}

// The files the parent wrote, by the name it gave each.
struct Files {
  std::string dir;
  std::string path(const std::string& name) const { return dir + "/" + name + ".vinlo"; }
};

int run_pattern(const std::string& name, const Files& files) {
  const auto found = std::find_if(patterns().begin(), patterns().end(), [&](const Pattern& p) { return p.name == name; });
  if (found == patterns().end()) return 2;
  const Pattern& pattern = *found;
  auto open = [&](const std::string& f) { return MappedFile(files.path(f).c_str()); };
  auto open_all = [&] {
    std::vector<MappedFile> f;
    for (const std::string& n : pattern.files) f.push_back(open(n));
    return f;
  };
  // The first row group of each file read in turn, every round.
  auto in_turn = [&](int rounds) {
    std::vector<MappedFile> f = open_all();
    measure(name.c_str(), rounds, [&] {
      for (MappedFile& m : f) m.read_and_drop(0);
    });
  };
  if (pattern.rounds > 0) {
    MappedFile f = open(pattern.files[0]);
    const vinlo::ReadOptions o{pattern.columns, {}};
    measure(name.c_str(), pattern.rounds, [&] { f.read_every(o, pattern.held); }, pattern.pause_seconds);
  } else if (name.rfind("repeat ", 0) == 0) {
    MappedFile f = open(pattern.files[0]);
    measure(name.c_str(), 12, [&] { f.read_and_drop(0); });
  } else if (name == "two part reads alternated") {
    // One thread alternating two part reads of different shapes: the
    // 2^22-string eighth under LZ4 and the 2^20-string eighth under zstd.
    in_turn(12);
  } else if (name == "three part reads in turn") {
    in_turn(12);
  } else if (name == "alternate") {
    // One thread reading other shapes in turn: the 2^22-string eighth under
    // LZ4 between a 2^20-string eighth under zstd and a whole read.
    in_turn(10);
  } else if (name == kSixInRandomOrder) {
    // A random order of the six each round, each read dropped before the
    // next: which blocks are kept, and which go back, past the bound.
    std::vector<MappedFile> f = open_all();
    std::mt19937_64 rng(77);
    constexpr int kRounds = 60;
    const Totals totals = measure(name.c_str(), kRounds, [&] {
      std::vector<size_t> order(f.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      for (size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[rng() % (i + 1)]);
      for (size_t i : order) f[i].read_and_drop(0);
    });
    std::printf("  %-*s largest peak of a round %.1f MiB, faults of all %d rounds %ld\n", name_width(), "",
                totals.largest_peak_kib / 1024.0, kRounds, totals.faults);
    std::fflush(stdout);
  } else if (name == "worker reads, caller drops") {
    MappedFile a = open(pattern.files[0]);
    MappedFile b = open(pattern.files[1]);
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
    std::vector<MappedFile> f = open_all();
    measure(name.c_str(), 8, [&] {
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { f[i].read_and_drop(i == 3 ? 1 : 0); });
      for (std::thread& t : threads) t.join();
    });
  } else if (name == "four pooled threads") {
    // The same reads by four threads that live through every round, as a
    // pool's do.
    std::vector<MappedFile> f = open_all();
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

void write_file(const Files& files, const std::string& name, const Table& t, const vinlo::WriteOptions& o) {
  const std::vector<uint8_t> bytes = write_table(t, o);
  std::ofstream(files.path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
}

// Writes the files named in `wanted`, or every file when it is empty, making
// each table once for all the files written from it; returns the names of the
// files written.
std::vector<std::string> write_files(const Files& files, const std::vector<std::string>& wanted) {
  vinlo::WriteOptions none, lz4, zstd, zstd9, accel;
  none.codec = vinlo::CODEC_NONE;
  lz4.codec = vinlo::CODEC_LZ4;
  zstd.codec = vinlo::CODEC_ZSTD;
  zstd.zstd_level = kZstdLevel;
  zstd9.codec = vinlo::CODEC_ZSTD;
  zstd9.zstd_level = 9;  // a lane of 4 MiB in one window of 2^22
  for (const Posture& p : kPostures) {
    if (p.acceleration) accel = p.options();
  }
  std::vector<std::string> written;
  auto want = [&](const std::string& n) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), n) != wanted.end();
  };
  auto write_from = [&](const std::vector<std::pair<std::string, vinlo::WriteOptions>>& outputs, auto make) {
    if (std::none_of(outputs.begin(), outputs.end(), [&](const auto& out) { return want(out.first); })) return;
    const Table t = make();
    for (const auto& [name, options] : outputs) {
      if (!want(name)) continue;
      write_file(files, name, t, options);
      written.push_back(name);
    }
  };
  constexpr uint32_t k2p20 = 1u << 20;
  write_from({{"str_eighth_of_2p20_zstd9", zstd9}}, [] { return many_strings(k2p20, k2p20 / 8); });
  write_from({{"str_under_third_2p20_zstd9", zstd9}}, [] { return many_strings(k2p20, k2p20 / 3 - 8); });
  write_from({{"str_eighth_of_2p22_lz4", lz4}}, [] { return many_strings(4 * k2p20, k2p20 / 2); });
  write_from({{"many_columns_none", none}, {"many_columns_zstd", zstd}, {"many_columns_accel", accel}}, many_columns);
  write_from({{"main_none", none}, {"main_zstd", zstd}, {"main_accel", accel}}, make_table);
  write_from({{"wide_64x2p15_none", none}}, [] { return wide(64, 1u << 15, 8); });
  write_from({{"wide_48x2p17_lz4", lz4}}, [] { return wide(48, 1u << 17, 8); });
  write_from({{"wide_64x2p16_zstd", zstd}}, [] { return wide(64, 1u << 16, 8); });
  for (int i = 0; i < kIntTables; ++i) {
    write_from({{int_table_file(i), none}}, [i] { return int_columns(kIntColumns, int_table_rows(i)); });
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--run") == 0) return run_pattern(argv[2], Files{argv[3]});
  // The files alone, into a folder, for runs of single patterns by hand.
  if (argc == 3 && std::strcmp(argv[1], "--files") == 0) {
    write_files(Files{argv[2]}, {});
    return 0;
  }
  const std::string only = argc == 2 ? argv[1] : "";
  // A pattern's whole name picks it alone: "dict_i64" is part of another
  // column's name.
  const bool exact =
      std::any_of(patterns().begin(), patterns().end(), [&](const Pattern& p) { return p.name == only; });
  std::vector<const Pattern*> chosen;
  std::vector<std::string> needed;
  for (const Pattern& p : patterns()) {
    if (exact ? p.name != only : !only.empty() && p.name.find(only) == std::string::npos) continue;
    chosen.push_back(&p);
    needed.insert(needed.end(), p.files.begin(), p.files.end());
  }
  if (chosen.empty()) {
    std::fprintf(stderr, "bench_read_patterns: no pattern's name holds '%s'\n", only.c_str());
    return 2;
  }

  char dir[] = "/tmp/bench_read_patterns_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const Files files{dir};
  const std::vector<std::string> written = write_files(files, needed);

  std::printf(
      "bench_read_patterns: each pattern in a fresh process. MiB fresh and repeated: peak resident growth\n"
      "  over the first round and over the rounds after it. faults: minor page faults of the steady\n"
      "  rounds (the 3rd to the last: median, mean, max) and of the 2nd. CPU ms: processor time of a\n"
      "  steady round (median, mean, least; user and system, every thread). MiB after: resident growth\n"
      "  once every batch is dropped; MiB anon above: anonymous resident growth above the growth of the\n"
      "  vector allocator's outstanding bytes (charged less uncharged) then, and again after\n"
      "  tolvek_release_unused (\"released\"; \"-\": a build without it). A growth below 0: pages resident\n"
      "  before the pattern's first round (memory the allocators held free) were given back during it\n");
  std::printf("  %-*s %3s %7s %8s %8s %9s %8s %8s %8s %8s %8s %7s %8s %8s\n", name_width(), "", "", "MiB", "MiB",
              "faults", "faults", "faults", "faults", "CPU ms", "CPU ms", "CPU ms", "MiB", "MiB anon", "MiB anon");
  std::printf("  %-*s %3s %7s %8s %8s %9s %8s %8s %8s %8s %8s %7s %8s %8s\n", name_width(), "pattern", "rnd",
              "fresh", "repeated", "median", "mean", "max", "2nd", "median", "mean", "least", "after", "above",
              "released");
  std::fflush(stdout);
  int failed = 0;
  for (const Pattern* p : chosen) {
    const pid_t child = fork();
    if (child == 0) {
      execl("/proc/self/exe", argv[0], "--run", p->name.c_str(), dir, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "bench_read_patterns: the pattern '%s' failed\n", p->name.c_str());
      failed = 1;
    }
  }
  for (const std::string& f : written) unlink(files.path(f).c_str());
  rmdir(dir);
  return failed;
}
