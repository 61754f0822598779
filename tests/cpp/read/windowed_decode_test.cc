// A zstd section read in part is decoded once, a window at a time, its part
// kept while the same pass checks the rest. It reads, or is refused, exactly
// as the whole section: a frame that decoding in windows refuses is read
// again as a whole read reads it, wherever it stands, and what the codec
// finds in the rest comes before anything the reader finds in the values.
// Every allocation such a read makes, the decoder's own included, fails as
// OutOfMemory.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "read/chunk_image.h"
#include "read/read_test_support.h"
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
// inside or after the second frame, the bytes are those of the whole. A
// stream that takes it in windows anyway ends refused in them, its failure
// not the section's, for the reader to read the section again.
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
    SCOPED_TRACE(keep);
    Bytes got(keep + 1, 0xEE);
    const Status st = decode_prefix(ref, "c", count, 8, keep, got.data());
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_TRUE(std::equal(got.begin(), got.end() - 1, whole.begin()));
    EXPECT_EQ(got.back(), 0xEE);
    TolvekBuffer kept;
    ASSERT_TRUE(decode_kept(ref, "c", count, 8, keep, keep, &kept).ok());
    EXPECT_EQ(std::memcmp(kept.get(), whole.data(), keep), 0);
  }
  SectionStream stream;
  ASSERT_TRUE(stream.open(ref, "c", count, 8, true).ok());
  alignas(8) uint8_t room[8 * SectionStream::kPiece];
  for (uint32_t done = 0; done < count; done += SectionStream::kPiece) {
    stream.next(std::min(SectionStream::kPiece, count - done), room);
  }
  EXPECT_FALSE(stream.end().ok());
  EXPECT_TRUE(stream.refused_in_windows());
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
  stream.next(SectionStream::kPiece, room);
  EXPECT_EQ(stream.end().message, "zstd section failed to decode: Data corruption detected");
  EXPECT_TRUE(stream.refused_in_windows());
}

// How the section under test is stored: without a codec; in a frame zstd
// writes at a window of 1 MiB whose header then declares 128 KiB, which a
// whole decode accepts and decoding in windows refuses; in a frame of a
// 128 KiB window whose content checksum is wrong, which both refuse; or in
// such a frame of a 256 MiB window, which windows cannot hold, so that a
// reader decodes it as it does a section whose windows were refused, at once.
enum class Stored { kPlain, kLying, kDamaged, kDamagedWide };

// `payload` is the section's bytes after its `encoding`, which undoes them to
// `plain_bytes` (the payload's own size when PLAIN).
fixture::Chunk& put(fixture::Chunk& c, uint16_t kind, const Bytes& payload, Stored how,
                    uint8_t encoding = PLAIN, uint64_t plain_bytes = 0) {
  const uint64_t plain = encoding == PLAIN ? payload.size() : plain_bytes;
  if (how == Stored::kPlain) {
    c.entries.push_back(
        fixture::append_stored(c.file, kind, payload, encoding, CODEC_NONE, payload.size(), plain));
    return c;
  }
  if (how == Stored::kDamaged || how == Stored::kDamagedWide) {
    const unsigned window_log = how == Stored::kDamaged ? 17 : 28;
    return c.add_zstd_frame(kind, payload, {.window_log = window_log, .damaged = true}, encoding,
                            plain);
  }
  Bytes frame = fixture::zstd_frame(payload, {.level = 19, .window_log = 20});
  EXPECT_EQ(frame[4] & 0x20, 0);  // not a single segment: byte 5 is the window
  frame[5] = (17 - 10) << 3;
  c.entries.push_back(
      fixture::append_stored(c.file, kind, frame, encoding, CODEC_ZSTD, payload.size(), plain));
  return c;
}

struct Read {
  Status status;
  std::string rows;
};

Read read(fixture::Chunk& c) {
  CxxColumn out;
  Read r{build_column(c.done(), false, &out), ""};
  if (r.status.ok()) r.rows = read_test::dump_column(c.node.name, out);
  return r;
}

// Words that repeat every 2^16, so that zstd finds matches 256 KiB back.
uint32_t word(uint32_t i, uint32_t salt) { return (i % 65536 + salt) * 2654435761u; }

// The columns whose readers keep part of a section, of `n` values, rows or
// strings, of which the column keeps the first `kept`.
Read dictionary_values(Stored how, uint32_t n, uint32_t kept) {
  Bytes values(8 * uint64_t{n});
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t v = uint64_t{word(i, 1)} << 16;
    std::memcpy(&values[8 * uint64_t{i}], &v, 8);
  }
  fixture::Chunk c(INT64, 2, n, STORED);
  c.add(kSelection, fixture::raw(std::vector<uint32_t>{0, kept - 1}));
  put(c, kData, values, how);
  return read(c);
}

// A list of one row whose offsets reach the first `reach` rows of `element`.
Read one_list(fixture::Chunk& element, uint32_t reach) {
  fixture::Chunk list(ARRAY, 1, 1, IDENTITY);
  list.add(kData, fixture::raw(std::vector<int32_t>{0, static_cast<int32_t>(reach)}));
  list.node.children.push_back(element.done());
  return read(list);
}

Read element_codes(Stored how, uint32_t n, uint32_t kept) {
  const uint32_t values = 1u << 16;
  std::vector<uint32_t> codes(n);
  for (uint32_t i = 0; i < n; ++i) codes[i] = word(i, 0) >> 16;
  fixture::Chunk element(INT32, n, values, STORED);
  element.node.name = "c.element";
  put(element, kSelection, fixture::raw(codes), how);
  element.add(kData, fixture::raw(std::vector<uint32_t>(values, 7)));
  return one_list(element, kept);
}

Read list_offsets(Stored how, uint32_t n, uint32_t kept) {
  std::vector<int32_t> offsets(n + 1);
  for (uint32_t i = 0; i <= n; ++i) offsets[i] = static_cast<int32_t>(i);
  fixture::Chunk elements(INT8, n, n, IDENTITY);
  elements.node.name = "c.element.element";
  elements.add(kData, Bytes(n, 1));
  fixture::Chunk inner(ARRAY, n, n, IDENTITY);
  inner.node.name = "c.element";
  put(inner, kData, fixture::raw(offsets), how);
  inner.node.children.push_back(elements.done());
  return one_list(inner, kept);
}

Read slot_lanes(Stored how, uint32_t n, uint32_t kept) {
  fixture::Chunk c(VARCHAR, 2, n, STORED);
  c.add(kSelection, fixture::raw(std::vector<uint32_t>{0, kept - 1}));
  for (uint32_t k = 0; k < 4; ++k) {
    std::vector<uint32_t> lane(n, kStringInlineMax);
    if (k > 0) {
      for (uint32_t i = 0; i < n; ++i) lane[i] = word(i, k);
    }
    put(c, static_cast<uint16_t>(kSlotLane0 + k), fixture::raw(lane), how);
  }
  c.node.slot_count = n;
  return read(c);
}

Read arena(Stored how, uint32_t n, uint32_t kept) {
  const uint32_t length = 32;
  Bytes bytes(uint64_t{n} * length);
  for (uint64_t j = 0; j < bytes.size(); ++j) {
    bytes[j] = static_cast<uint8_t>('a' + ((j % 262144) * 2654435761u >> 16) % 26);
  }
  std::vector<uint32_t> lanes[4];
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* at = &bytes[uint64_t{i} * length];
    uint32_t carried = 0;
    std::memcpy(&carried, at + 4, 4);
    lanes[0].push_back(length);
    lanes[1].push_back(tolvek_string_prefix(at, length));
    lanes[2].push_back(carried);
    lanes[3].push_back(i * length);
  }
  fixture::Chunk c(VARCHAR, 2, n, STORED);
  c.add(kSelection, fixture::raw(std::vector<uint32_t>{0, kept - 1}));
  for (uint16_t k = 0; k < 4; ++k) c.add(static_cast<uint16_t>(kSlotLane0 + k), fixture::raw(lanes[k]));
  put(c, kArena, bytes, how);
  c.node.slot_count = n;
  c.node.arena_used = bytes.size();
  return read(c);
}

// Every reader that keeps part of a section reads it in windows, and where
// they refuse it, reads it again as a whole read does: a frame whose matches
// reach past its window reads as the same section stored without a codec
// does, and a damaged one is refused with the whole read's failure. (List
// offsets, which ascend, give zstd no matches to reach that far.)
// Each reader, with the size of its section here (1 MiB or more) and the
// few values it keeps where the section is cut.
struct Reader {
  const char* name;
  Read (*read)(Stored, uint32_t n, uint32_t kept);
  uint32_t n;
  uint32_t few;
  bool lies;  // its values give zstd matches that reach past the window
};
const Reader kReaders[] = {{"dictionary values", dictionary_values, 1u << 17, 8, true},
                           {"element codes", element_codes, 1u << 18, 8, true},
                           {"list offsets", list_offsets, 1u << 18, 2, false},
                           {"slot lanes", slot_lanes, 1u << 18, 8, true},
                           {"arena", arena, 1u << 16, 8, true}};

TEST(WindowedDecode, EveryReaderReadsWhatItsWindowsRefuseAsAWholeReadDoes) {
  for (const Reader& r : kReaders) {
    SCOPED_TRACE(r.name);
    if (r.lies) {
      const Read plain = r.read(Stored::kPlain, r.n, r.few);
      ASSERT_TRUE(plain.status.ok()) << plain.status.message;
      const Read lying = r.read(Stored::kLying, r.n, r.few);
      EXPECT_TRUE(lying.status.ok()) << lying.status.message;
      EXPECT_EQ(lying.rows, plain.rows);
    }
    const Read whole = r.read(Stored::kDamaged, r.n, r.n);
    ASSERT_FALSE(whole.status.ok());
    const Read part = r.read(Stored::kDamaged, r.n, r.few);
    EXPECT_EQ(part.status.code, whole.status.code);
    EXPECT_EQ(part.status.message, whole.status.message);
  }
}

// What the vector allocator keeps for reuse, given back so that the next
// read starts from an empty keep.
uint64_t kept_for_reuse() {
  const uint64_t kept = tolvek_kept_bytes();
  tolvek_testing_give_back_kept_blocks();
  return kept;
}

// `bytes` zero bytes (a whole number of 128 KiB blocks) stored as `how` says,
// kDamaged or kDamagedWide: a frame of runs, four stored bytes for every
// 128 KiB, then one of the last block, compressed, whose content checksum
// is wrong. A section of any size costs nothing to make, and both ways of
// decoding it refuse it at its end.
fixture::Chunk& put_zeros(fixture::Chunk& c, uint16_t kind, uint64_t bytes, Stored how) {
  constexpr uint32_t kBlock = 128 * 1024;
  const unsigned window_log = how == Stored::kDamaged ? 17 : 28;
  const uint32_t runs = static_cast<uint32_t>(bytes / kBlock - 1);
  Bytes stored = fixture::zstd_runs(runs, kBlock, 0, window_log);
  const Bytes last =
      fixture::zstd_frame(Bytes(kBlock), {.window_log = window_log, .damaged = true});
  stored.insert(stored.end(), last.begin(), last.end());
  c.entries.push_back(
      fixture::append_stored(c.file, kind, stored, PLAIN, CODEC_ZSTD, bytes, bytes));
  return c;
}

// The columns of the retry paths below, of `n` values, rows or strings, of
// which their rows keep the first `kept`. The section kept in part is zeros
// as put_zeros stores them, but for delta-coded values, which are summed a
// piece at a time in a block of 8 KiB, far below what the allocator keeps:
// that row's part is the values kept, read through the sums.
Read zero_dictionary(Stored how, uint32_t n, uint32_t kept) {
  fixture::Chunk c(INT64, 2, n, STORED);
  c.add(kSelection, fixture::raw(std::vector<uint32_t>{0, kept - 1}));
  return read(put_zeros(c, kData, 8 * uint64_t{n}, how));
}

// Values that rise by one every second value: deltas of one bit, so that
// the payload is large enough to be read in windows.
Read delta_dictionary(Stored how, uint32_t n, uint32_t kept) {
  std::vector<uint64_t> values(n);
  for (uint32_t i = 0; i < n; ++i) values[i] = i / 2;
  Bytes payload;
  EXPECT_TRUE(delta_bitpack_encode(values.data(), n, 8, payload));
  fixture::Chunk c(INT64, 2, n, STORED);
  c.add(kSelection, fixture::raw(std::vector<uint32_t>{0, kept - 1}));
  return read(put(c, kData, payload, how, DELTA_BITPACK, 8 * uint64_t{n}));
}

// An element column whose every code reads its one value.
Read zero_codes(Stored how, uint32_t n, uint32_t kept) {
  fixture::Chunk element(INT32, n, 1, STORED);
  element.node.name = "c.element";
  put_zeros(element, kSelection, 4 * uint64_t{n}, how).add(kData, Bytes(4));
  return one_list(element, kept);
}

// An element column of `n` empty lists.
Read zero_offsets(Stored how, uint32_t n, uint32_t kept) {
  fixture::Chunk elements(INT8, 0, 0, IDENTITY);
  elements.node.name = "c.element.element";
  fixture::Chunk inner(ARRAY, n, n, IDENTITY);
  inner.node.name = "c.element";
  put_zeros(inner, kData, 4 * (uint64_t{n} + 1), how);
  inner.node.children.push_back(elements.done());
  return one_list(inner, kept);
}

// Strings of 128 zero bytes: few slots beside a large arena.
Read zero_strings(Stored how, uint32_t n, uint32_t kept) {
  const uint32_t length = 128;
  const uint8_t zeros[length] = {};
  const uint32_t prefix = tolvek_string_prefix(zeros, length);
  std::vector<uint32_t> offsets(n);
  for (uint32_t i = 0; i < n; ++i) offsets[i] = i * length;
  fixture::Chunk c(VARCHAR, 2, n, STORED);
  c.add(kSelection, fixture::raw(std::vector<uint32_t>{0, kept - 1}))
      .add(kSlotLane0, fixture::raw(std::vector<uint32_t>(n, length)))
      .add(kSlotLane0 + 1, fixture::raw(std::vector<uint32_t>(n, prefix)))
      .add(kSlotLane0 + 2, fixture::raw(std::vector<uint32_t>(n, 0)))
      .add(kSlotLane0 + 3, fixture::raw(offsets));
  c.node.slot_count = n;
  c.node.arena_used = uint64_t{n} * length;
  return read(put_zeros(c, kArena, c.node.arena_used, how));
}

// A read refused in windows gives back to the system everything it held
// before it is made again, whatever the allocator keeps: a block kept for
// reuse that the read made again cannot use would stay resident beside it.
// So it keeps no more for reuse than the read it is made again as, made at
// once: for a column of one section, the read of every row, which reads the
// section whole; for a string column, which keeps its slots cut and reads
// only its arena whole, the same read of an arena in a frame whose window is
// above what windows hold. A row for each block a refused read gives back,
// the part it read in windows, of 32 MiB or more: the allocator keeps a
// block that large, and no request that misses gives it back to the system.
// A quarter of each section is kept, so that the part is read in windows (a
// third or more would be read whole), and no block the read made again asks
// for is one the part could serve.
TEST(WindowedDecode, ARefusedReadKeepsNothingOfItsOwnForReuse) {
  struct RetryPath {
    const char* name;
    Read (*read)(Stored, uint32_t n, uint32_t kept);
    uint32_t n;
    bool string_column;  // made again, it keeps its slots cut
  };
  const RetryPath paths[] = {
      {"a dictionary's values kept", zero_dictionary, 16u << 20, false},
      {"an element column's selection", zero_codes, 32u << 20, false},
      {"list offsets", zero_offsets, (32u << 20) - 1, false},  // n + 1 offsets: 128 MiB
      {"delta sums", delta_dictionary, 16u << 20, false},
      {"a string column's block of slots and arena", zero_strings, 1u << 20, true},
  };
  for (const RetryPath& p : paths) {
    SCOPED_TRACE(p.name);
    const uint32_t kept = p.n / 4;
    kept_for_reuse();
    const Read refused = p.read(Stored::kDamaged, p.n, kept);
    const uint64_t kept_refused = kept_for_reuse();
    const Read again = p.string_column ? p.read(Stored::kDamagedWide, p.n, kept)
                                       : p.read(Stored::kDamaged, p.n, p.n);
    const uint64_t kept_again = kept_for_reuse();
    ASSERT_FALSE(again.status.ok());
    EXPECT_EQ(refused.status.code, again.status.code);
    EXPECT_EQ(refused.status.message, again.status.message);
    EXPECT_LE(kept_refused, kept_again);
  }
}

// A section in a frame of a legacy zstd format (0.7, of a 128 MiB window,
// 1 MiB of values) is refused as it is resolved, however much of it is read:
// decoding part of it in windows, the library's legacy decoder would take
// the frame's window from the system allocator, unpriced and uncounted,
// where decoding all of it takes none.
TEST(WindowedDecode, ALegacyFrameIsRefusedHoweverMuchOfItIsRead) {
  const uint32_t n = 1u << 17;
  const Bytes frame = fixture::zstd_legacy_runs(7, 8, 0, 27);
  for (uint32_t kept : {1u, n / 8, n}) {
    SCOPED_TRACE(kept);
    fixture::Chunk c(INT64, 2, n, STORED);
    c.add(kSelection, fixture::raw(std::vector<uint32_t>{0, kept - 1}));
    c.entries.push_back(
        fixture::append_stored(c.file, kData, frame, PLAIN, CODEC_ZSTD, 8 * n, 8 * n));
    const Read r = read(c);
    EXPECT_EQ(r.status.code, Code::Malformed);
    EXPECT_EQ(r.status.message,
              "zstd section holds a frame of a legacy format (magic number 0xFD2FB527), not a "
              "standard zstd frame");
  }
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
// a string column's slot lanes, 1 MiB each in frames of a 128 KiB window, so
// that windows hold less than a whole decode), with every allocation from
// the k-th on failing, for every k until the read succeeds: the feed's
// window, the decoder and the decoder's own window each fail as
// OutOfMemory, never as a damaged section, and never end the process.
TEST(WindowedDecode, EveryAllocationThatFailsIsOutOfMemory) {
  const uint32_t count = 1u << 18;
  std::vector<uint32_t> values(count);
  for (uint32_t i = 0; i < count; ++i) values[i] = i / 4;
  fixture::Chunk dictionary(INT32, 2, count, STORED);
  dictionary.add(kSelection, fixture::raw(std::vector<uint32_t>{0, 1}))
      .add_zstd_frame(kData, fixture::raw(values), {.window_log = 17});
  fixture::Chunk strings(VARCHAR, 2, count, STORED);
  strings.add(kSelection, fixture::raw(std::vector<uint32_t>{0, 1}));
  for (uint16_t k = 0; k < 4; ++k) {
    std::vector<uint32_t> lane(count, kStringInlineMax);
    if (k > 0) {
      for (uint32_t i = 0; i < count; ++i) lane[i] = (i / 8 + k) * 0x01010101u;
    }
    strings.add_zstd_frame(static_cast<uint16_t>(kSlotLane0 + k), fixture::raw(lane), {.window_log = 17});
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
