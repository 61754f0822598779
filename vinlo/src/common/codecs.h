// The section compressors: zstd (standard frames) and LZ4 (one raw block).
// Encoders report false when compression does not pay; decoders write exactly
// `plain_length` bytes into a destination the caller allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vinlo/src/common/status.h"

namespace vinlo {

// Largest source lz4_encode accepts (the LZ4 input ceiling).
inline constexpr uint64_t kLz4MaxInputBytes = 0x7E000000u;
// Stored and plain lengths of an LZ4 section stay below 2^31.
inline constexpr uint64_t kLz4BlockCeiling = uint64_t{1} << 31;
// Stack state of lz4_encode; checked against the library's need at run time.
inline constexpr std::size_t kLz4StateBytes = 16416;

// An encoder's result without the cost of zero-filling a worst-case buffer:
// the first `size` bytes hold it.
struct CodecOutput {
  std::unique_ptr<uint8_t[]> bytes;
  std::size_t size = 0;
  const uint8_t* data() const { return bytes.get(); }
};

// Compresses `source` at `level` (1 to 22) into one frame.
bool zstd_encode(const void* source, std::size_t length, int level, std::vector<uint8_t>& out);
bool zstd_encode(const void* source, std::size_t length, int level, CodecOutput& out);

// The encoders' room for their output, and the encoders writing into a
// buffer of exactly that many bytes the caller provides (the same output as
// above): the stored size, or 0 when compression does not pay.
std::size_t zstd_encode_bound(std::size_t length);
std::size_t zstd_encode_into(const void* source, std::size_t length, int level, uint8_t* out);
std::size_t lz4_encode_bound(std::size_t length);
std::size_t lz4_encode_into(const void* source, std::size_t length, uint8_t* out);

// Decodes every frame of `stored` into `destination`.
Status zstd_decode(const uint8_t* stored, uint64_t stored_length, uint64_t plain_length,
                   uint8_t* destination);

bool lz4_encode(const void* source, std::size_t length, std::vector<uint8_t>& out);
bool lz4_encode(const void* source, std::size_t length, CodecOutput& out);

Status lz4_decode(const uint8_t* stored, uint64_t stored_length, uint64_t plain_length,
                  uint8_t* destination);

// Refuses a payload that could never decode to `plain_length` bytes, so a
// reader can check before it allocates and a few crafted bytes cannot ask for
// gigabytes. `codec` is a SectionCodec other than none.
Status check_codec_output_bound(uint8_t codec, const uint8_t* stored, uint64_t stored_length,
                                uint64_t plain_length);

}  // namespace vinlo
