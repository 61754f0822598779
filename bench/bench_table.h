// The benchmarks' table: about 8 million rows of mixed types (sorted and
// random int64 with nulls, float64 with nulls, low-cardinality int32, bool,
// short and long strings) in 8 row groups, always the same rows, plus the
// timing and writing helpers the write and read benchmarks share.
#pragma once

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The input buffers of a view: codes a view owns (a dense view's are shared),
// validity, values or bits, string slots and arena, list offsets and the
// element column's buffers.
inline void note_view(Table& t, const TolvekVector& v, const VectorOwner* owner, size_t column) {
  auto add = [&](const void* p, size_t n) {
    if (p != nullptr && n > 0) {
      t.buffers.push_back(Buffer{p, n, column});
      t.input_bytes += n;
    }
  };
  if (owner != nullptr && owner->selection_buf) add(v.selection, 4 * uint64_t{v.length});
  if (v.validity != nullptr) add(v.validity, (v.length + 7) / 8);
  if (tolvek_is_string_type(v.type)) {
    const auto* sb = static_cast<const TolvekStringBuffer*>(v.data);
    add(sb->slots, sb->slot_count * sizeof(TolvekStringSlot));
    add(sb->arena, sb->arena_used);
  } else if (v.type == BOOL) {
    add(v.data, (v.data_length + 7) / 8);
  } else if (v.type == ARRAY) {
    add(v.data, 4 * (uint64_t{v.length} + 1));
    if (owner != nullptr && owner->child) note_view(t, owner->child->view, owner->child.get(), column);
  } else {
    add(v.data, v.data_length * tolvek_type_itemsize(v.type, nullptr));
  }
}

inline void note_buffers(Table& t, const CxxColumn& c, size_t column) {
  note_view(t, c.view, c.owner.get(), column);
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

// The input bytes of some of a table's columns, copied with memcpy and
// decompressed by each codec alone: the baselines a read of those columns is
// measured against in the same run.
struct Baseline {
  std::vector<const Buffer*> buffers;
  size_t bytes = 0;
  double memcpy_s = 0;
  double lz4_s = 0;
  double zstd_s = 0;
};

inline Baseline measure_baseline(const Table& t, const std::vector<size_t>& columns) {
  Baseline b;
  for (const Buffer& buf : t.buffers) {
    if (std::find(columns.begin(), columns.end(), buf.column) != columns.end()) {
      b.buffers.push_back(&buf);
      b.bytes += buf.bytes;
    }
  }
  std::vector<uint8_t> copy(b.bytes);
  b.memcpy_s = best_seconds([&] {
    size_t at = 0;
    for (const Buffer* buf : b.buffers) {
      std::memcpy(copy.data() + at, buf->data, buf->bytes);
      at += buf->bytes;
    }
  });

  std::vector<std::vector<char>> lz4(b.buffers.size()), zstd(b.buffers.size());
  for (size_t i = 0; i < b.buffers.size(); ++i) {
    const Buffer& buf = *b.buffers[i];
    lz4[i].resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(buf.bytes))));
    lz4[i].resize(static_cast<size_t>(LZ4_compress_default(static_cast<const char*>(buf.data), lz4[i].data(),
                                                          static_cast<int>(buf.bytes),
                                                          static_cast<int>(lz4[i].size()))));
    zstd[i].resize(ZSTD_compressBound(buf.bytes));
    zstd[i].resize(ZSTD_compress(zstd[i].data(), zstd[i].size(), buf.data, buf.bytes, kZstdLevel));
  }
  b.lz4_s = best_seconds([&] {
    for (size_t i = 0; i < b.buffers.size(); ++i) {
      LZ4_decompress_safe(lz4[i].data(), reinterpret_cast<char*>(copy.data()), static_cast<int>(lz4[i].size()),
                          static_cast<int>(b.buffers[i]->bytes));
    }
  });
  b.zstd_s = best_seconds([&] {
    for (size_t i = 0; i < b.buffers.size(); ++i) {
      ZSTD_decompress(copy.data(), b.buffers[i]->bytes, zstd[i].data(), zstd[i].size());
    }
  });
  return b;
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

// The ways the read benchmarks write their tables: no codec, LZ4, zstd, and
// no codec with read acceleration (sorted dictionaries).
struct Posture {
  const char* name;
  uint8_t codec;
  int level;
  bool acceleration;

  vinlo::WriteOptions options() const {
    vinlo::WriteOptions o;
    o.codec = codec;
    o.zstd_level = level;
    o.read_acceleration = acceleration;
    return o;
  }
};

inline constexpr Posture kPostures[] = {{"no codec", vinlo::CODEC_NONE, 0, false},
                                        {"lz4", vinlo::CODEC_LZ4, 0, false},
                                        {"zstd", vinlo::CODEC_ZSTD, kZstdLevel, false},
                                        {"read accel", vinlo::CODEC_NONE, 0, true}};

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
