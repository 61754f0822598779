// Write throughput: a table of about 8 million rows of mixed types written to
// a buffer with no codec, LZ4 and zstd. Each figure is a ratio to baselines
// measured in the same run: a memcpy of the input bytes, and (for the codecs)
// the codec alone, both over the input buffers and over exactly the bytes the
// writer hands the codec (every candidate form it offers included). Each
// write is timed into a fresh vector and into one reused vector, whose
// capacity begin() keeps. Each written file's XXH3 hash is printed too, so
// that a change meant to keep the output can be checked against the figures
// of an earlier build. Then list columns (bench/read_shapes.h), flat and
// nested, each alone and all together with no codec, whose offsets are
// checked and stored and whose elements are a column of their own, each
// against a memcpy of its own input buffers.
//
//   bench_write [name]   runs only the writer run of that name, e.g. "lz4",
//                        and no codec baseline, or only the list table of
//                        that name, e.g. "lists_of_lists" or "all lists"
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

#include "bench/bench_table.h"
#include "bench/codec_inputs.h"
#include "bench/read_shapes.h"

namespace {

using namespace bench;

// A memcpy of every input buffer of the table, one after another.
double memcpy_seconds(const Table& t) {
  std::vector<uint8_t> copy(t.input_bytes);
  return best_seconds([&] {
    size_t at = 0;
    for (const Buffer& b : t.buffers) {
      std::memcpy(copy.data() + at, b.data, b.bytes);
      at += b.bytes;
    }
  });
}

// The list tables: each list shape alone, then all of them together.
struct ListTable {
  std::string name;
  std::vector<Shape> shapes;
};

std::vector<ListTable> list_tables() {
  std::vector<ListTable> tables;
  for (Shape s : kListShapes) tables.push_back({shape_name(s), {s}});
  tables.push_back({"all lists", std::vector<Shape>(std::begin(kListShapes), std::end(kListShapes))});
  return tables;
}

void write_lists(const char* only) {
  std::printf("  lists, %u row groups of %u rows, no codec; each against a memcpy of its own input buffers\n",
              kRowGroups, kRowsPerGroup);
  for (const ListTable& lt : list_tables()) {
    if (only != nullptr && lt.name != only) continue;
    const Table t = make_shape_table(lt.shapes);
    const double mb = static_cast<double>(t.input_bytes) / 1e6;
    const double memcpy_s = memcpy_seconds(t);
    std::vector<uint8_t> out;
    const WriteTimes s = time_writes(t, vinlo::WriteOptions{}, &out);
    std::printf("  writer, %-28s %8.1f MB/s  %6.1f MB in, file %7.1f MB  %.3f of memcpy, %.3f reusing the "
                "output vector",
                lt.name.c_str(), mb / s.fresh, mb, static_cast<double>(out.size()) / 1e6, memcpy_s / s.fresh,
                memcpy_s / s.reused);
    std::printf("  xxh3 %016llx\n", static_cast<unsigned long long>(XXH3_64bits(out.data(), out.size())));
  }
}

bool names_a_list_table(const char* only) {
  for (const ListTable& lt : list_tables()) {
    if (lt.name == only) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* only = argc > 1 ? argv[1] : nullptr;
  if (only != nullptr && names_a_list_table(only)) {
    write_lists(only);
    return 0;
  }
  const Table t = make_table();
  const double mb = static_cast<double>(t.input_bytes) / 1e6;
  std::printf("bench_write: %u rows in %u row groups, 7 columns, %.1f MB of input buffers\n",
              kRowGroups * kRowsPerGroup, kRowGroups, mb);

  const double memcpy_s = memcpy_seconds(t);
  std::printf("  memcpy baseline            %8.1f MB/s\n", mb / memcpy_s);

  // One named run (for a profiler) skips the codecs' baselines.
  auto baseline = [&](const std::function<void()>& run) { return only ? 0.0 : best_seconds(run); };
  // Room for the largest buffer's compressed form, made before the timing:
  // growing it inside the loop would time its zero-fill too.
  std::vector<uint8_t> scratch;
  for (const Buffer& b : t.buffers) scratch.resize(std::max(scratch.size(), ZSTD_compressBound(b.bytes)));
  const double lz4_s = baseline([&] {
    for (const Buffer& b : t.buffers) {
      LZ4_compress_default(static_cast<const char*>(b.data), reinterpret_cast<char*>(scratch.data()),
                           static_cast<int>(b.bytes), LZ4_compressBound(static_cast<int>(b.bytes)));
    }
  });
  const double zstd_s = baseline([&] {
    for (const Buffer& b : t.buffers) {
      ZSTD_compress(scratch.data(), ZSTD_compressBound(b.bytes), b.data, b.bytes, kZstdLevel);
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
    const WriteTimes s = time_writes(t, o, &out);
    const size_t bytes = out.size();
    std::printf("  writer, %-28s %8.1f MB/s  file %7.1f MB (%.2fx of input)  %.3f of memcpy, %.3f reusing "
                "the output vector",
                r.name, mb / s.fresh, static_cast<double>(bytes) / 1e6,
                static_cast<double>(bytes) / static_cast<double>(t.input_bytes), memcpy_s / s.fresh,
                memcpy_s / s.reused);
    std::printf("  xxh3 %016llx\n", static_cast<unsigned long long>(XXH3_64bits(out.data(), out.size())));
    if (r.codec == vinlo::CODEC_NONE || only != nullptr) continue;
    // The honest baseline: the codec alone over what this writer gave it.
    const CodecInputs inputs = capture_codec_inputs([&] { write_table_into(t, o, &out); });
    const double alone_s = best_seconds([&] {
      if (r.codec == vinlo::CODEC_LZ4) {
        lz4_alone(inputs, scratch);
      } else {
        zstd_alone(inputs, r.level, scratch);
      }
    });
    std::printf("    %.3f of the codec alone over the input buffers; %.3f (%.3f reusing) of the codec "
                "alone over the %.1f MB the writer compressed\n",
                r.codec_alone_s / s.fresh, alone_s / s.fresh, alone_s / s.reused,
                static_cast<double>(inputs.bytes) / 1e6);
  }
  if (only == nullptr) write_lists(nullptr);
  return 0;
}
