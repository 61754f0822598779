// The bytes the writer hands its codecs, captured so that a benchmark can
// time the codec alone over exactly those bytes: the writer compresses more
// than the input (every candidate form of a section it offers the codec),
// and less (sections below the size worth compressing, Bloom filters), so
// the input buffers are not the honest baseline for its codec paths.
//
// The capture wraps the codec entry points the writer calls; the benchmark is
// linked with -Wl,--wrap for each (see CMakeLists.txt). Include this header
// in exactly one file of a benchmark.
#pragma once

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct CodecInputs {
  bool capturing = false;
  std::vector<std::vector<uint8_t>> inputs;
  uint64_t bytes = 0;
};

inline CodecInputs& codec_inputs() {
  static CodecInputs captured;
  return captured;
}

inline void note_codec_input(const void* source, std::size_t n) {
  CodecInputs& c = codec_inputs();
  if (!c.capturing) return;
  const auto* p = static_cast<const uint8_t*>(source);
  c.inputs.emplace_back(p, p + n);
  c.bytes += n;
}

// Runs `write` once with the capture on and returns what the codec received.
template <class Write>
CodecInputs capture_codec_inputs(Write write) {
  CodecInputs& c = codec_inputs();
  c = CodecInputs{};
  c.capturing = true;
  write();
  c.capturing = false;
  CodecInputs out = std::move(c);
  c = CodecInputs{};
  return out;
}

// Room for the largest input's compressed form, made once: growing a vector
// per call would zero-fill its new bytes inside the timed loop.
inline uint8_t* room_for(const CodecInputs& c, std::vector<uint8_t>& scratch) {
  std::size_t most = 0;
  for (const std::vector<uint8_t>& in : c.inputs) {
    most = std::max(most, ZSTD_compressBound(in.size()));
    most = std::max(most, static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  }
  if (scratch.size() < most) scratch.resize(most);
  return scratch.data();
}

// The codecs alone over captured inputs, as the writer calls them (LZ4 at
// acceleration 1 into a bound-sized buffer, zstd through one reused context),
// into one warm buffer.
inline void lz4_alone(const CodecInputs& c, std::vector<uint8_t>& scratch) {
  alignas(16) static char state[1 << 15];
  uint8_t* out = room_for(c, scratch);
  for (const std::vector<uint8_t>& in : c.inputs) {
    const int n = static_cast<int>(in.size());
    LZ4_compress_fast_extState(state, reinterpret_cast<const char*>(in.data()),
                               reinterpret_cast<char*>(out), n, LZ4_compressBound(n), 1);
  }
}

inline void zstd_alone(const CodecInputs& c, int level, std::vector<uint8_t>& scratch) {
  static ZSTD_CCtx* ctx = ZSTD_createCCtx();
  uint8_t* out = room_for(c, scratch);
  for (const std::vector<uint8_t>& in : c.inputs) {
    ZSTD_compressCCtx(ctx, out, ZSTD_compressBound(in.size()), in.data(), in.size(), level);
  }
}

}  // namespace bench

extern "C" {
std::size_t __real_ZSTD_compressCCtx(ZSTD_CCtx* ctx, void* dst, std::size_t capacity,
                                     const void* src, std::size_t n, int level);
std::size_t __wrap_ZSTD_compressCCtx(ZSTD_CCtx* ctx, void* dst, std::size_t capacity,
                                     const void* src, std::size_t n, int level) {
  bench::note_codec_input(src, n);
  return __real_ZSTD_compressCCtx(ctx, dst, capacity, src, n, level);
}
std::size_t __real_ZSTD_compress(void* dst, std::size_t capacity, const void* src, std::size_t n,
                                 int level);
std::size_t __wrap_ZSTD_compress(void* dst, std::size_t capacity, const void* src, std::size_t n,
                                 int level) {
  bench::note_codec_input(src, n);
  return __real_ZSTD_compress(dst, capacity, src, n, level);
}
int __real_LZ4_compress_fast_extState(void* state, const char* src, char* dst, int n,
                                      int capacity, int acceleration);
int __wrap_LZ4_compress_fast_extState(void* state, const char* src, char* dst, int n,
                                      int capacity, int acceleration) {
  bench::note_codec_input(src, static_cast<std::size_t>(n));
  return __real_LZ4_compress_fast_extState(state, src, dst, n, capacity, acceleration);
}
}
