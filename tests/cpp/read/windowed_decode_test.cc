// A zstd section read in part is decoded once, a window at a time, its part
// kept while the same pass checks the rest. It reads, or is refused, exactly
// as the whole section: a frame whose window decoding in windows refuses is
// decoded whole after all, wherever it stands, and what the codec finds in
// the rest comes before anything the reader finds in the values.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "read/section_image.h"
#include "vinlo/src/read/part_read.h"
#include "vinlo/src/read/section_decode.h"
#include "vinlo/src/read/section_stream.h"

namespace vinlo::chunk {
namespace {

using Bytes = std::vector<uint8_t>;

// A file image of one section of stored bytes.
struct OneSection {
  Bytes file = Bytes(64);
  std::vector<SectionEntry> entries;
  ByteSource source;
  std::unique_ptr<SectionResolver> resolver;

  SectionRef add(const Bytes& stored, uint8_t encoding, uint64_t plain) {
    entries.push_back(fixture::append_stored(file, kData, stored, encoding, CODEC_ZSTD, plain, plain));
    source = ByteSource({{0, file.size(), file.data()}});
    resolver = std::make_unique<SectionResolver>(source, entries, Extent{0, file.size()},
                                                 Extent{0, file.size()}, "x", 3);
    SectionRef ref;
    const Status st = resolver->resolve(entries.back(), "c", false, &ref);
    EXPECT_TRUE(st.ok()) << st.message;
    return ref;
  }
};

// 8-byte values that zstd pays for.
Bytes values(uint32_t count) {
  Bytes plain(8 * uint64_t{count});
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t v = (uint64_t{1} << 40) + i / 3;
    std::memcpy(&plain[8 * uint64_t{i}], &v, 8);
  }
  return plain;
}

// A frame zstd writes, then one of repeated blocks whose window (256 MiB) is
// above what decoding in windows keeps: wherever the part kept ends, before,
// inside or after the second frame, and value by value, the bytes are those
// of the whole.
TEST(WindowedDecode, AFrameWhoseWindowIsRefusedIsDecodedWholeWhereverItStands) {
  const Bytes first = values(12500);  // 100,000 bytes
  Bytes stored = fixture::zstd_frame(first, {.checksum = true});
  const Bytes runs = fixture::zstd_runs(3, 100000, 'w', 28);
  stored.insert(stored.end(), runs.begin(), runs.end());
  const uint64_t plain = first.size() + 300000;
  OneSection s;
  const SectionRef ref = s.add(stored, PLAIN, plain);
  Bytes whole(plain);
  ASSERT_TRUE(decode_into(ref, "c", 0, 0, whole.data()).ok());
  ASSERT_EQ(whole[plain - 1], 'w');
  const uint32_t count = static_cast<uint32_t>(plain / 8);

  for (uint64_t keep : {uint64_t{0}, uint64_t{16}, first.size() - 8, first.size() + 8, plain - 8}) {
    Bytes got(keep + 1, 0xEE);
    const Status st = decode_prefix(ref, "c", count, 8, keep, got.data());
    ASSERT_TRUE(st.ok()) << keep << ": " << st.message;
    EXPECT_TRUE(std::equal(got.begin(), got.end() - 1, whole.begin())) << keep;
    EXPECT_EQ(got.back(), 0xEE) << keep;
  }
  SectionStream stream;
  ASSERT_TRUE(stream.open(ref, "c", count, 8, true).ok());
  Bytes got;
  alignas(8) uint8_t room[8 * SectionStream::kPiece];
  for (uint32_t done = 0; done < count; done += SectionStream::kPiece) {
    const uint32_t n = std::min(SectionStream::kPiece, count - done);
    const uint8_t* piece = stream.next(n, room);
    got.insert(got.end(), piece, piece + 8 * uint64_t{n});
  }
  EXPECT_EQ(got, whole);
  EXPECT_TRUE(stream.end().ok());
}

// The content checksum that ends a frame is only checked once every byte is
// decoded. A part of the section is refused for it as the whole is, and so
// are values the reader would refuse first if it read them alone.
TEST(WindowedDecode, WhatTheCodecFindsInTheRestIsReportedFirst) {
  const uint32_t count = 20000;
  const Bytes plain = values(count);
  const Bytes sound = fixture::zstd_frame(plain, {.checksum = true});
  Bytes damaged = sound;
  damaged.back() ^= 0x01;
  const Status mine = Status(Code::Malformed, "column 'c': a value the reader refuses");
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken);
    OneSection s;
    const SectionRef ref = s.add(broken ? damaged : sound, PLAIN, plain.size());
    Bytes whole(plain.size());
    const Status expected = decode_into(ref, "c", count, 8, whole.data());
    ASSERT_EQ(expected.ok(), !broken) << expected.message;

    Bytes part(16);
    const Status prefix = decode_prefix(ref, "c", count, 8, part.size(), part.data());
    EXPECT_EQ(prefix.code, expected.code);
    EXPECT_EQ(prefix.message, expected.message);

    SectionStream stream;
    ASSERT_TRUE(stream.open(ref, "c", count, 8, true).ok());
    alignas(8) uint8_t room[8 * SectionStream::kPiece];
    stream.next(SectionStream::kPiece, room);
    const Status ended = stream.codec_failure_first(mine);
    EXPECT_EQ(ended.message, broken ? expected.message : mine.message);
    EXPECT_EQ(stream.end().message, expected.message);
  }
}

// What a windowed read takes counts only once end() has vouched for it, so
// a reader that drops a stream without ending it is caught where the
// checked builds run: the tests under the sanitizers and the fuzzers.
TEST(WindowedDecodeDeathTest, AStreamDroppedWithoutEndEndsTheProcessInCheckedBuilds) {
#if !defined(VINLO_CHECKED_READS)
  GTEST_SKIP() << "only builds with VINLO_CHECKED_READS check";
#else
  const Bytes plain = values(20000);
  OneSection s;
  const SectionRef ref = s.add(fixture::zstd_frame(plain), PLAIN, plain.size());
  auto forget = [&ref] {
    SectionStream stream;
    if (!stream.open(ref, "c", 20000, 8, true).ok()) return;
    alignas(8) uint8_t room[8 * SectionStream::kPiece];
    stream.next(SectionStream::kPiece, room);
  };
  EXPECT_DEATH(forget(), "column 'c' dropped a section feed without ending it");
  auto ended = [&ref] {
    SectionStream stream;
    if (!stream.open(ref, "c", 20000, 8, true).ok()) return;
    alignas(8) uint8_t room[8 * SectionStream::kPiece];
    stream.next(SectionStream::kPiece, room);
    if (!stream.end().ok()) std::abort();
  };
  ended();
#endif
}

}  // namespace
}  // namespace vinlo::chunk
