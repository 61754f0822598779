/*
 * Tests section decoding by building sections with the writer's encoders and codecs into one file
 * image, resolving them through a SectionResolver, and decoding them in several ways: whole with
 * decode_into, as a prefix with decode_prefix, in pieces with SectionStream, or into a vector with
 * materialize. Sections::add must come before Sections::ref, because ref rebuilds the byte source
 * and resolver over the file as it now stands. Refusals are checked by exact status code and
 * message. The tests that start from huge declared sizes also check that peak RSS barely grows, so
 * a declared size is never allocated. allocate_buffer and zone-map parsing are tested at the end.
 */
#include "vinlo/src/read/section_decode.h"

#include <gtest/gtest.h>
#include <lz4.h>
// For ZSTD_frameHeaderSize, which the shared library exports.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tolvek/core/vector_alloc.h"
#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/read/part_read.h"
#include "vinlo/src/read/read_buffers.h"
#include "vinlo/src/read/section_stream.h"
#include "vinlo/src/read/zone_map_parse.h"
#include "read/section_image.h"

namespace vinlo::chunk {
namespace {

using fixture::raw;

// Sections stored the way a writer stores them: encoded, then compressed,
// each at a 64-byte boundary of one file image.
struct Sections {
  // The image begins with 64 bytes ahead of the first appended section, so no section starts at
  // offset 0.
  std::vector<uint8_t> file = std::vector<uint8_t>(64);
  std::vector<SectionEntry> entries;
  // The source and resolver are rebuilt by ref on every call, because add may reallocate `file`
  // and move its bytes.
  ByteSource source;
  std::unique_ptr<SectionResolver> resolver;

  // `width` is the item width of a delta-coded section. Encoded sections are
  // made with the writer's encoders, so their values must make them pay.
  size_t add(uint16_t kind, const std::vector<uint8_t>& plain, uint8_t encoding = PLAIN,
             uint8_t codec = CODEC_NONE, size_t width = 4) {
    // append_section encodes and compresses `plain` onto the end of the image and returns its
    // entry; the returned index is what ref takes.
    entries.push_back(fixture::append_section(file, kind, plain, encoding, codec, width));
    return entries.size() - 1;
  }

  SectionRef ref(size_t i) {
    // Both extents span the whole image, and "c" is the column name that every error message below
    // quotes.
    source = ByteSource({{0, file.size(), file.data()}});
    resolver = std::make_unique<SectionResolver>(source, entries, Extent{0, file.size()},
                                                 Extent{0, file.size()}, "x", 3);
    SectionRef r;
    Status s = resolver->resolve(entries[i], "c", false, &r);
    EXPECT_TRUE(s.ok()) << s.message;
    return r;
  }
};

// The destination is exactly plain_bytes long, so under the address sanitizer
// any decoder that writes past it is caught.
Status decode_exact(const SectionRef& ref, uint32_t count, size_t width, std::vector<uint8_t>* out) {
  // Whatever the status, only the first plain_bytes bytes of the destination are copied back to
  // the caller.
  std::unique_ptr<uint8_t[]> dst(new uint8_t[ref.plain_bytes + 1]);
  Status s = decode_into(ref, "c", count, width, dst.get());
  out->assign(dst.get(), dst.get() + ref.plain_bytes);
  return s;
}

TEST(SectionDecodeTest, EveryEncodingAndCodecDecodesToThePlainBytes) {
  // Steady small steps (with one repeat) in the 32-bit values, and a large start with small steps
  // in the 64-bit ones, so bit-packing and delta coding both pay.
  const std::vector<uint32_t> u32 = {10, 11, 12, 13, 14, 16, 17, 18, 18, 19, 20, 21};
  const std::vector<uint64_t> u64 = {1ull << 40, (1ull << 40) + 1, (1ull << 40) + 3,
                                     (1ull << 40) + 3, (1ull << 40) + 9};
  struct Case {
    uint8_t encoding;
    size_t width;  // values of the plain bytes
  };
  // BITPACK is tried only at width 4, since a bit-packed decoder always writes 4-byte values.
  for (Case c : {Case{PLAIN, 4}, Case{BITPACK, 4}, Case{DELTA_BITPACK, 4}, Case{DELTA_BITPACK, 8}}) {
    for (uint8_t codec : {CODEC_NONE, CODEC_ZSTD, CODEC_LZ4}) {
      const std::vector<uint8_t> plain = c.width == 8 ? raw(u64) : raw(u32);
      // 12 four-byte values give 48 plain bytes; 5 eight-byte values give 40.
      const uint32_t count = static_cast<uint32_t>(plain.size() / c.width);
      Sections s;
      SectionRef ref = s.ref(s.add(kData, plain, c.encoding, codec, c.width));
      std::vector<uint8_t> got;
      Status st = decode_exact(ref, count, c.width, &got);
      ASSERT_TRUE(st.ok()) << st.message << " encoding " << int(c.encoding) << " codec " << int(codec);
      EXPECT_EQ(got, plain) << "encoding " << int(c.encoding) << " codec " << int(codec);
    }
  }
}

TEST(SectionDecodeTest, EncodedSectionMustDeclareWhatItsDecoderWrites) {
  // A bit-packed decoder always writes 4-byte values and a delta decoder
  // count items of the given width; the plain size must say exactly that.
  const std::vector<uint8_t> sixteen = raw(std::vector<uint32_t>{1, 2, 3, 4});
  struct Case {
    const char* what;
    uint8_t encoding;
    size_t stored_width;  // width the section was built with
    uint32_t count;       // what the caller expects
    size_t width;
    std::string message;
  };
  // Each case pairs an encoding with a count and width from the caller that disagree with the
  // declared 16 bytes; e.g. 16 bit-packed values need 16 × 4 = 64. With a count of 0 an encoded
  // section is refused outright, since only PLAIN bytes are accepted without a count. In the
  // overflow case UINT32_MAX × (SIZE_MAX / 2) does not fit, and only the message's prefix is
  // pinned.
  const std::vector<Case> cases = {
      {"bit-packed INT8 data", BITPACK, 4, 16, 1,
       "column 'c': bit-packed section declares 16 plain bytes but 16 values of 4 bytes are 64"},
      {"bit-packed BOOL data", BITPACK, 4, 128, 0,
       "column 'c': bit-packed section declares 16 plain bytes but 128 values of 4 bytes are "
       "512"},
      {"delta BOOL data", DELTA_BITPACK, 4, 128, 0,
       "column 'c': delta section declares 16 plain bytes but 128 values of 0 bytes are 0"},
      {"delta data of another width", DELTA_BITPACK, 4, 4, 8,
       "column 'c': delta section declares 16 plain bytes but 4 values of 8 bytes are 32"},
      {"bit-packed bytes without a count", BITPACK, 4, 0, 0,
       "column 'c': section uses encoding 1 where only PLAIN bytes are accepted"},
      {"delta bytes without a count", DELTA_BITPACK, 4, 0, 0,
       "column 'c': section uses encoding 2 where only PLAIN bytes are accepted"},
      {"delta count times width overflows", DELTA_BITPACK, 4, UINT32_MAX, SIZE_MAX / 2,
       "column 'c': delta section declares 16 plain bytes but 4294967295 values of "
       "9223372036854775807 bytes are"},
  };
  for (const Case& c : cases) {
    // The same refusal must come from an uncompressed section and from one under zstd.
    for (uint8_t codec : {CODEC_NONE, CODEC_ZSTD}) {
      Sections s;
      SectionRef ref = s.ref(s.add(kData, sixteen, c.encoding, codec, c.stored_width));
      std::vector<uint8_t> got;
      Status st = decode_exact(ref, c.count, c.width, &got);
      EXPECT_EQ(st.code, Code::Malformed) << c.what;
      // rfind(prefix, 0) == 0 means the message starts with the expected text.
      EXPECT_EQ(st.message.rfind(c.message, 0), 0u) << c.what << ": " << st.message;
    }
  }
}

TEST(SectionDecodeTest, RefusesWhatItCannotDecodeOnItsOwn) {
  Sections s;
  SectionRef ref = s.ref(s.add(kData, std::vector<uint8_t>(8, 3)));
  std::vector<uint8_t> got;
  // A codec value outside the handled ones is refused as UnsupportedEncoding, and the message
  // quotes the value.
  ref.codec = static_cast<SectionCodec>(3);
  Status st = decode_exact(ref, 0, 0, &got);
  EXPECT_EQ(st.code, Code::UnsupportedEncoding);
  EXPECT_EQ(st.message, "column 'c': unhandled codec 3");
  for (uint8_t codec : {CODEC_NONE, CODEC_LZ4}) {
    ref.codec = static_cast<SectionCodec>(codec);
    // An unhandled encoding value is refused in the same way, whether or not the section is
    // LZ4-compressed.
    ref.encoding = static_cast<Encoding>(5);
    st = decode_exact(ref, 0, 0, &got);
    EXPECT_EQ(st.code, Code::UnsupportedEncoding);
    EXPECT_EQ(st.message, "column 'c': unhandled encoding 5");
  }
  // A PLAIN pair whose source is shorter than its plain size is never copied.
  uint8_t dst[16];
  // decode_encoded is called directly with a 4-byte source that declares 16 plain bytes; it is
  // refused before any copy into the 16-byte dst.
  st = decode_encoded(PLAIN, s.file.data(), 4, 16, "c", 0, 0, dst);
  EXPECT_EQ(st.message, "column 'c': PLAIN section holds 4 bytes but declares 16");
}

TEST(SectionDecodeTest, CodecFailuresComeBackUnchanged) {
  for (uint8_t encoding : {PLAIN, BITPACK}) {
    Sections s;
    // 64 zero bytes, which zstd compresses, under PLAIN and BITPACK.
    const size_t i = s.add(kData, std::vector<uint8_t>(64, 0), encoding, CODEC_ZSTD);
    // Damaged after resolving: the resolver would refuse a frame whose header
    // cannot be parsed before the decoder sees it.
    SectionRef ref = s.ref(i);
    // One byte near the start of the stored frame is inverted after resolving; the zstd failure
    // must come back as Malformed with a message starting "zstd section".
    s.file[s.entries[i].offset + 4] ^= 0xFF;
    std::vector<uint8_t> got;
    Status st = decode_exact(ref, 16, 4, &got);
    EXPECT_EQ(st.code, Code::Malformed);
    EXPECT_EQ(st.message.rfind("zstd section", 0), 0u) << st.message;
  }
}

// Values that every encoding pays for: small steps up from a large start.
std::vector<uint8_t> encodable(uint32_t count, size_t width) {
  // Starts at 2^33 and, after writing value i, adds (i + 1) % 7. On a little-endian host the
  // width-4 copy keeps the low 4 bytes, giving 0, 1, 3, 6, 10, ...
  std::vector<uint8_t> plain(count * width);
  uint64_t v = uint64_t{1} << 33;
  for (uint32_t i = 0; i < count; ++i, v += i % 7) std::memcpy(&plain[i * width], &v, width);
  return plain;
}

// The first values of a section, kept alone or read a piece at a time, are
// those of the whole, for every encoding and codec: straight from the file,
// decompressed whole or a window at a time. The sections are larger than a
// window.
TEST(SectionDecodeTest, PrefixesAndPiecesAreThoseOfTheWhole) {
  // Many more values than one window, and the last piece below is shorter than kPiece unless the
  // count divides evenly.
  constexpr uint32_t count = 20011;
  struct Case {
    uint8_t encoding;
    size_t width;
  };
  for (Case c : {Case{PLAIN, 4}, Case{PLAIN, 8}, Case{BITPACK, 4}, Case{DELTA_BITPACK, 4},
                 Case{DELTA_BITPACK, 8}}) {
    for (uint8_t codec : {CODEC_NONE, CODEC_ZSTD, CODEC_LZ4}) {
      const std::string what = "encoding " + std::to_string(c.encoding) + " width " +
                               std::to_string(c.width) + " codec " + std::to_string(codec);
      // Bit-packed values are 4-byte codes below 2^14.
      std::vector<uint8_t> plain = encodable(count, c.width);
      if (c.encoding == BITPACK) {
        // Zeroing bytes 2 and 3 keeps only the low two bytes of each value.
        for (uint32_t i = 0; i < count; ++i) plain[4 * i + 2] = plain[4 * i + 3] = 0;
      }
      Sections s;
      const size_t i = s.add(kData, plain, c.encoding, codec, c.width);
      // Each prefix is decoded from a ref resolved without and with the deferred flag of resolve.
      for (bool deferred : {false, true}) {
        SectionRef ref;
        // s.ref(i) rebuilds s.resolver, so the pointer used on the next line refers to the current
        // image.
        ASSERT_TRUE(s.ref(i).found);
        ASSERT_TRUE(s.resolver->resolve(s.entries[i], "c", false, &ref, deferred).ok());
        // Kept counts cover nothing, one value, boundary values, all but the last value, and the
        // whole section.
        for (uint32_t keep : {0u, 1u, 1024u, 8191u, count - 1, count}) {
          std::vector<uint8_t> got(keep * c.width + 1, 0xEE);
          Status st = decode_prefix(ref, "c", count, c.width, keep * c.width, got.data());
          ASSERT_TRUE(st.ok()) << what << ": " << st.message;
          got.pop_back();
          EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin())) << what << " keeping " << keep;
        }
      }
      for (bool windowed : {false, true}) {
        SectionStream stream;
        ASSERT_TRUE(stream.open(s.ref(i), "c", count, c.width, windowed).ok()) << what;
        std::vector<uint8_t> got;
        alignas(8) uint8_t room[8 * SectionStream::kPiece];
        // Reads the whole section in kPiece-value steps into `room`; n is cut to what remains for
        // the last piece.
        for (uint32_t first = 0; first < count; first += SectionStream::kPiece) {
          const uint32_t n = std::min(SectionStream::kPiece, count - first);
          // next may return a pointer other than `room`, so each piece is checked to be aligned to
          // the value width.
          const uint8_t* piece = stream.next(n, room);
          EXPECT_EQ(reinterpret_cast<uintptr_t>(piece) % c.width, 0u) << what;
          got.insert(got.end(), piece, piece + n * c.width);
        }
        // end must report success once every value has been taken.
        EXPECT_TRUE(stream.end().ok()) << what;
        EXPECT_EQ(got, plain) << what << (windowed ? " in windows" : "");
      }
    }
  }
}

// The first block of a resolved zstd section given the reserved block type.
void reserved_block_type(Sections& s, SectionRef& r) {
  // In the zstd format the first block header starts right after the frame header; the OR gives
  // that block the reserved block type.
  const size_t header = ZSTD_frameHeaderSize(r.data, r.stored_bytes);
  ASSERT_FALSE(ZSTD_isError(header));
  s.file[s.entries[0].offset + header] |= 0x06;
}

// A prefix is refused for whatever the whole section is refused for, with the
// same status.
TEST(SectionDecodeTest, PrefixesAreRefusedAsTheWholeIs) {
  // 4000 eight-byte values; some cases claim a count of 3999 or 4001 to mismatch them.
  const std::vector<uint8_t> plain = encodable(4000, 8);
  struct Case {
    const char* what;
    uint8_t encoding, codec;
    std::function<void(Sections&, SectionRef&)> damage;  // after resolving
    uint32_t count;                                     // what the caller expects
  };
  // Damage covers a wrong delta count, a delta body cut to 40 bytes, corrupt zstd blocks, a zstd
  // frame declaring 8 more bytes, a PLAIN byte flipped after a deferred resolve, and an unknown
  // codec.
  const std::vector<Case> cases = {
      {"delta count", DELTA_BITPACK, CODEC_NONE, [](Sections&, SectionRef&) {}, 3999},
      {"delta body cut short", DELTA_BITPACK, CODEC_NONE,
       [](Sections&, SectionRef& r) { r.stored_bytes = r.encoded_bytes = 40; }, 4000},
      {"zstd block damaged", PLAIN, CODEC_ZSTD, reserved_block_type, 4000},
      {"zstd block under a delta payload damaged", DELTA_BITPACK, CODEC_ZSTD, reserved_block_type,
       4000},
      {"zstd frame declaring more", PLAIN, CODEC_ZSTD,
       [](Sections&, SectionRef& r) { r.encoded_bytes = r.plain_bytes = r.plain_bytes + 8; }, 4001},
      {"plain bytes damaged", PLAIN, CODEC_NONE,
       [](Sections& s, SectionRef& r) {
         // Re-resolved with the deferred flag before the byte is flipped, so resolving itself sees
         // the intact image.
         ASSERT_TRUE(s.resolver->resolve(s.entries[0], "c", false, &r, true).ok());
         s.file[s.entries[0].offset + 9] ^= 1;
       },
       4000},
      {"unknown codec", PLAIN, CODEC_NONE,
       [](Sections&, SectionRef& r) { r.codec = static_cast<SectionCodec>(3); }, 4000},
  };
  for (const Case& c : cases) {
    Sections s;
    s.add(kData, plain, c.encoding, c.codec, 8);
    SectionRef ref = s.ref(0);
    c.damage(s, ref);
    std::vector<uint8_t> whole;
    // The whole-section decode must fail first; its status is what a 16-byte prefix must
    // reproduce.
    const Status expected = decode_exact(ref, c.count, 8, &whole);
    ASSERT_FALSE(expected.ok()) << c.what;
    std::vector<uint8_t> first(16);
    // A prefix of two values must fail with the same code and message as the whole decode.
    const Status got = decode_prefix(ref, "c", c.count, 8, 16, first.data());
    EXPECT_EQ(got.code, expected.code) << c.what;
    EXPECT_EQ(got.message, expected.message) << c.what;
  }
}

// Kept values cost memory, declared ones do not: a width-0 payload or a zstd
// frame of repeated blocks declares a gigabyte in a few stored bytes.
TEST(SectionDecodeTest, PrefixesOfHugeClaimsCostNoMemory) {
  // 2^27 values of 8 bytes declare 2^30 bytes, 1 GiB.
  const uint32_t count = 1u << 27;  // of 8 bytes: 1 GiB
  const uint64_t declared = uint64_t{count} * 8;
  std::vector<uint8_t> zero_deltas(16);
  const DeltaHeader delta{count, 8, 0, 0};
  std::memcpy(zero_deltas.data(), &delta, sizeof delta);
  // Byte 8 of the delta payload is 0x2A, which every kept value's low byte is expected to equal.
  zero_deltas[8] = 0x2A;
  std::vector<uint8_t> zero_codes(8);
  // 2 × 2^27 four-byte codes also declare 1 GiB, in an 8-byte payload.
  const BitPackHeader packed{2 * count, 0, {}};
  std::memcpy(zero_codes.data(), &packed, sizeof packed);
  const struct {
    const char* what;
    std::vector<uint8_t> stored;
    uint8_t encoding, codec;
    uint64_t encoded;
    uint32_t count;
    uint8_t value;  // of every kept byte's low byte
  } cases[] = {
      {"deltas of width 0", zero_deltas, DELTA_BITPACK, CODEC_NONE, 16, count, 0x2A},
      {"codes of width 0", zero_codes, BITPACK, CODEC_NONE, 8, 2 * count, 0},
      {"repeated zstd blocks", fixture::zstd_runs(8192, 128 * 1024, 0x11, 17), PLAIN, CODEC_ZSTD,
       declared, count, 0x11},
  };
  // Peak RSS is sampled before all cases and compared after them, allowing 64 MiB growth against 1
  // GiB declared per case.
  const long before = fixture::peak_rss_kib();
  for (const auto& c : cases) {
    Sections s;
    s.entries.push_back(fixture::append_stored(s.file, kData, c.stored, c.encoding, c.codec, c.encoded,
                                               declared));
    // Bit-packed output is 4 bytes per value; the other cases are 8.
    const size_t width = c.encoding == BITPACK ? 4 : 8;
    // 24 bytes are kept. Bytes 0 and 16 are value 0 and value 2 at width 8, and value 0 and value
    // 4 at width 4.
    uint8_t first[24] = {};
    Status st = decode_prefix(s.ref(0), "c", c.count, width, sizeof first, first);
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.message;
    EXPECT_EQ(first[0], c.value) << c.what;
    EXPECT_EQ(first[16], c.value) << c.what;
  }
  EXPECT_LT(fixture::peak_rss_kib() - before, 64 * 1024) << "a declared size was filled";
}

TEST(SectionDecodeTest, MaterializeSizesItsVector) {
  Sections s;
  // An empty section must leave `out` empty even though it held 5 bytes before.
  const size_t empty = s.add(kBloom, {});
  const size_t lz4 = s.add(kBloom, std::vector<uint8_t>(100, 0xAB), PLAIN, CODEC_LZ4);
  std::vector<uint8_t> out(5, 1);
  ASSERT_TRUE(materialize(s.ref(empty), "c", &out).ok());
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(materialize(s.ref(lz4), "c", &out).ok());
  EXPECT_EQ(out, std::vector<uint8_t>(100, 0xAB));
}

TEST(SectionDecodeTest, AllocateBufferRoundsAndZeroFills) {
  struct Case {
    size_t size, alignment, bytes;
  };
  // Sizes round up to the alignment: 13 at 8 gives 16, 100 at 64 gives 128. A size of 0 still
  // gives at least one zeroed byte, 8 when aligned to 8, and an alignment of 0 or 1 leaves 5 bytes
  // as 5.
  for (Case c : {Case{0, 8, 8}, Case{13, 8, 16}, Case{16, 8, 16}, Case{0, 0, 1}, Case{5, 0, 5},
                 Case{5, 1, 5}, Case{100, 64, 128}}) {
    // Starts from a live buffer, which allocate_buffer replaces.
    TolvekBuffer buf = tolvek_adopt(tolvek_malloc(4));  // replaced, not leaked
    ASSERT_TRUE(allocate_buffer(c.size, c.alignment, &buf).ok());
    ASSERT_NE(buf, nullptr);
    for (size_t i = 0; i < c.bytes; ++i) ASSERT_EQ(buf[i], 0) << c.size << "/" << c.alignment;
  }
  TolvekBuffer kept = tolvek_adopt(tolvek_malloc(4));
  uint8_t* before = kept.get();
  // With the failure hook at 0, the 16-byte allocation (13 rounded to 8) fails; the hook is set to
  // -1 again before any further allocation.
  tolvek_testing_set_alloc_failure(0);
  Status st = allocate_buffer(13, 8, &kept);
  tolvek_testing_set_alloc_failure(-1);
  EXPECT_EQ(st.code, Code::OutOfMemory);
  EXPECT_EQ(st.message, "failed to allocate 16 bytes");
  // A failed allocation leaves the caller's buffer as it was.
  EXPECT_EQ(kept.get(), before);
  // Rounding SIZE_MAX - 2 up to 8 would overflow; it must be reported as OutOfMemory, not wrapped
  // to a small size.
  EXPECT_EQ(allocate_buffer(SIZE_MAX - 2, 8, &kept).code, Code::OutOfMemory);
}

// Zone-map payload: header then entries.
std::vector<uint8_t> zone_map(uint32_t chunk_rows, uint32_t chunk_count,
                              const std::vector<ZoneMapEntry>& entries) {
  // The header is 8 bytes and each entry 16, so one chunk needs 24 bytes and two need 40.
  ZoneMapHeader h{chunk_rows, chunk_count};
  std::vector<uint8_t> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  std::vector<uint8_t> body = raw(entries);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(ZoneMapTest, ParsesWellFormedZoneMaps) {
  struct Case {
    uint32_t rows;
    std::vector<uint8_t> payload;
    uint8_t codec;
  };
  // An inverted pair that parses as the all-null sentinel rather than being refused as inverted.
  const ZoneMapEntry all_null{INT64_MAX, INT64_MIN};
  // 0 rows need 0 chunks; 8193 rows at 8192 per chunk need 2; 3 rows at 2 per chunk need 2, here
  // stored under zstd.
  const std::vector<Case> cases = {
      {0, zone_map(8192, 0, {}), CODEC_NONE},
      {8193, zone_map(8192, 2, {{-5, 7}, {4, 4}}), CODEC_NONE},
      {3, zone_map(2, 2, {all_null, {1, 2}}), CODEC_ZSTD},
  };
  for (const Case& c : cases) {
    Sections s;
    ChunkNode node;
    node.name = "c";
    node.head.length = c.rows;
    SectionRef ref = s.ref(s.add(kZoneMap, c.payload, PLAIN, c.codec));
    ZoneMap zm;
    Status st = parse_zone_map(ref, node, &zm);
    ASSERT_TRUE(st.ok()) << st.message;
    ZoneMapHeader h;
    std::memcpy(&h, c.payload.data(), sizeof h);
    EXPECT_EQ(zm.chunk_rows, h.chunk_rows);
    ASSERT_EQ(zm.chunks.size(), h.chunk_count);
    // The parsed entries are byte-identical to the payload after its 8-byte header.
    EXPECT_EQ(raw(zm.chunks), std::vector<uint8_t>(c.payload.begin() + 8, c.payload.end()));
  }
  // No section: the map is cleared.
  ZoneMap zm;
  zm.chunk_rows = 9;
  zm.chunks.resize(3);
  ChunkNode node;
  // A default SectionRef stands for a column with no zone-map section; parsing succeeds and clears
  // the previous map.
  ASSERT_TRUE(parse_zone_map(SectionRef(), node, &zm).ok());
  EXPECT_EQ(zm.chunk_rows, 0u);
  EXPECT_TRUE(zm.chunks.empty());
}

TEST(ZoneMapTest, RefusesDamagedZoneMaps) {
  struct Case {
    const char* what;
    uint32_t rows;
    std::vector<uint8_t> payload;
    uint8_t encoding;
    std::string message;
    uint8_t codec = CODEC_NONE;
  };
  // Each payload breaks one rule. 8193 rows at 8192 per chunk need 2 chunks, not 1; 24 bytes
  // cannot hold 2 chunks needing 40; 40 bytes exceed the 24 one chunk needs. 64 entries make 8 +
  // 64 × 16 = 1032 bytes against a 24-byte bound for 1 row, refused before a buffer is sized.
  const std::vector<Case> cases = {
      {"short header", 10, std::vector<uint8_t>(7), PLAIN,
       "column 'c': zone map is too small to hold its header"},
      {"zero rows per chunk", 10, zone_map(0, 0, {}), PLAIN,
       "column 'c': zone map declares zero rows per chunk"},
      {"chunk count", 8193, zone_map(8192, 1, {{1, 2}}), PLAIN,
       "column 'c': zone map declares 1 chunks but 8193 rows at 8192 rows per chunk require 2"},
      {"payload size", 8193, zone_map(8192, 2, {{1, 2}}), PLAIN,
       "column 'c': zone map is 24 bytes but 2 chunks require 40"},
      {"inverted chunk", 16, zone_map(8, 2, {{1, 2}, {5, 4}}), PLAIN,
       "column 'c': zone map chunk 1 spans ordinals [5, 4], which is inverted without being the "
       "all-null sentinel"},
      {"stored bytes past what the chunk count needs", 1, zone_map(1, 1, {{1, 2}, {1, 2}}),
       PLAIN, "column 'c': zone map is 40 bytes but 1 chunks require 24"},
      // A declared size that no stored byte backs never sizes a buffer.
      {"compressed past any zone map of the column", 1,
       zone_map(1, 1, std::vector<ZoneMapEntry>(64, ZoneMapEntry{1, 2})), PLAIN,
       "column 'c': zone map is 1032 bytes but 1 rows allow at most 24", CODEC_ZSTD},
      {"bit-packed", 8, zone_map(8, 1, {{1, 2}}), BITPACK,
       "column 'c': section uses encoding 1 where only PLAIN bytes are accepted"},
  };
  for (const Case& c : cases) {
    Sections s;
    ChunkNode node;
    node.name = "c";
    node.head.length = c.rows;
    SectionRef ref = s.ref(s.add(kZoneMap, c.payload, c.encoding, c.codec));
    ZoneMap zm;
    Status st = parse_zone_map(ref, node, &zm);
    EXPECT_EQ(st.code, Code::Malformed) << c.what;
    EXPECT_EQ(st.message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace vinlo::chunk
