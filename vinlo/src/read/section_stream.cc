#include "vinlo/src/read/section_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/read/chunk_node.h"
#include "vinlo/src/read/read_buffers.h"
#include "vinlo/src/read/section_decode.h"

namespace vinlo::chunk {

namespace {

using ull = unsigned long long;

}  // namespace

Status CodecFeed::open(const SectionRef& ref, const char* column, bool windowed) {
  check_ended();
  at_ = 0;
  begin_ = end_ = 0;
  window_.reset();
  failed_ = Status::Ok();
  refused_ = false;
  column_ = column;
  if (ref.codec == CODEC_NONE) {
    whole_ = ref.data;
    size_ = ref.stored_bytes;
    owed_ = true;
    return Status::Ok();
  }
  whole_ = nullptr;
  size_ = ref.encoded_bytes;
  if (windowed && ref.codec == CODEC_ZSTD) {
    if (!allocate_scratch(kWindowBytes, &window_).ok()) {
      return fail(Code::OutOfMemory, "column '%s': failed to allocate %llu bytes for a decoding window",
                  column, static_cast<ull>(kWindowBytes));
    }
    Status opened = zstd_.open(ref.data, ref.stored_bytes, ref.encoded_bytes);
    if (!opened.ok()) {
      give_back_now(&window_);
      return opened;
    }
    owed_ = true;
    return Status::Ok();
  }
  if (!allocate_scratch(ref.encoded_bytes, &scratch_).ok()) {
    // A plain lane is decompressed into the lane's own room.
    return fail(Code::OutOfMemory, ref.encoding == PLAIN
                                       ? "column '%s': failed to allocate %llu bytes for a slot lane"
                                       : "column '%s': failed to allocate %llu bytes for a "
                                         "compressed section",
                column, static_cast<ull>(ref.encoded_bytes));
  }
  Status decoded = ref.codec == CODEC_ZSTD
                       ? zstd_decode(ref.data, ref.stored_bytes, ref.encoded_bytes, scratch_.get())
                       : lz4_decode(ref.data, ref.stored_bytes, ref.encoded_bytes, scratch_.get());
  if (!decoded.ok()) {
    scratch_.reset();
    return decoded;
  }
  whole_ = scratch_.get();
  owed_ = true;
  return Status::Ok();
}

uint64_t CodecFeed::read_codec(uint8_t* out, uint64_t room) {
  if (!failed_.ok()) return 0;
  uint64_t got = 0;
  failed_ = zstd_.read(out, room, &got);
  // The decoder is given back at its first failure: nothing more is decoded.
  if (!failed_.ok()) zstd_.release();
  return got;
}

void CodecFeed::refill(uint64_t n) {
  std::memmove(window_.get(), window_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  while (end_ < n) {
    const uint64_t got = read_codec(window_.get() + end_, kWindowBytes - end_);
    if (got == 0) {
      // What the codec failed to produce (or a take past the payload, which
      // the checks at opening rule out) reads as zero.
      std::memset(window_.get() + end_, 0, n - end_);
      end_ = n;
    } else {
      end_ += got;
    }
  }
}

const uint8_t* CodecFeed::take(uint64_t n, uint64_t* readable) {
  if (window_ && end_ - begin_ < n) refill(n);
  const uint64_t at = at_;
  at_ += n;
  if (window_) {
    const uint8_t* from = window_.get() + begin_;
    if (readable != nullptr) *readable = end_ - begin_;
    begin_ += n;
    return from;
  }
  // The checks made at opening keep every take inside the payload.
  if (readable != nullptr) *readable = size_ - at;
  return whole_ + at;
}

void CodecFeed::copy_to(uint8_t* dst, uint64_t n) {
  if (n == 0) return;
  if (!window_) {
    std::memcpy(dst, whole_ + at_, n);
    at_ += n;
    return;
  }
  uint64_t done = std::min(n, end_ - begin_);
  std::memcpy(dst, window_.get() + begin_, done);
  begin_ += done;
  at_ += done;
  while (done < n) {
    uint64_t got = read_codec(dst + done, n - done);
    if (got == 0) {
      // As in refill: what the codec failed to produce reads as zero.
      std::memset(dst + done, 0, n - done);
      got = n - done;
    }
    done += got;
    at_ += got;
  }
}

Status CodecFeed::codec_failure_first(Status found) {
  owed_ = false;
  while (window_ && read_codec(window_.get(), kWindowBytes) > 0) {
  }
  refused_ = !failed_.ok() && failed_.code != Code::OutOfMemory;
  zstd_.release(!failed_.ok());
  give_back_now(&window_);
  scratch_.reset();
  whole_ = nullptr;
  return failed_.ok() ? found : failed_;
}

CodecFeed::~CodecFeed() {
  // A feed dropped by a failed allocation's unwinding was never vouched for
  // either, and nothing it handed out is used: the read fails OutOfMemory.
  if (std::uncaught_exceptions() == 0) check_ended();
}

void CodecFeed::check_ended() const {
#if defined(VINLO_CHECKED_READS)
  if (owed_) {
    std::fprintf(stderr,
                 "vinlo: a read of column '%s' dropped a section feed without ending it: what "
                 "it took was never vouched for\n",
                 column_);
    std::abort();
  }
#endif
}

Status SectionStream::open(const SectionRef& ref, const char* column, uint32_t count,
                           size_t width, bool windowed) {
  VINLO_RETURN_IF_ERROR(check_codec(ref, column));
  VINLO_RETURN_IF_ERROR(check_decoded_size(ref.encoding, ref.plain_bytes, column, count, width));
  if (ref.encoding != PLAIN && ref.encoding != BITPACK && ref.encoding != DELTA_BITPACK) {
    return unhandled_encoding(column, ref.encoding);
  }
  VINLO_RETURN_IF_ERROR(feed_.open(ref, column, windowed));
  encoding_ = ref.encoding;
  width_ = width;
  count_ = count;
  done_ = 0;
  most_ = UINT64_MAX;
  switch (ref.encoding) {
    case PLAIN: {
      Status holds = check_plain_holds(column, feed_.size(), ref.plain_bytes);
      return holds.ok() ? holds : feed_.codec_failure_first(std::move(holds));
    }
    case BITPACK: {
      Status header =
          bitpack_check_codes(feed_.take(sizeof(BitPackHeader)), feed_.size(), count, &bits_);
      if (!header.ok()) return feed_.codec_failure_first(std::move(header));
      most_ = (uint64_t{1} << bits_) - 1;  // the check allows at most 32 bits
      return Status::Ok();
    }
    default: {  // DELTA_BITPACK
      Status header =
          delta_bitpack_check(feed_.take(sizeof(DeltaHeader)), feed_.size(), count, width, &bits_);
      if (!header.ok()) return feed_.codec_failure_first(std::move(header));
      if (count > 0) {
        previous_ = 0;  // little-endian: the low bytes hold a 4-byte item
        std::memcpy(&previous_, feed_.take(width), width);
        if (!allocate_scratch(sizeof(uint64_t) * (kPiece + 1), &sums_).ok()) {
          return feed_.codec_failure_first(
              fail(Code::OutOfMemory, "column '%s': failed to allocate %llu bytes for delta sums",
                   column, static_cast<ull>(sizeof(uint64_t) * (kPiece + 1))));
        }
        if (bits_ == 0) most_ = previous_;
      }
      return Status::Ok();
    }
  }
}

const uint8_t* SectionStream::next(uint32_t n, uint8_t* room) {
  const uint32_t first = done_;
  done_ += n;
  if (encoding_ == PLAIN) {
    // Plain values in the file may sit at any alignment.
    const uint8_t* at = feed_.take(uint64_t{n} * width_);
    const size_t align = std::min<size_t>(width_, 8);
    if (align < 2 || reinterpret_cast<uintptr_t>(at) % align == 0) return at;
    std::memcpy(room, at, uint64_t{n} * width_);
    return room;
  }
  uint64_t readable = 0;
  if (encoding_ == BITPACK) {
    // A piece starts a multiple of 8 values in, on a byte of its own.
    const uint8_t* body = feed_.take((uint64_t{n} * bits_ + 7) / 8, &readable);
    bitpack_unpack_body(body, readable, bits_, n, reinterpret_cast<uint32_t*>(room));
    return room;
  }
  // The piece is the value after those handed out, then its successors: as
  // many deltas as values, but for the last piece, whose last value has no
  // delta after it.
  const uint32_t deltas = static_cast<uint32_t>(std::min<uint64_t>(n, uint64_t{count_} - 1 - first));
  const uint8_t* body = bits_ == 0 ? nullptr : feed_.take((uint64_t{deltas} * bits_ + 7) / 8, &readable);
  std::memcpy(sums_.get(), &previous_, width_);
  delta_decode_piece(body, readable, bits_, width_, deltas, &previous_, sums_.get() + width_);
  return sums_.get();
}

}  // namespace vinlo::chunk
