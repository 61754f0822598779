// Sections stored in a file image the way a writer stores them: encoded with
// the writer's encoders, then compressed, each at a 64-byte boundary. Shared
// by the tests that read sections without going through the writer.
#pragma once

#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/resource.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/layout.h"

namespace vinlo::fixture {

template <class T>
std::vector<uint8_t> raw(const std::vector<T>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Appends `stored` as they are, declaring the given encoded and plain sizes.
inline SectionEntry append_stored(std::vector<uint8_t>& file, uint16_t kind,
                                  const std::vector<uint8_t>& stored, uint8_t encoding,
                                  uint8_t codec, uint64_t encoded_bytes, uint64_t plain_bytes) {
  SectionEntry e;
  e.kind = kind;
  e.encoding = encoding;
  e.codec = codec;
  e.offset = align_section(file.size());
  e.stored_bytes = stored.size();
  e.encoded_bytes = encoded_bytes;
  e.plain_bytes = plain_bytes;
  e.checksum = checksum_xxh3_64(stored.data(), stored.size());
  file.resize(e.offset);
  file.insert(file.end(), stored.begin(), stored.end());
  return e;
}

// Appends one section holding `plain` to `file` and returns its entry.
// `width` is the item width of a delta-coded section; encoded sections are
// made with the writer's encoders, so their values must make them pay. A
// codec compresses even where it does not pay.
inline SectionEntry append_section(std::vector<uint8_t>& file, uint16_t kind,
                                   const std::vector<uint8_t>& plain, uint8_t encoding = PLAIN,
                                   uint8_t codec = CODEC_NONE, size_t width = 4) {
  std::vector<uint8_t> payload = plain;
  if (encoding == BITPACK) {
    std::vector<uint32_t> values(plain.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), plain.data(), plain.size());
    EXPECT_TRUE(bitpack_encode_u32(values.data(), static_cast<uint32_t>(values.size()), payload));
  } else if (encoding == DELTA_BITPACK) {
    EXPECT_TRUE(delta_bitpack_encode(plain.data(), static_cast<uint32_t>(plain.size() / width),
                                     width, payload));
  }
  std::vector<uint8_t> stored = payload;
  if (codec == CODEC_ZSTD) {
    stored.resize(ZSTD_compressBound(payload.size()));
    stored.resize(ZSTD_compress(stored.data(), stored.size(), payload.data(), payload.size(), 3));
  } else if (codec == CODEC_LZ4) {
    stored.resize(LZ4_compressBound(static_cast<int>(payload.size())));
    stored.resize(LZ4_compress_default(reinterpret_cast<const char*>(payload.data()),
                                       reinterpret_cast<char*>(stored.data()),
                                       static_cast<int>(payload.size()),
                                       static_cast<int>(stored.size())));
  }
  return append_stored(file, kind, stored, encoding, codec, payload.size(), plain.size());
}

// How zstd_frame compresses: at `level`; at a window of 2^window_log bytes
// when it is not 0; with a content checksum, the frame's last four bytes,
// when asked; `damaged`, with a content checksum that is not the content's,
// which refuses the frame however it is decoded, once every byte is.
struct ZstdHow {
  int level = 1;
  unsigned window_log = 0;
  bool checksum = false;
  bool damaged = false;
};

// One frame of `plain`, as zstd's own compressor makes it. Compressed as a
// stream whose size the compressor is not told, so that it keeps the window
// asked for rather than one fitted to the input.
inline std::vector<uint8_t> zstd_frame(const std::vector<uint8_t>& plain, ZstdHow how = {}) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, how.level)));
  EXPECT_FALSE(
      ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, how.checksum || how.damaged)));
  if (how.window_log != 0) {
    EXPECT_FALSE(ZSTD_isError(
        ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, static_cast<int>(how.window_log))));
  }
  std::vector<uint8_t> out(ZSTD_compressBound(plain.size()));
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  // Ended on the first call, the stream would be compressed as one input of
  // known size.
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_continue)));
  for (size_t left = 1; left != 0;) {
    left = ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_end);
    EXPECT_FALSE(ZSTD_isError(left));
    if (ZSTD_isError(left)) break;
  }
  ZSTD_freeCCtx(ctx);
  out.resize(o.pos);
  if (how.damaged) out.back() ^= 0x5A;
  return out;
}

// A zstd frame whose header declares `declared` bytes of content but whose
// one raw block holds 4: what a crafted file uses to make a reader allocate
// for content that is not there.
inline std::vector<uint8_t> zstd_frame_promising(uint64_t declared) {
  std::vector<uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<uint8_t>(declared >> (8 * i)));
  for (uint8_t b : {0x21, 0x00, 0x00, 1, 2, 3, 4}) frame.push_back(b);
  return frame;
}

// A zstd frame of `blocks` RLE blocks, each `block` copies of `byte`, whose
// header declares a window of 2^window_log bytes and no content size: four
// stored bytes for every 128 KiB it decodes to.
inline std::vector<uint8_t> zstd_runs(uint32_t blocks, uint32_t block, uint8_t byte,
                                      unsigned window_log) {
  std::vector<uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00,
                                static_cast<uint8_t>((window_log - 10) << 3)};
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint32_t header = block << 3 | 1u << 1 | (i + 1 == blocks ? 1u : 0u);
    for (int b = 0; b < 3; ++b) frame.push_back(static_cast<uint8_t>(header >> (8 * b)));
    frame.push_back(byte);
  }
  return frame;
}

// A frame of one of zstd's legacy formats, 0.5, 0.6 or 0.7 (`version` 5 to
// 7, of magic number 0xFD2FB520 + version), laid out as those releases wrote
// one of runs: the magic number, a header that declares no content size
// (0.7's second byte a window of 2^window_log bytes; the others' smallest
// window), `blocks` RLE blocks of 128 KiB copies of `byte`, and the end
// block. The library still finds where each ends, and decodes the 0.7 one.
inline std::vector<uint8_t> zstd_legacy_runs(unsigned version, uint32_t blocks, uint8_t byte,
                                             unsigned window_log = 10) {
  const uint32_t magic = 0xFD2FB520u + version;
  std::vector<uint8_t> frame;
  for (int b = 0; b < 4; ++b) frame.push_back(static_cast<uint8_t>(magic >> (8 * b)));
  frame.push_back(0);
  if (version == 7) frame.push_back(static_cast<uint8_t>((window_log - 10) << 3));
  for (uint32_t i = 0; i < blocks; ++i) {
    // The type in the top two bits (RLE: 2), then the size in 19 bits.
    const uint32_t header = 2u << 22 | 128 * 1024;
    for (int b = 2; b >= 0; --b) frame.push_back(static_cast<uint8_t>(header >> (8 * b)));
    frame.push_back(byte);
  }
  for (uint8_t b : {0xC0, 0x00, 0x00}) frame.push_back(b);
  return frame;
}

// The most memory this process has held so far, in KiB.
inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace vinlo::fixture
