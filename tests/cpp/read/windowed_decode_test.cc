// A zstd section read in part is decoded once, a window at a time, its part
// kept while the same pass checks the rest. It reads, or is refused, exactly
// as the whole section: a frame that decoding in windows refuses is decoded
// whole after all, wherever it stands, and what the codec finds in the rest
// comes before anything the reader finds in the values. Every allocation
// such a read makes, the decoder's own included, fails as OutOfMemory.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "read/chunk_image.h"
#include "read/section_image.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/vector_alloc.h"
#include "vinlo/src/read/column_assembly.h"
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

// A frame whose header declares a window of 128 KiB while its matches reach
// 256 KiB back: decoding whole, which holds every byte, accepts it; decoding
// in windows cannot. However little of it is kept, by decode_prefix, by
// decode_kept or by a stream, the section reads as it does whole.
TEST(WindowedDecode, AFrameWhoseMatchesReachPastItsWindowReadsAsItDoesWhole) {
  const uint32_t count = 1u << 17;
  Bytes plain(8 * uint64_t{count});
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t v = (i % 32768) * 0x9E3779B97F4A7C15u;
    std::memcpy(&plain[8 * uint64_t{i}], &v, 8);
  }
  Bytes stored = fixture::zstd_frame(plain, {.level = 19, .window_log = 20});
  ASSERT_EQ(stored[4] & 0x20, 0);  // not a single segment: byte 5 is the window
  stored[5] = (17 - 10) << 3;
  OneSection s;
  const SectionRef ref = s.add(stored, PLAIN, plain.size());
  Bytes whole(plain.size());
  ASSERT_TRUE(decode_into(ref, "c", count, 8, whole.data()).ok());
  ASSERT_EQ(whole, plain);
  {
    ZstdStream refusing;  // the case is real: in windows, the frame fails
    ASSERT_TRUE(refusing.open(stored.data(), stored.size(), plain.size()).ok());
    Status st;
    for (uint64_t produced = 1; st.ok() && produced > 0;) {
      st = refusing.read(whole.data(), whole.size(), &produced);
    }
    ASSERT_EQ(st.message, "zstd section failed to decode: Data corruption detected");
  }

  for (uint64_t keep : {uint64_t{8}, plain.size() / 8, plain.size() / 2, uint64_t{plain.size()}}) {
    SCOPED_TRACE(keep);
    Bytes part(keep);
    const Status prefix = decode_prefix(ref, "c", count, 8, keep, part.data());
    ASSERT_TRUE(prefix.ok()) << prefix.message;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), plain.begin()));
    TolvekBuffer kept;
    const Status read = decode_kept(ref, "c", count, 8, keep, keep, &kept);
    ASSERT_TRUE(read.ok()) << read.message;
    EXPECT_EQ(std::memcmp(kept.get(), plain.data(), keep), 0);
  }
  SectionStream stream;
  ASSERT_TRUE(stream.open(ref, "c", count, 8, true).ok());
  alignas(8) uint8_t room[8 * SectionStream::kPiece];
  const uint8_t* first = stream.next(SectionStream::kPiece, room);
  EXPECT_EQ(std::memcmp(first, plain.data(), sizeof room), 0);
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

// A read decoding zstd sections a window at a time (a dictionary's values,
// a string column's slot lanes), with every allocation from the k-th on
// failing, for every k until the read succeeds: the feed's window, the
// decoder and the decoder's own window each fail as OutOfMemory, never as a
// damaged section, and never end the process.
TEST(WindowedDecode, EveryAllocationThatFailsIsOutOfMemory) {
  const uint32_t count = 4096;
  std::vector<uint32_t> values(count);
  for (uint32_t i = 0; i < count; ++i) values[i] = i / 4;
  fixture::Chunk dictionary(INT32, 2, count, STORED);
  dictionary.add(kSelection, fixture::raw(std::vector<uint32_t>{0, 1}))
      .add(kData, fixture::raw(values), PLAIN, CODEC_ZSTD);
  fixture::Chunk strings(VARCHAR, 2, count, STORED);
  strings.add(kSelection, fixture::raw(std::vector<uint32_t>{0, 1}));
  for (uint16_t k = 0; k < 4; ++k) {
    std::vector<uint32_t> lane(count, kStringInlineMax);
    if (k > 0) {
      for (uint32_t i = 0; i < count; ++i) lane[i] = (i / 8 + k) * 0x01010101u;
    }
    strings.add(static_cast<uint16_t>(kSlotLane0 + k), fixture::raw(lane), PLAIN, CODEC_ZSTD);
  }
  strings.node.slot_count = count;

  for (fixture::Chunk* c : {&dictionary, &strings}) {
    SCOPED_TRACE(c == &dictionary ? "dictionary" : "strings");
    std::set<std::string> failures;
    for (int64_t n = 0;; ++n) {
      ASSERT_LT(n, 100);
      CxxColumn out;
      tolvek_testing_set_alloc_failure(n);
      const Status st = build_column(c->done(), false, &out);
      tolvek_testing_set_alloc_failure(-1);
      if (st.ok()) break;
      EXPECT_EQ(st.code, Code::OutOfMemory) << n << ": " << st.message;
      failures.insert(st.message);
    }
    EXPECT_EQ(failures.count("zstd decoder failed to allocate its memory"), 1u);
    EXPECT_EQ(failures.count("column 'c': failed to allocate 65536 bytes for a decoding window"), 1u);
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
