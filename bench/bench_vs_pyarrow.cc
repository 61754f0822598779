// The vinlo half of the comparison with pyarrow that bench/vs_pyarrow.py
// runs: it dumps the benchmark table's columns as raw Arrow-shaped buffers
// (so that pyarrow builds the same table from the same bytes), then times
// vinlo's writes and reads and the baselines (memcpy, the codecs alone) and
// prints each figure as "key seconds" on its own line. The script pins both
// processes to one core and prints the ratios.
//
//   bench_vs_pyarrow DUMP_DIR
#include <lz4.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_table.h"
#include "bench/codec_inputs.h"
#include "tolvek/core/string_layout.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/read/read_ops.h"

namespace {

using namespace bench;

void put(std::ofstream& out, const void* p, size_t n) {
  out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
}

bool valid(const TolvekVector& v, uint32_t row) {
  return v.validity == nullptr || ((v.validity[row / 8] >> (row % 8)) & 1) != 0;
}

// Per column and row group: "<dir>/<column>.<group>.{values,validity,offsets}"
// in Arrow's layout (validity bits least significant first, 1 = valid; bool
// values as bits; strings as int64 offsets and the bytes they index).
void dump(const Table& t, const std::string& dir) {
  ::mkdir(dir.c_str(), 0755);
  std::ofstream schema(dir + "/schema.txt");
  for (size_t c = 0; c < t.names.size(); ++c) {
    const TolvekVector& v = t.row_groups[0].columns[c].view;
    const char* kind = v.type == INT64     ? "int64"
                       : v.type == INT32   ? "int32"
                       : v.type == FLOAT64 ? "float64"
                       : v.type == BOOL    ? "bool"
                                           : "string";
    schema << t.names[c] << " " << kind << "\n";
  }
  schema << "row_groups " << t.row_groups.size() << " " << kRowsPerGroup << "\n";
  for (size_t g = 0; g < t.row_groups.size(); ++g) {
    for (size_t c = 0; c < t.names.size(); ++c) {
      const TolvekVector& v = t.row_groups[g].columns[c].view;
      const std::string stem = dir + "/" + t.names[c] + "." + std::to_string(g);
      std::ofstream values(stem + ".values", std::ios::binary);
      if (v.validity != nullptr) {
        std::ofstream(stem + ".validity", std::ios::binary)
            .write(reinterpret_cast<const char*>(v.validity), (v.length + 7) / 8);
      }
      if (tolvek_is_string_type(v.type)) {
        const auto* h = static_cast<const TolvekStringBuffer*>(v.data);
        std::vector<int64_t> offsets{0};
        for (uint32_t i = 0; i < v.length; ++i) {
          if (valid(v, i)) {
            const std::string s = builders::slot_string(*h, h->slots[v.selection[i]]);
            put(values, s.data(), s.size());
            offsets.push_back(offsets.back() + static_cast<int64_t>(s.size()));
          } else {
            offsets.push_back(offsets.back());
          }
        }
        std::ofstream(stem + ".offsets", std::ios::binary)
            .write(reinterpret_cast<const char*>(offsets.data()),
                   static_cast<std::streamsize>(offsets.size() * 8));
      } else if (v.type == BOOL) {
        put(values, v.data, (v.length + 7) / 8);
      } else {
        put(values, v.data, v.length * tolvek_type_itemsize(v.type, nullptr));
      }
    }
  }
}

void figure(const char* key, double value) { std::printf("%s %.9g\n", key, value); }

// A fresh mapping on huge pages where the system offers them, as the writer
// stages into: what first touching staging memory costs.
struct FreshPages {
  explicit FreshPages(size_t n) : bytes(n + (2u << 20)) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::exit(1);
    base = static_cast<uint8_t*>(p);
    at = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + (2u << 20) - 1) &
                                    ~uintptr_t{(2u << 20) - 1});
    ::madvise(at, n, MADV_HUGEPAGE);
  }
  ~FreshPages() { ::munmap(base, bytes); }
  size_t bytes;
  uint8_t* base;
  uint8_t* at;
};

// Peak resident memory above the current level while `run` runs, in bytes.
long peak_above(const std::function<void()>& run) {
  auto kib = [](const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return 0L;
  };
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
  const long before = kib("VmRSS:");
  run();
  return (kib("VmHWM:") - before) * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("bench_vs_pyarrow: run through bench/vs_pyarrow.py, which pins it to one core\n");
    return 0;
  }
  const Table t = make_table();
  dump(t, argv[1]);
  figure("input_bytes", static_cast<double>(t.input_bytes));

  std::vector<uint8_t> copy(t.input_bytes);
  figure("memcpy", best_seconds([&] {
           size_t at = 0;
           for (const Buffer& b : t.buffers) {
             std::memcpy(copy.data() + at, b.data, b.bytes);
             at += b.bytes;
           }
         }));
  // The codecs alone, each buffer compressed and decompressed on its own.
  // Each buffer's room is made before the timing, which would otherwise
  // include zero-filling it; it is cut to the compressed size afterwards.
  std::vector<std::vector<char>> lz4(t.buffers.size()), zstd(t.buffers.size());
  std::vector<size_t> lz4_bytes(t.buffers.size()), zstd_bytes(t.buffers.size());
  for (size_t i = 0; i < t.buffers.size(); ++i) {
    lz4[i].resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(t.buffers[i].bytes))));
    zstd[i].resize(ZSTD_compressBound(t.buffers[i].bytes));
  }
  figure("lz4_compress", best_seconds([&] {
           for (size_t i = 0; i < t.buffers.size(); ++i) {
             const Buffer& b = t.buffers[i];
             lz4_bytes[i] = static_cast<size_t>(LZ4_compress_default(
                 static_cast<const char*>(b.data), lz4[i].data(), static_cast<int>(b.bytes),
                 static_cast<int>(lz4[i].size())));
           }
         }));
  figure("zstd_compress", best_seconds([&] {
           for (size_t i = 0; i < t.buffers.size(); ++i) {
             const Buffer& b = t.buffers[i];
             zstd_bytes[i] = ZSTD_compress(zstd[i].data(), zstd[i].size(), b.data, b.bytes, kZstdLevel);
           }
         }));
  for (size_t i = 0; i < t.buffers.size(); ++i) {
    lz4[i].resize(lz4_bytes[i]);
    zstd[i].resize(zstd_bytes[i]);
  }
  figure("lz4_decompress", best_seconds([&] {
           for (size_t i = 0; i < t.buffers.size(); ++i) {
             LZ4_decompress_safe(lz4[i].data(), reinterpret_cast<char*>(copy.data()),
                                 static_cast<int>(lz4[i].size()), static_cast<int>(t.buffers[i].bytes));
           }
         }));
  figure("zstd_decompress", best_seconds([&] {
           for (size_t i = 0; i < t.buffers.size(); ++i) {
             ZSTD_decompress(copy.data(), t.buffers[i].bytes, zstd[i].data(), zstd[i].size());
           }
         }));
  // The subset's share of the input, for the subset's memcpy baseline.
  const std::vector<std::string> subset = {t.names[1], t.names[6]};
  size_t subset_bytes = 0;
  for (const Buffer& b : t.buffers) subset_bytes += (b.column == 1 || b.column == 6) ? b.bytes : 0;
  figure("subset_bytes", static_cast<double>(subset_bytes));
  figure("memcpy_subset", best_seconds([&] {
           size_t at = 0;
           for (const Buffer& b : t.buffers) {
             if (b.column != 1 && b.column != 6) continue;
             std::memcpy(copy.data() + at, b.data, b.bytes);
             at += b.bytes;
           }
         }));
  std::vector<uint8_t>().swap(copy);
  // What a write or read that copies into memory it has just allocated pays
  // before any encoding: the kernel's first touch of fresh pages.
  figure("memcpy_fresh_huge", best_seconds([&] {
           FreshPages fresh(t.input_bytes);
           size_t at = 0;
           for (const Buffer& b : t.buffers) {
             std::memcpy(fresh.at + at, b.data, b.bytes);
             at += b.bytes;
           }
         }));
  figure("memcpy_fresh", best_seconds([&] {
           std::unique_ptr<uint8_t[]> fresh(new uint8_t[t.input_bytes]);
           size_t at = 0;
           for (const Buffer& b : t.buffers) {
             std::memcpy(fresh.get() + at, b.data, b.bytes);
             at += b.bytes;
           }
         }));

  struct Run {
    const char* name;
    uint8_t codec;
    int level;
    bool acceleration;
  };
  const Run runs[] = {{"none", vinlo::CODEC_NONE, 0, false},
                      {"lz4", vinlo::CODEC_LZ4, 0, false},
                      {"zstd", vinlo::CODEC_ZSTD, kZstdLevel, false},
                      {"accel", vinlo::CODEC_NONE, 0, true}};
  for (const Run& r : runs) {
    vinlo::WriteOptions o;
    o.codec = r.codec;
    o.zstd_level = r.level;
    o.read_acceleration = r.acceleration;
    std::vector<uint8_t> file;
    const std::string w = std::string("vinlo_write_") + r.name;
    // Into a fresh vector each time (the headline figure) and into one
    // reused vector, whose capacity begin() keeps.
    const WriteTimes times = time_writes(t, o, &file);
    figure(w.c_str(), times.fresh);
    figure((w + "_reused").c_str(), times.reused);
    figure((w + "_file_bytes").c_str(), static_cast<double>(file.size()));
    if (r.codec != vinlo::CODEC_NONE) {
      // The codec alone over exactly the bytes this writer handed it, every
      // candidate form included.
      const CodecInputs inputs = capture_codec_inputs([&] { write_table_into(t, o, &file); });
      std::vector<uint8_t> scratch;
      figure((w + "_codec_alone").c_str(), best_seconds([&] {
               if (r.codec == vinlo::CODEC_LZ4) {
                 lz4_alone(inputs, scratch);
               } else {
                 zstd_alone(inputs, r.level, scratch);
               }
             }));
      figure((w + "_codec_input_bytes").c_str(), static_cast<double>(inputs.bytes));
      // The same, each output written into fresh pages as the writer's
      // staging is: the part of the writer's time first touch accounts for.
      figure((w + "_codec_alone_fresh").c_str(), best_seconds([&] {
               size_t room = 0;
               for (const auto& in : inputs.inputs) room += ZSTD_compressBound(in.size()) + 64;
               FreshPages fresh(room);
               uint8_t* to = fresh.at;
               alignas(16) static char state[1 << 15];
               for (const auto& in : inputs.inputs) {
                 size_t written = 0;
                 if (r.codec == vinlo::CODEC_LZ4) {
                   const int n = static_cast<int>(in.size());
                   written = static_cast<size_t>(LZ4_compress_fast_extState(
                       state, reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(to), n,
                       LZ4_compressBound(n), 1));
                 } else {
                   static ZSTD_CCtx* ctx = ZSTD_createCCtx();
                   written = ZSTD_compressCCtx(ctx, to, ZSTD_compressBound(in.size()), in.data(),
                                               in.size(), r.level);
                 }
                 to += written;
               }
             }));
    }
    // Every byte of the file is checksummed once on either side.
    figure((w + "_xxh3").c_str(), best_seconds([&] {
             volatile uint64_t h = vinlo::checksum_xxh3_64(file.data(), file.size());
             (void)h;
           }));
    std::vector<uint8_t>().swap(file);
    figure((w + "_peak_bytes").c_str(),
           static_cast<double>(peak_above([&] { file = write_table(t, o); })));

    vinlo::FileReader reader;
    check(vinlo::open_reader(file.data(), file.size(), &reader), "open");
    auto read_all = [&](const vinlo::ReadOptions& options) {
      for (uint32_t g = 0; g < kRowGroups; ++g) {
        CxxMorsel m;
        check(vinlo::read_morsel(reader, g, options, &m), "read_morsel");
      }
    };
    figure((std::string("vinlo_read_") + r.name).c_str(),
           best_seconds([&] { read_all(vinlo::ReadOptions{}); }));
    figure((std::string("vinlo_read_subset_") + r.name).c_str(),
           best_seconds([&] { read_all(vinlo::ReadOptions{subset, {}}); }));
  }
  return 0;
}
