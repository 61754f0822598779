// Write throughput: a table of about 8 million rows of mixed types written to
// a buffer with no codec, LZ4 and zstd. Each figure is a ratio to baselines
// measured in the same run over the same input bytes: a memcpy of them, and
// (for the codecs) compressing them with the codec alone. Each written file's
// XXH3 hash is printed too, so that a change meant to keep the output can be
// checked against the figures of an earlier build.
//
//   bench_write [name]   runs only the writer run of that name, e.g. "lz4"
#include <lz4.h>
#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/testing/column_builders.h"
#include "vinlo/src/write/file_writer.h"

namespace {

constexpr uint32_t kRowGroups = 8;
constexpr uint32_t kRowsPerGroup = 1u << 20;  // 8 x 1,048,576 = 8,388,608 rows
constexpr int kRepetitions = 3;
constexpr int kZstdLevel = 3;

struct Table {
  std::vector<CxxMorsel> row_groups;
  // The bytes a column holds: values, validity, string slots and arenas.
  std::vector<std::pair<const void*, size_t>> buffers;
  size_t input_bytes = 0;
};

void note_buffers(Table& t, const CxxColumn& c) {
  const TolvekVector& v = c.view;
  auto add = [&](const void* p, size_t n) {
    if (p != nullptr && n > 0) {
      t.buffers.emplace_back(p, n);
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

Table make_table() {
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
    for (auto& c : cols) note_buffers(t, c.second);
    t.row_groups.push_back(builders::morsel(std::move(cols)));
  }
  return t;
}

double best_seconds(const std::function<void()>& run) {
  double best = 1e30;
  for (int r = 0; r < kRepetitions; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void write_table(const Table& t, const vinlo::WriteOptions& o, std::vector<uint8_t>& out) {
  vinlo::FileWriter w;
  vinlo::Status s = w.begin(o, &out);
  for (const CxxMorsel& m : t.row_groups) {
    if (s.ok()) s = w.add_row_group(m);
  }
  if (s.ok()) s = w.finish();
  if (!s.ok()) {
    std::fprintf(stderr, "write failed: %s\n", s.message.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* only = argc > 1 ? argv[1] : nullptr;
  const Table t = make_table();
  const double mb = static_cast<double>(t.input_bytes) / 1e6;
  std::printf("bench_write: %u rows in %u row groups, 7 columns, %.1f MB of input buffers\n",
              kRowGroups * kRowsPerGroup, kRowGroups, mb);

  std::vector<uint8_t> copy(t.input_bytes);
  const double memcpy_s = best_seconds([&] {
    size_t at = 0;
    for (auto [p, n] : t.buffers) {
      std::memcpy(copy.data() + at, p, n);
      at += n;
    }
  });
  std::printf("  memcpy baseline            %8.1f MB/s\n", mb / memcpy_s);

  std::vector<uint8_t> scratch;
  const double lz4_s = best_seconds([&] {
    for (auto [p, n] : t.buffers) {
      scratch.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))));
      LZ4_compress_default(static_cast<const char*>(p), reinterpret_cast<char*>(scratch.data()),
                           static_cast<int>(n), static_cast<int>(scratch.size()));
    }
  });
  const double zstd_s = best_seconds([&] {
    for (auto [p, n] : t.buffers) {
      scratch.resize(ZSTD_compressBound(n));
      ZSTD_compress(scratch.data(), scratch.size(), p, n, kZstdLevel);
    }
  });
  std::printf("  lz4 alone                  %8.1f MB/s\n", mb / lz4_s);
  std::printf("  zstd (level %d) alone       %8.1f MB/s\n", kZstdLevel, mb / zstd_s);

  struct Run {
    const char* name;
    uint8_t codec;
    int level;
    bool acceleration;
    double codec_alone_s;
  };
  const Run runs[] = {
      {"no codec", vinlo::CODEC_NONE, 0, false, 0},
      {"lz4", vinlo::CODEC_LZ4, 0, false, lz4_s},
      {"zstd", vinlo::CODEC_ZSTD, kZstdLevel, false, zstd_s},
      {"no codec, read acceleration", vinlo::CODEC_NONE, 0, true, 0},
  };
  for (const Run& r : runs) {
    if (only != nullptr && std::strcmp(r.name, only) != 0) continue;
    vinlo::WriteOptions o;
    o.codec = r.codec;
    o.zstd_level = r.level;
    o.read_acceleration = r.acceleration;
    std::vector<uint8_t> out;
    const double s = best_seconds([&] { write_table(t, o, out); });
    const size_t bytes = out.size();
    std::printf("  writer, %-28s %8.1f MB/s  file %7.1f MB (%.2fx of input)  %.3f of memcpy", r.name, mb / s,
                static_cast<double>(bytes) / 1e6, static_cast<double>(bytes) / static_cast<double>(t.input_bytes),
                memcpy_s / s);
    if (r.codec_alone_s > 0) std::printf("  %.3f of the codec alone", r.codec_alone_s / s);
    std::printf("  xxh3 %016llx\n", static_cast<unsigned long long>(XXH3_64bits(out.data(), out.size())));
  }
  return 0;
}
