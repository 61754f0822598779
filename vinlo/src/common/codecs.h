// The section compressors: zstd (standard frames) and LZ4 (one raw block).
// Encoders report false when compression does not pay; decoders write exactly
// `plain_length` bytes into a destination the caller allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vinlo/src/common/status.h"

struct ZSTD_DCtx_s;  // zstd's decompression context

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

// Decodes every frame of `stored` into `destination`. A failure to allocate
// the codec's own memory is OutOfMemory, as every failed allocation of a
// read is; any other failure is Malformed.
Status zstd_decode(const uint8_t* stored, uint64_t stored_length, uint64_t plain_length,
                   uint8_t* destination);

// The largest window a zstd frame may declare for ZstdStream to decode it:
// zstd's default limit, 128 MiB, which no level of the writer exceeds.
inline constexpr uint64_t kZstdStreamWindowMax = uint64_t{1} << 27;

// The same decode a window at a time, for a reader that must not hold all
// that a section decodes to: a few kilobytes of repeated blocks may decode to
// gigabytes. Its failures are zstd_decode's for the same bytes, but that a
// frame whose window is above kZstdStreamWindowMax is refused (decoding in
// windows holds one), and that a frame whose matches reach further back than
// the window it declares is refused where a whole decode, which holds every
// byte, accepts it. A reader that must accept what zstd_decode accepts
// decodes the section whole when this fails.
//
// The decoder's memory (its context, and a window of the frame's size with
// room for two blocks) comes from the vector allocator, as a read's other
// buffers do: the host's accounting sees it, and a failed allocation is
// OutOfMemory. It is held from open() until release() or the stream is
// dropped.
class ZstdStream {
 public:
  ZstdStream() = default;
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;
  ~ZstdStream() { release(); }

  // Starts again at the first byte of `stored`, which must decode to exactly
  // `plain_length` bytes; borrowed until the stream is opened again, released
  // or dropped.
  Status open(const uint8_t* stored, uint64_t stored_length, uint64_t plain_length);
  // The next bytes, at most `room` (at least 1), into `out`; `*produced` says
  // how many, and is 0 only at the end, once every byte was decoded and the
  // total found to be `plain_length`.
  Status read(uint8_t* out, uint64_t room, uint64_t* produced);
  // Gives the decoder's memory back; open() allocates it again.
  // Its memory kept by the allocator for reuse, or given back to the system
  // at once: `give_back`, or a stream whose decoder failed.
  void release(bool give_back = false);

 private:
  ::ZSTD_DCtx_s* ctx_ = nullptr;
  bool give_back_ = false;
  const uint8_t* stored_ = nullptr;
  uint64_t stored_length_ = 0;
  uint64_t consumed_ = 0;
  uint64_t plain_length_ = 0;
  uint64_t produced_ = 0;
  bool in_frame_ = false;  // a frame is begun and not yet wholly decoded
};

bool lz4_encode(const void* source, std::size_t length, std::vector<uint8_t>& out);
bool lz4_encode(const void* source, std::size_t length, CodecOutput& out);

Status lz4_decode(const uint8_t* stored, uint64_t stored_length, uint64_t plain_length,
                  uint8_t* destination);

// What decoding a zstd payload a window at a time takes, as its frames'
// headers declare it: all 0 for LZ4.
struct ZstdWindows {
  // The largest window a frame declares: above kZstdStreamWindowMax the
  // payload cannot be decoded in windows.
  uint64_t largest = 0;
  // The most memory ZstdStream holds for one of its frames: the decoder's
  // context, its input block and its window, which a frame that declares its
  // content size no larger than the window sizes to that content.
  uint64_t decoder_bytes = 0;
};

// Refuses a payload that could never decode to `plain_length` bytes, so a
// reader can check before it allocates and a few crafted bytes cannot ask for
// gigabytes, and a zstd payload holding a frame other than a standard or a
// skippable one (of a legacy format, which the library's other decoders would
// size and allocate for unseen). `codec` is a SectionCodec other than none.
// `*windows`, when asked for, is found in the same walk of the frames.
Status check_codec_output_bound(uint8_t codec, const uint8_t* stored, uint64_t stored_length,
                                uint64_t plain_length, ZstdWindows* windows = nullptr);

}  // namespace vinlo
