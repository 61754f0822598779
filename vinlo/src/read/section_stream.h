// Reading a section from its first byte on without holding it whole:
// CodecFeed hands out the payload after its codec, SectionStream the values
// after their encoding, a piece at a time. The readers that keep part of a
// section and check the rest read through them: selection codes and array
// offsets (column_assembly.cc), string slot lanes (string_assembly.cc) and
// the part decoders (part_read.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "tolvek/core/column.h"
#include "vinlo/src/common/codecs.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/read_buffers.h"
#include "vinlo/src/read/section_resolver.h"

namespace vinlo::chunk {

// A section's payload after its codec, handed out in order from its first
// byte.
//
// The payload is held whole (stored without a codec, or decoded at opening
// into scratch of its full size: always so for LZ4, a single block) or, for
// a zstd payload opened `windowed`, decoded a window at a time as it is
// taken, so that a few kilobytes that decode to gigabytes cost a window.
//
// Decoding in windows refuses some frames that decoding whole accepts
// (matches that reach past the window a frame declares), and may word a
// damaged frame's failure differently. So where it fails for any reason but
// memory, its failure is not the section's: the feed ends refused in windows
// (refused_in_windows()), and the reader gives back what it kept, to the
// system (give_back_now), and reads the section again without windows,
// whose outcome is the section's. Whether a section reads, and the failure
// it reads with, then never depend on how much of it is read; only a failed
// allocation is reported as it happens, as OutOfMemory.
//
// Reading in windows, the codec's checks of the payload are made as it is
// decoded, not at opening: bytes the codec fails to produce are handed out as
// zeros, and its first failure is kept. So nothing a reader took counts until
// the read has ended and found no failure. The ending rule: a feed that
// opened is ended exactly once, on every path, with end() when the reader
// found nothing wrong, or with codec_failure_first() and the failure it found
// in what it took, which the codec's own failure comes before, as decode_into
// reports it first. A failed open leaves nothing to end. Nothing may be taken
// after the end, until the feed is opened again. Ending decodes what the
// takes left and gives all the feed holds back: the window and the zstd
// decoder to the system, the scratch to the vector allocator, which keeps a
// large one for the next read that needs as much. Builds with
// VINLO_CHECKED_READS (the sanitizer and fuzz builds) abort when a feed that
// opened is dropped or opened again without being ended, but for one dropped
// while a failed allocation unwinds the read.
class CodecFeed {
 public:
  // The most bytes one take() hands out when the feed decodes in windows.
  static constexpr uint64_t kMaxTake = 16 * 1024;
  // The room a feed decodes into in windows, beside the zstd decoder: a few
  // takes' worth, so that a take moves little and refills seldom.
  static constexpr uint64_t kWindowBytes = 4 * kMaxTake;

  CodecFeed() = default;
  CodecFeed(const CodecFeed&) = delete;
  CodecFeed& operator=(const CodecFeed&) = delete;
  ~CodecFeed();

  // Opens the payload of `ref`, decoding it whole unless `windowed` and zstd.
  Status open(const SectionRef& ref, const char* column, bool windowed);
  // The payload's size after the codec.
  uint64_t size() const { return size_; }
  // The scratch the feed holds: the payload's size where its codec's output
  // is held whole, else 0.
  uint64_t scratch_bytes() const { return scratch_ ? size_ : 0; }
  // The next `n` bytes, at most kMaxTake when windowed; valid until the next
  // take. The checks that pass at opening keep takes inside the payload.
  // `*readable`, when asked for, is how many bytes may be read from there
  // (at least n): an unpacker loads whole words while they stay inside.
  const uint8_t* take(uint64_t n, uint64_t* readable = nullptr);
  // The next `n` bytes, any number, copied to `dst`: in windows, the codec
  // writes them there itself.
  void copy_to(uint8_t* dst, uint64_t n);
  // Ends the read: decodes what the takes left, so that every check the
  // codec makes of the payload has been made, and gives back what the feed
  // holds. The codec's first failure, or Ok.
  [[nodiscard]] Status end() { return codec_failure_first(Status::Ok()); }
  // Ends the read as end() does, for a reader that found `found` wrong in
  // what it took: the codec's first failure, else `found`.
  [[nodiscard]] Status codec_failure_first(Status found);
  // After the end: decoding in windows failed, for a reason other than
  // memory. The failure the end returned is then not the section's: the
  // reader reads the section again without windows.
  bool refused_in_windows() const { return refused_; }

 private:
  void refill(uint64_t n);
  // The codec's next bytes, at most `room`, into `out`: none only at the
  // payload's end or once the codec has failed, whose first failure is kept.
  uint64_t read_codec(uint8_t* out, uint64_t room);
  void check_ended() const;

  // The payload after its codec, held whole: the stored bytes, or the
  // scratch it was decoded into; unused while it is decoded in windows.
  const uint8_t* whole_ = nullptr;
  uint64_t size_ = 0;
  uint64_t at_ = 0;  // bytes taken
  TolvekBuffer scratch_;
  ZstdStream zstd_;
  const char* column_ = "";
  TolvekBuffer window_;  // set while decoding in windows
  uint64_t begin_ = 0;   // the bytes of window_ not yet taken
  uint64_t end_ = 0;
  Status failed_;         // the codec's first failure in windows
  bool refused_ = false;  // ended, and failed_ is not memory's
  bool owed_ = false;     // opened, and not yet ended
};

// A section of values read from the first to the last a piece at a time,
// on a CodecFeed, whose ending rule it keeps: a stream that opened is ended
// once, with end() or codec_failure_first(); a failed open has ended it.
// Opening runs the checks decode_into runs before it hands out values, in
// its order, the codec's included (but for those of a zstd payload decoded
// in windows, made as it is read and by the end); what is left, reading
// values, cannot fail. The values are never held whole: plain ones are read
// where the codec left them, packed ones unpacked a piece at a time,
// delta-coded ones summed a piece at a time.
class SectionStream {
 public:
  static constexpr uint32_t kPiece = 1024;

  // `count` values of `width` bytes (4 or 8 where the section is encoded);
  // `windowed` as for CodecFeed. A failure here has ended the stream.
  Status open(const SectionRef& ref, const char* column, uint32_t count, size_t width,
              bool windowed);

  // The next `n` values (at most kPiece, and a multiple of 8 unless no more
  // are asked for), at an address aligned for them: in the section's bytes,
  // in the stream's own room, or in `room`, which holds n values. Valid until
  // the next call.
  const uint8_t* next(uint32_t n, uint8_t* room);

  // No value the stream hands out exceeds this, as its encoding alone tells
  // (known at opening): 2^width - 1 for packed values, the first value where
  // every delta is 0; UINT64_MAX where the encoding bounds nothing.
  uint64_t most() const { return most_; }

  // As the feed's.
  uint64_t scratch_bytes() const { return feed_.scratch_bytes(); }
  [[nodiscard]] Status end() { return ended(feed_.end()); }
  [[nodiscard]] Status codec_failure_first(Status found) {
    return ended(feed_.codec_failure_first(std::move(found)));
  }
  bool refused_in_windows() const { return feed_.refused_in_windows(); }

 private:
  // Refused in windows, the sums go as the feed's window does.
  Status ended(Status st) {
    if (feed_.refused_in_windows()) give_back_now(&sums_);
    return st;
  }

  CodecFeed feed_;
  Encoding encoding_ = PLAIN;
  size_t width_ = 0;
  unsigned bits_ = 0;        // as checked at opening; the header is not read again
  uint32_t done_ = 0;        // values handed out
  uint32_t count_ = 0;
  uint64_t previous_ = 0;    // delta-coded: the value after those handed out
  uint64_t most_ = UINT64_MAX;
  TolvekBuffer sums_;  // delta-coded: a piece and the value after it
};

}  // namespace vinlo::chunk
