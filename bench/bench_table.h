// The benchmarks' table: about 8 million rows of mixed types (sorted and
// random int64 with nulls, float64 with nulls, low-cardinality int32, bool,
// short and long strings) in 8 row groups, always the same rows, plus the
// timing and writing helpers the write and read benchmarks share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/testing/column_builders.h"
#include "vinlo/src/write/file_writer.h"

namespace bench {

constexpr uint32_t kRowGroups = 8;
constexpr uint32_t kRowsPerGroup = 1u << 20;  // 8 x 1,048,576 = 8,388,608 rows
constexpr int kRepetitions = 3;
constexpr int kZstdLevel = 3;

// One buffer of one column's input: values, validity, string slots or arena.
struct Buffer {
  const void* data;
  size_t bytes;
  size_t column;  // position in the row group
};

struct Table {
  std::vector<std::string> names;
  std::vector<CxxMorsel> row_groups;
  std::vector<Buffer> buffers;
  size_t input_bytes = 0;
};

inline void note_buffers(Table& t, const CxxColumn& c, size_t column) {
  const TolvekVector& v = c.view;
  auto add = [&](const void* p, size_t n) {
    if (p != nullptr && n > 0) {
      t.buffers.push_back(Buffer{p, n, column});
      t.input_bytes += n;
    }
  };
  if (v.validity != nullptr) add(v.validity, (v.length + 7) / 8);
  if (tolvek_is_string_type(v.type)) {
    const auto* sb = static_cast<const TolvekStringBuffer*>(v.data);
    add(sb->slots, sb->slot_count * sizeof(TolvekStringSlot));
    add(sb->arena, sb->arena_used);
  } else if (v.type == BOOL) {
    add(v.data, (v.data_length + 7) / 8);
  } else {
    add(v.data, v.data_length * tolvek_type_itemsize(v.type, nullptr));
  }
}

inline Table make_table() {
  Table t;
  std::mt19937_64 rng(42);
  int64_t next_sorted = 0;
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  for (uint32_t g = 0; g < kRowGroups; ++g) {
    const uint32_t n = kRowsPerGroup;
    std::vector<int64_t> sorted(n), random(n);
    std::vector<std::optional<double>> floats(n);
    std::vector<int32_t> low(n);
    std::vector<bool> bits(n), random_valid(n);
    std::vector<std::optional<std::string>> short_s(n), long_s(n);
    for (uint32_t i = 0; i < n; ++i) {
      next_sorted += static_cast<int64_t>(rng() % 4);
      sorted[i] = next_sorted;
      random[i] = static_cast<int64_t>(rng());
      random_valid[i] = rng() % 20 != 0;  // 5% nulls
      if (rng() % 100 != 0) floats[i] = static_cast<double>(rng() % 1000000) / 100.0;
      low[i] = static_cast<int32_t>(rng() % 16);
      bits[i] = (rng() & 1) != 0;
      short_s[i] = std::string(kWords[rng() % 8]) + std::to_string(rng() % 100);
      if (rng() % 10 != 0) {
        long_s[i] = "customer-" + std::to_string(rng() % 50000) + "-segment-" + kWords[rng() % 8];
      }
    }
    std::vector<std::pair<std::string, CxxColumn>> cols;
    cols.emplace_back("sorted_i64", builders::dense<int64_t>(INT64, sorted));
    cols.emplace_back("random_i64", builders::dense<int64_t>(INT64, random, random_valid));
    cols.emplace_back("f64", builders::dense_nullable<double>(FLOAT64, floats));
    cols.emplace_back("low_i32", builders::dense<int32_t>(INT32, low));
    cols.emplace_back("flag", builders::bools(bits));
    cols.emplace_back("short_str", builders::strings(VARCHAR, short_s));
    cols.emplace_back("long_str", builders::strings(VARCHAR, long_s));
    if (t.names.empty()) {
      for (const auto& c : cols) t.names.push_back(c.first);
    }
    for (size_t i = 0; i < cols.size(); ++i) note_buffers(t, cols[i].second, i);
    t.row_groups.push_back(builders::morsel(std::move(cols)));
  }
  return t;
}

inline double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

inline double best_seconds(const std::function<void()>& run) {
  double best = 1e30;
  for (int r = 0; r < kRepetitions; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

inline void check(const vinlo::Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.message.c_str());
    std::exit(1);
  }
}

// Writes the table into `out`, which keeps its capacity: a caller that
// reuses one vector writes into memory that is already faulted in.
inline void write_table_into(const Table& t, const vinlo::WriteOptions& o, std::vector<uint8_t>* out) {
  vinlo::FileWriter w;
  check(w.begin(o, out), "begin");
  for (const CxxMorsel& m : t.row_groups) check(w.add_row_group(m), "add_row_group");
  check(w.finish(), "finish");
}

// Writes the table into a vector of its own: fresh memory on every call.
inline std::vector<uint8_t> write_table(const Table& t, const vinlo::WriteOptions& o) {
  std::vector<uint8_t> out;
  write_table_into(t, o, &out);
  return out;
}

// Best time of writing the table into a fresh vector each time (the
// previous file is freed before each write, so that its memory is not
// counted or reused) and into one reused vector; `file` receives the file.
struct WriteTimes {
  double fresh = 0;
  double reused = 0;
};

inline WriteTimes time_writes(const Table& t, const vinlo::WriteOptions& o, std::vector<uint8_t>* file) {
  WriteTimes times;
  times.fresh = 1e30;
  for (int r = 0; r < kRepetitions; ++r) {
    std::vector<uint8_t>().swap(*file);
    times.fresh = std::min(times.fresh, seconds_of([&] { *file = write_table(t, o); }));
  }
  times.reused = best_seconds([&] { write_table_into(t, o, file); });
  return times;
}

}  // namespace bench
