#include "vinlo/src/common/codecs.h"

#include "vinlo/src/common/layout.h"

#include "tolvek/core/vector_alloc.h"

#include <lz4.h>
// For ZSTD_decompressBound, which the shared library exports.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace vinlo {
namespace {


// The codec contexts each thread keeps from one section to the next, under
// a key of the threads library rather than in a thread_local with a
// destructor: the C library registers such a destructor on the thread's first
// use with an allocation whose failure ends the process. A key's slot needs
// none for the first keys of a process, and a key that cannot be had, or a
// slot that cannot be set, only means that the context is not kept.
//
// The keys are made while the library is loaded, not on first use: a static
// made on first use is guarded, and a child forked while another thread made
// it would wait on the guard for ever. Before it is made a key reads as one
// that could not be had.
struct ThreadKey {
  pthread_key_t key{};
  bool ok = false;
  explicit ThreadKey(void (*destroy)(void*)) : ok(pthread_key_create(&key, destroy) == 0) {}
};

// This thread's context under `k`, made on its first use, or null when none
// can be made; `*owned`, when it could not be kept, and the caller frees it.
template <class Ctx>
Ctx* thread_context(const ThreadKey& k, Ctx* (*make)(), bool* owned) {
  *owned = false;
  if (k.ok) {
    if (void* kept = pthread_getspecific(k.key)) return static_cast<Ctx*>(kept);
  }
  Ctx* ctx = make();
  if (ctx != nullptr && (!k.ok || pthread_setspecific(k.key, ctx) != 0)) *owned = true;
  return ctx;
}

// The most bytes the blocks of one zstd frame can regenerate, whatever its
// header declares: a raw or RLE block its own size, a compressed block at
// most the format's 128 KiB. A header may promise gigabytes that four bytes
// of blocks never produce; this bound is what the bytes themselves allow.
// UINT64_MAX when the frame cannot be walked (the decoder then says why).
// `h` is the frame's header; `*windows` becomes what decoding the frame in
// windows takes, all 0 for a skippable frame.
uint64_t zstd_frame_block_bound(const uint8_t* frame, std::size_t size, const ZSTD_frameHeader& h,
                                ZstdWindows* windows) {
  constexpr uint64_t kBlockMax = 128 * 1024;
  *windows = ZstdWindows{};
  if (h.frameType == ZSTD_skippableFrame) return 0;
  windows->largest = h.windowSize;
  // As the streaming decoder sizes its buffers for the frame; a window it
  // refuses is never allocated, and the reader then decodes whole anyway.
  if (h.windowSize <= kZstdStreamWindowMax) {
    const uint64_t block = std::max<uint64_t>(std::min<uint64_t>(h.windowSize, kBlockMax), 4);
    windows->decoder_bytes = ZSTD_estimateDCtxSize() + block +
                             ZSTD_decodingBufferSize_min(h.windowSize, h.frameContentSize);
  }
  uint64_t at = h.headerSize, most = 0;
  for (;;) {
    if (at + 3 > size) return UINT64_MAX;
    const uint32_t block = uint32_t{frame[at]} | uint32_t{frame[at + 1]} << 8 |
                           uint32_t{frame[at + 2]} << 16;
    at += 3;
    const uint32_t type = (block >> 1) & 3;
    const uint32_t length = block >> 3;
    if (type == 0) {  // raw
      most += length;
      at += length;
    } else if (type == 1) {  // RLE: one byte repeated `length` times
      most += length;
      at += 1;
    } else if (type == 2) {  // compressed
      most += kBlockMax;
      at += length;
    } else {
      return UINT64_MAX;
    }
    if (block & 1) return most;
  }
}

}  // namespace

std::size_t zstd_encode_bound(std::size_t length) { return ZSTD_compressBound(length); }

namespace {

// One compression context per thread, kept between sections: a context of
// its own per call would allocate and first-touch the codec's tables each
// time. The compressed bytes are the same either way.
const ThreadKey g_cctx_key([](void* ctx) { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(ctx)); });

}  // namespace

std::size_t zstd_encode_into(const void* source, std::size_t length, int level, uint8_t* out) {
  if (length == 0) return 0;
  bool owned = false;
  ZSTD_CCtx* ctx = thread_context(g_cctx_key, ZSTD_createCCtx, &owned);
  const std::size_t bound = zstd_encode_bound(length);
  const std::size_t written = ctx != nullptr
                                  ? ZSTD_compressCCtx(ctx, out, bound, source, length, level)
                                  : ZSTD_compress(out, bound, source, length, level);
  if (owned) ZSTD_freeCCtx(ctx);
  if (ZSTD_isError(written) || written >= length) return 0;
  return written;
}

bool zstd_encode(const void* source, std::size_t length, int level, CodecOutput& out) {
  if (length == 0) return false;
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(zstd_encode_bound(length));
  const std::size_t written = zstd_encode_into(source, length, level, buffer.get());
  if (written == 0) return false;
  out.bytes = std::move(buffer);
  out.size = written;
  return true;
}

bool zstd_encode(const void* source, std::size_t length, int level, std::vector<uint8_t>& out) {
  if (length == 0) return false;
  CodecOutput encoded;
  if (!zstd_encode(source, length, level, encoded)) {
    out.clear();
    return false;
  }
  out.assign(encoded.data(), encoded.data() + encoded.size);
  return true;
}

namespace {

// The codec's failure as a read reports it: its own memory not had is
// OutOfMemory, anything else a payload that does not decode.
Status zstd_failure(ZSTD_ErrorCode code) {
  if (code == ZSTD_error_memory_allocation) {
    return Status(Code::OutOfMemory, "zstd decoder failed to allocate its memory");
  }
  return fail_codec("zstd section failed to decode: %s", ZSTD_getErrorString(code));
}

// The streaming decoder's memory, from the vector allocator, which keeps its
// window when the decoder goes, so that the next read's decoder finds its
// pages again; but not the memory of a decoder that failed, which its read,
// made again another way or ended, will not ask for. The opaque pointer is
// the stream's `give_back_`.
void* decoder_alloc(void*, std::size_t size) { return tolvek_malloc(size); }
void decoder_free(void* give_back, void* address) {
  if (*static_cast<const bool*>(give_back)) {
    tolvek_free_now(address);
  } else {
    tolvek_free(address);
  }
}

const ThreadKey g_dctx_key([](void* ctx) { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(ctx)); });

}  // namespace

Status zstd_decode(const uint8_t* stored, uint64_t stored_length, uint64_t plain_length,
                   uint8_t* destination) {
  // One context per thread, kept: creating one per section costs an
  // allocation of its tables and their first touch every time. It lives as
  // long as the thread, so it is the system allocator's, not charged to a
  // read; decoding whole into the caller's room, it allocates nothing more.
  bool owned = false;
  ZSTD_DCtx* ctx = thread_context(g_dctx_key, ZSTD_createDCtx, &owned);
  if (ctx == nullptr) return zstd_failure(ZSTD_error_memory_allocation);
  // Decodes every frame of the input, not just the first.
  const std::size_t decoded = ZSTD_decompressDCtx(ctx, destination, plain_length, stored, stored_length);
  if (owned) ZSTD_freeDCtx(ctx);
  if (ZSTD_isError(decoded)) return zstd_failure(ZSTD_getErrorCode(decoded));
  if (decoded != plain_length) {
    return fail_codec("zstd section decodes to %zu bytes but the directory declares %llu", decoded,
                      static_cast<unsigned long long>(plain_length));
  }
  return Status::Ok();
}

static_assert(kZstdStreamWindowMax == uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT);

void ZstdStream::release(bool give_back) {
  give_back_ = give_back || give_back_;
  ZSTD_freeDCtx(ctx_);
  ctx_ = nullptr;
  give_back_ = false;
}

Status ZstdStream::open(const uint8_t* stored, uint64_t stored_length, uint64_t plain_length) {
  if (ctx_ == nullptr) {
    ctx_ = ZSTD_createDCtx_advanced(ZSTD_customMem{decoder_alloc, decoder_free, &give_back_});
    if (ctx_ == nullptr) return zstd_failure(ZSTD_error_memory_allocation);
    // The limit is ours to state: readers choose a whole decode by it.
    ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_LIMIT_DEFAULT);
  }
  ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only);
  stored_ = stored;
  stored_length_ = stored_length;
  consumed_ = 0;
  plain_length_ = plain_length;
  produced_ = 0;
  in_frame_ = false;
  return Status::Ok();
}

Status ZstdStream::read(uint8_t* out, uint64_t room, uint64_t* produced) {
  *produced = 0;
  for (;;) {
    if (consumed_ == stored_length_ && !in_frame_) {
      // Every frame decoded: the end, when it is where the directory says.
      if (produced_ != plain_length_) {
        return fail_codec("zstd section decodes to %zu bytes but the directory declares %llu",
                          static_cast<std::size_t>(produced_),
                          static_cast<unsigned long long>(plain_length_));
      }
      return Status::Ok();
    }
    // Decoding whole reads no frame from fewer bytes than a frame's prefix:
    // it finds them left over.
    if (!in_frame_ && stored_length_ - consumed_ < ZSTD_FRAMEHEADERSIZE_PREFIX(ZSTD_f_zstd1)) {
      return fail_codec("zstd section failed to decode: %s",
                        ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
    }
    // Past the declared size, one byte more is asked for only to learn
    // whether the frames hold more, which decoding whole into the declared
    // size refuses.
    const uint64_t left = plain_length_ - produced_;
    uint8_t spare = 0;
    ZSTD_outBuffer o{left > 0 ? out : &spare,
                     static_cast<std::size_t>(left > 0 ? std::min(room, left) : 1), 0};
    ZSTD_inBuffer in{stored_, static_cast<std::size_t>(stored_length_),
                     static_cast<std::size_t>(consumed_)};
    const std::size_t hint = ZSTD_decompressStream(ctx_, &o, &in);
    if (ZSTD_isError(hint)) {
      give_back_ = true;
      return zstd_failure(ZSTD_getErrorCode(hint));
    }
    const bool moved = in.pos != consumed_ || o.pos > 0;
    consumed_ = in.pos;
    in_frame_ = hint != 0;
    if (o.pos > 0) {
      if (left == 0) {
        return fail_codec("zstd section failed to decode: %s",
                          ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
      }
      produced_ += o.pos;
      *produced = o.pos;
      return Status::Ok();
    }
    // A frame that the input ends inside: nothing more comes.
    if (!moved) {
      return fail_codec("zstd section failed to decode: %s",
                        ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
    }
  }
}

// The bound: compression then never runs out of room, whatever the input.
std::size_t lz4_encode_bound(std::size_t length) { return length + length / 255 + 16; }

std::size_t lz4_encode_into(const void* source, std::size_t length, uint8_t* out) {
  if (length == 0 || length > kLz4MaxInputBytes) return 0;
  alignas(16) char state[kLz4StateBytes] = {};
  // A library built with a larger hash table would overrun the stack state;
  // store the section uncompressed rather than risk it.
  if (LZ4_sizeofState() < 0 || static_cast<std::size_t>(LZ4_sizeofState()) > sizeof(state)) {
    return 0;
  }
  const int written = LZ4_compress_fast_extState(
      state, static_cast<const char*>(source), reinterpret_cast<char*>(out),
      static_cast<int>(length), static_cast<int>(lz4_encode_bound(length)), 1);
  if (written <= 0 || static_cast<std::size_t>(written) >= length) return 0;
  return static_cast<std::size_t>(written);
}

bool lz4_encode(const void* source, std::size_t length, CodecOutput& out) {
  if (length == 0 || length > kLz4MaxInputBytes) return false;
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(lz4_encode_bound(length));
  const std::size_t written = lz4_encode_into(source, length, buffer.get());
  if (written == 0) return false;
  out.bytes = std::move(buffer);
  out.size = written;
  return true;
}

bool lz4_encode(const void* source, std::size_t length, std::vector<uint8_t>& out) {
  if (length == 0 || length > kLz4MaxInputBytes) return false;
  CodecOutput encoded;
  if (!lz4_encode(source, length, encoded)) {
    out.clear();
    return false;
  }
  out.assign(encoded.data(), encoded.data() + encoded.size);
  return true;
}

Status lz4_decode(const uint8_t* stored, uint64_t stored_length, uint64_t plain_length,
                  uint8_t* destination) {
  if (stored_length >= kLz4BlockCeiling || plain_length >= kLz4BlockCeiling) {
    return fail_codec(
        "lz4 section declares %llu stored / %llu plain bytes, past the codec's 2GB block ceiling",
        static_cast<unsigned long long>(stored_length),
        static_cast<unsigned long long>(plain_length));
  }
  if (plain_length == 0) return fail_codec("lz4 section declares zero plain bytes");
  const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(stored),
                                          reinterpret_cast<char*>(destination),
                                          static_cast<int>(stored_length),
                                          static_cast<int>(plain_length));
  if (decoded < 0) return fail_codec("lz4 section failed to decode (error %d)", decoded);
  if (static_cast<uint64_t>(decoded) != plain_length) {
    return fail_codec("lz4 section decodes to %d bytes but the directory declares %llu", decoded,
                      static_cast<unsigned long long>(plain_length));
  }
  return Status::Ok();
}

Status check_codec_output_bound(uint8_t codec, const uint8_t* stored, uint64_t stored_length,
                                uint64_t plain_length, ZstdWindows* windows) {
  uint64_t most = 0;
  ZstdWindows all;
  if (codec == CODEC_ZSTD) {  // the frames' declared sizes, or blocks × block size
    // Each frame's size is found once and walked as checked: the stored
    // bytes may lie in a buffer that another thread writes, so a size found
    // again could be one that was never checked.
    uint64_t blocks = 0;
    for (uint64_t at = 0; at < stored_length;) {
      const size_t frame = ZSTD_findFrameCompressedSize(stored + at, stored_length - at);
      if (ZSTD_isError(frame)) {
        return fail_codec("zstd section failed to decode: %s", ZSTD_getErrorName(frame));
      }
      // A frame the library sizes but whose header it cannot read is of a
      // legacy format, which the library decodes by other code: one that
      // takes the frame's window from the system allocator, where neither the
      // price of decoding in windows nor the host's accounting sees it. The
      // writer writes standard frames only.
      ZSTD_frameHeader header;
      if (ZSTD_getFrameHeader(&header, stored + at, frame) != 0) {
        uint32_t magic = 0;
        for (std::size_t i = 0; i < std::min<std::size_t>(frame, 4); ++i) {
          magic |= uint32_t{stored[at + i]} << (8 * i);
        }
        return fail_codec("zstd section holds a frame of a legacy format (magic number 0x%08X), "
                          "not a standard zstd frame",
                          magic);
      }
      ZstdWindows one;
      const uint64_t bound = zstd_frame_block_bound(stored + at, frame, header, &one);
      all.largest = std::max(all.largest, one.largest);
      all.decoder_bytes = std::max(all.decoder_bytes, one.decoder_bytes);
      blocks = bound == UINT64_MAX || bound > UINT64_MAX - blocks ? UINT64_MAX : blocks + bound;
      at += frame;
    }
    most = stored_length == 0 ? 0 : ZSTD_decompressBound(stored, stored_length);
    most = std::min(most, blocks);
  } else {
    // lz4: at best one more byte of match length per 255 bytes of output; 64
    // covers the first token and the shortest blocks.
    most = stored_length > (UINT64_MAX - 64) / 255 ? UINT64_MAX : stored_length * 255 + 64;
  }
  if (windows != nullptr) *windows = all;
  if (plain_length > most) {
    return fail_codec("%s section declares %llu plain bytes but its %llu stored bytes decode to at most %llu",
                      codec == CODEC_ZSTD ? "zstd" : "lz4", static_cast<unsigned long long>(plain_length),
                      static_cast<unsigned long long>(stored_length),
                      static_cast<unsigned long long>(most));
  }
  return Status::Ok();
}

}  // namespace vinlo
