/*
 * Tests of SectionResolver and ByteSource, built on Image, a 1024-byte patterned file image with
 * data extent [64, 512) and index extent [512, 1024). Each test hands well-formed entries from
 * Image::entry to a resolver, damages one field or places chosen bytes, and checks the Status code
 * and exact message. ChunkHead values from slices pick which entries find, find_index and
 * check_kinds look at. Later tests place real or hand-laid zstd frames in the image to check the
 * decode bounds and the refusal of legacy frames.
 */
#include "vinlo/src/read/section_resolver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "read/section_image.h"
#include "vinlo/src/common/checksum.h"

#include <zstd.h>

#include <algorithm>

namespace vinlo::chunk {
namespace {

// A file image of 1024 bytes whose data extent is [64, 512) and index extent
// [512, 1024), with one section entry per test case.
struct Image {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(1024);
  std::vector<SectionEntry> entries;
  ByteSource source;

  Image() {
    // i * 7 + 1 wraps modulo 256, so the content varies with position. A checksum taken at one
    // offset fails at most others, which the offset cases rely on.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    // Set here rather than in a member initializer list so the single range [0, 1024) points at
    // the bytes just filled; any offset in the image can then be found.
    source = ByteSource({{0, bytes.size(), bytes.data()}});
  }
  // A well-formed PLAIN entry over [offset, offset + n).
  SectionEntry entry(uint16_t kind, uint64_t offset, uint64_t n) const {
    SectionEntry e;
    e.kind = kind;
    e.offset = offset;
    e.stored_bytes = e.encoded_bytes = e.plain_bytes = n;
    // The checksum is taken over the image's own bytes, so an entry passes resolve until a test
    // damages it. offset + n must stay within the 1024 bytes.
    e.checksum = checksum_xxh3_64(bytes.data() + offset, n);
    return e;
  }
  SectionResolver resolver() const {
    // Extents are given as start and length: {64, 448} is [64, 512) and {512, 512} is [512, 1024).
    // The label is what extent messages quote, and the 3 matches the "v3 file" the messages name.
    return SectionResolver(source, entries, {64, 448}, {512, 512}, "column 'c''s extent", 3);
  }
};

ChunkHead slices(uint32_t data_first, uint32_t data_count, uint32_t index_first = 0,
                 uint32_t index_count = 0) {
  // data_first and data_count give the slice [data_first, data_first + data_count) of entries, and
  // likewise for the index pair; the index slice defaults to empty.
  ChunkHead h;
  h.data_first = data_first;
  h.data_count = data_count;
  h.index_first = index_first;
  h.index_count = index_count;
  return h;
}

TEST(ByteSourceTest, LatestStartingCoveringRangeWins) {
  std::vector<uint8_t> a(100), b(150);
  // Handed over unsorted: the source sorts them.
  ByteSource source({{50, 150, b.data()}, {0, 100, a.data()}});
  // Ranges are {start, length, pointer}, so b covers [50, 200) and a covers [0, 100). [60, 90)
  // lies in both, and the one starting later, b, wins: offset 60 - 50 = 10.
  EXPECT_EQ(source.find(60, 30), b.data() + 10);
  // [40, 90) begins before b's start of 50, so only a covers it.
  EXPECT_EQ(source.find(40, 50), a.data() + 40);
  // [150, 250) runs past b's end of 200, and no range covers it.
  EXPECT_EQ(source.find(150, 100), nullptr);
  EXPECT_EQ(source.find(0, 100), a.data());
  EXPECT_EQ(source.find(200, 0), b.data() + 150);  // empty request at the very end
  EXPECT_EQ(source.find(201, 0), nullptr);
  // With no ranges, even an empty request finds nothing.
  EXPECT_EQ(ByteSource().find(0, 0), nullptr);
}

TEST(SectionResolverTest, ResolveReportsTheFirstFailingCheckInOrder) {
  Image img;
  struct Case {
    const char* what;
    std::function<void(SectionEntry&)> damage;
    Code code;
    std::string message;
  };
  // Several cases set two faults to show which check runs first. In "wrapping end" the size is
  // 2^64 - 101, so 128 + size wraps modulo 2^64 to 27, and an end below the start must still count
  // as outside. In "encoded above plain", 16 encoded bytes against 8 plain bytes fails only once
  // the encoding is not PLAIN.
  const std::vector<Case> cases = {
      {"reserved beats unknown encoding",
       [](SectionEntry& e) { e.reserved = 5; e.encoding = 9; }, Code::Malformed,
       "column 'c': section kind 1 has reserved bytes 5, not 0"},
      {"v1 encoding value", [](SectionEntry& e) { e.encoding = 3; }, Code::Malformed,
       "column 'c': section kind 1 uses v1 codec-as-encoding value 3 in a v3 file"},
      {"unknown encoding", [](SectionEntry& e) { e.encoding = 5; }, Code::UnsupportedEncoding,
       "column 'c': section kind 1 uses encoding 5, which this build does not implement"},
      {"encoded above plain",
       [](SectionEntry& e) { e.encoding = BITPACK; e.plain_bytes = 8; }, Code::Malformed,
       "column 'c': section kind 1 declares 16 encoded bytes, more than its 8 plain bytes"},
      {"PLAIN size mismatch beats the codec",
       [](SectionEntry& e) { e.codec = 7; e.plain_bytes = 20; }, Code::Malformed,
       "column 'c': section kind 1 is PLAIN but declares 16 encoded bytes and 20 plain bytes"},
      {"unknown codec", [](SectionEntry& e) { e.codec = 3; }, Code::UnsupportedEncoding,
       "column 'c': section kind 1 uses codec 3, which this build does not implement"},
      {"no codec but stored differs",
       [](SectionEntry& e) { e.stored_bytes = 17; }, Code::Malformed,
       "column 'c': section kind 1 has no codec but declares 17 stored bytes and 16 encoded "
       "bytes"},
      {"extent beats checksum",
       [](SectionEntry& e) { e.offset = 500; e.checksum ^= 1; }, Code::Malformed,
       "column 'c': section kind 1 spans [500, 516) which is outside column 'c''s extent [64, "
       "512)"},
      {"offset below the extent", [](SectionEntry& e) { e.offset = 32; }, Code::Malformed,
       "column 'c': section kind 1 spans [32, 48) which is outside column 'c''s extent [64, "
       "512)"},
      {"wrapping end", [](SectionEntry& e) { e.stored_bytes = e.encoded_bytes = e.plain_bytes = ~0ull - 100; },
       Code::Malformed,
       "column 'c': section kind 1 spans [128, 27) which is outside column 'c''s extent [64, "
       "512)"},
      {"checksum", [](SectionEntry& e) { e.checksum = 42; }, Code::ChecksumMismatch, ""},
  };
  SectionResolver r = img.resolver();
  for (const Case& c : cases) {
    // A fresh entry per case at [128, 144), inside the data extent, so only the case's damage
    // decides the result.
    SectionEntry e = img.entry(kData, 128, 16);
    c.damage(e);
    SectionRef ref;
    Status s = r.resolve(e, "c", false, &ref);
    EXPECT_EQ(s.code, c.code) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(s.message, c.message) << c.what;
    }
  }
  // The checksum message quotes the computed hash, so it is checked apart from the table, with the
  // value saved before it is overwritten.
  SectionEntry e = img.entry(kData, 128, 16);
  const uint64_t computed = e.checksum;
  e.checksum = 42;
  SectionRef ref;
  EXPECT_EQ(r.resolve(e, "c", false, &ref).message,
            "column 'c': section kind 1 fails its checksum (recorded 42, computed " +
                std::to_string(computed) + ")");
}

TEST(SectionResolverTest, IndexExtentAndFetchedRanges) {
  Image img;
  SectionResolver r = img.resolver();
  SectionRef ref;
  // An index section is held to the index extent, and says so.
  Status s = r.resolve(img.entry(kZoneMap, 128, 16), "c", true, &ref);
  EXPECT_EQ(s.message,
            "column 'c': section kind 258 spans [128, 144) which is outside column 'c''s extent "
            "(index) [512, 1024)");
  // Inside the extent but not in any fetched byte.
  ByteSource partial({{0, 256, img.bytes.data()}});
  // Only [0, 256) is fetched. The label "x" does not appear in the message below, since that
  // message names no extent.
  SectionResolver pr(partial, img.entries, {64, 448}, {512, 512}, "x", 3);
  // [300, 316) passes the extent check, so the failure comes only from the fetched ranges.
  s = pr.resolve(img.entry(kData, 300, 16), "c", false, &ref);
  EXPECT_EQ(s.code, Code::Malformed);
  EXPECT_EQ(s.message, "column 'c': section kind 1 at [300, 316) lies in no fetched range");
}

TEST(SectionResolverTest, ResolvedSectionPointsIntoTheFetchedBytes) {
  Image img;
  SectionResolver r = img.resolver();
  SectionRef ref;
  SectionEntry e = img.entry(kData, 128, 16);
  e.encoding = DELTA_BITPACK;
  e.codec = CODEC_LZ4;
  e.plain_bytes = 40;
  // The ref copies the entry's declared sizes, encoding and codec, and data points at the fetched
  // bytes themselves.
  ASSERT_TRUE(r.resolve(e, "c", false, &ref).ok());
  EXPECT_TRUE(ref.found);
  EXPECT_EQ(ref.data, img.bytes.data() + 128);
  EXPECT_EQ(ref.stored_bytes, 16u);
  EXPECT_EQ(ref.encoded_bytes, 16u);
  EXPECT_EQ(ref.plain_bytes, 40u);
  EXPECT_EQ(ref.encoding, DELTA_BITPACK);
  EXPECT_EQ(ref.codec, CODEC_LZ4);

  // A zero-byte section at the very end of its extent: the hash of nothing.
  SectionEntry empty = img.entry(kData, 512, 0);
  EXPECT_EQ(empty.checksum, checksum_xxh3_64("", 0));
  ASSERT_TRUE(r.resolve(empty, "c", false, &ref).ok());
  EXPECT_TRUE(ref.found);
  EXPECT_EQ(ref.stored_bytes, 0u);
}

// A few compressed bytes cannot make the reader allocate gigabytes: a section
// that declares more than its payload could decode to is refused on resolve.
TEST(SectionResolverTest, RefusesSizesTheCompressedPayloadCannotReach) {
  Image img;
  std::vector<uint8_t> zeros(64, 0), frame(ZSTD_compressBound(64));
  // 64 zeros compress to a frame far shorter than 64 bytes, placed at 128 in the data extent.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 3));
  std::copy(frame.begin(), frame.end(), img.bytes.begin() + 128);
  SectionResolver r = img.resolver();
  SectionRef ref;

  SectionEntry fits = img.entry(kData, 128, frame.size());
  fits.codec = CODEC_ZSTD;
  // Declaring exactly what the frame holds passes the bound check.
  fits.encoded_bytes = fits.plain_bytes = 64;
  EXPECT_TRUE(r.resolve(fits, "c", false, &ref).ok());

  // 2^40 = 1099511627776, the number the messages quote.
  const uint64_t huge = uint64_t{1} << 40;
  struct Case {
    uint8_t codec;
    uint64_t offset, stored;
    std::string message;
  };
  // The zstd bound of 64 comes from the frame at 128. At 256 the image holds only patterned bytes,
  // which the library rejects as a frame. For lz4, the 16 patterned bytes give a bound of 4144,
  // far below 2^40.
  for (const Case& c : {
           Case{CODEC_ZSTD, 128, frame.size(),
                "zstd section declares 1099511627776 plain bytes but its " +
                    std::to_string(frame.size()) + " stored bytes decode to at most 64"},
           Case{CODEC_ZSTD, 256, 16, "zstd section failed to decode: Unknown frame descriptor"},
           Case{CODEC_LZ4, 256, 16,
                "lz4 section declares 1099511627776 plain bytes but its 16 stored bytes decode to "
                "at most 4144"},
       }) {
    SectionEntry e = img.entry(kData, c.offset, c.stored);
    e.codec = c.codec;
    e.encoded_bytes = e.plain_bytes = huge;
    Status st = r.resolve(e, "c", false, &ref);
    EXPECT_EQ(st.code, Code::Malformed);
    EXPECT_EQ(st.message, c.message);
  }
}

// A zstd section holds standard frames, and skippable ones, which every
// decoder passes over. A frame of a legacy format, which the library sizes
// and decodes by code of its own that takes its memory unseen, is refused on
// resolve, alone or after a standard frame, so a read of part of the section
// ends as a read of all of it does.
TEST(SectionResolverTest, RefusesZstdFramesOfALegacyFormat) {
  // A standard frame of 64 zeros. The skippable frame is zstd's little-endian skippable magic, a
  // length of 3 and three payload bytes, which count for no content.
  std::vector<uint8_t> zeros(64, 0), standard(ZSTD_compressBound(64));
  standard.resize(ZSTD_compress(standard.data(), standard.size(), zeros.data(), zeros.size(), 3));
  const std::vector<uint8_t> skippable = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 7, 7, 7};
  // Eight legacy RLE blocks of 128 KiB decode to exactly 1 MiB. The last case declares 64 + 128
  // KiB = 64 + mib / 8, the standard frame plus one block.
  const uint64_t mib = uint64_t{1} << 20;
  struct Case {
    std::vector<std::vector<uint8_t>> frames;
    uint64_t plain;
    std::string message;  // empty: resolved
  };
  const std::string legacy = "zstd section holds a frame of a legacy format (magic number ";
  for (const Case& c : {
           Case{{skippable, standard}, 64, ""},
           Case{{standard, skippable}, 64, ""},
           Case{{fixture::zstd_legacy_runs(5, 8, 0)}, mib, legacy + "0xFD2FB525), not a standard zstd frame"},
           Case{{fixture::zstd_legacy_runs(6, 8, 0)}, mib, legacy + "0xFD2FB526), not a standard zstd frame"},
           Case{{fixture::zstd_legacy_runs(7, 8, 0, 27)}, mib,
                legacy + "0xFD2FB527), not a standard zstd frame"},
           Case{{standard, fixture::zstd_legacy_runs(7, 1, 0)}, 64 + mib / 8,
                legacy + "0xFD2FB527), not a standard zstd frame"},
       }) {
    // A fresh image per case, so no earlier case's frames remain.
    Image img;
    std::vector<uint8_t> stored;
    for (const auto& f : c.frames) stored.insert(stored.end(), f.begin(), f.end());
    // Frames are placed at 64, so they must fit the 448 bytes of the data extent.
    ASSERT_LE(stored.size(), 448u);
    std::copy(stored.begin(), stored.end(), img.bytes.begin() + 64);
    SectionEntry e = img.entry(kData, 64, stored.size());
    e.codec = CODEC_ZSTD;
    e.encoded_bytes = e.plain_bytes = c.plain;
    SectionRef ref;
    const Status st = img.resolver().resolve(e, "c", false, &ref);
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << st.message;
    } else {
      EXPECT_EQ(st.code, Code::Malformed);
      EXPECT_EQ(st.message, c.message);
    }
  }
}

TEST(SectionResolverTest, CheckKindsRefusesUnknownRequiredKinds) {
  Image img;
  // Zero-length entries at 64 are enough for kind checks. This first slice covers all ten kinds,
  // none of which is refused.
  for (uint16_t kind : {1, 2, 3, 5, 6, 7, 8, 9, 258, 300}) img.entries.push_back(img.entry(kind, 64, 0));
  SectionResolver r = img.resolver();
  EXPECT_TRUE(r.check_kinds(slices(0, 10), "c").ok());

  // These are pushed after r is built, and the checks below still see them: the resolver reads
  // img.entries as it stands at each call.
  img.entries.push_back(img.entry(kStringSlots, 64, 0));
  img.entries.push_back(img.entry(10, 64, 0));
  Status s = r.check_kinds(slices(0, 11), "c");
  EXPECT_EQ(s.code, Code::Malformed);
  EXPECT_EQ(s.message,
            "column 'c' carries the v1 kStringSlots section in a v3 file, which stores slot lanes");
  // Entry 11 alone is kind 10, an unknown required kind.
  s = r.check_kinds(slices(11, 1), "c");
  EXPECT_EQ(s.code, Code::UnsupportedSection);
  EXPECT_EQ(s.message,
            "column 'c' carries required section kind 10, which this build does not implement; "
            "the column cannot be reconstructed without it");
  // [11, 13) needs 13 entries but only 12 exist.
  s = r.check_kinds(slices(11, 2), "c");
  EXPECT_EQ(s.code, Code::Malformed);
  EXPECT_EQ(s.message, "column 'c' references sections [11, 13) but only 12 exist");
}

TEST(SectionResolverTest, FindLooksOnlyAtItsSliceAndRefusesDuplicates) {
  Image img;
  // Two kData entries, at slice positions 0 and 2, with kValidity between them.
  img.entries = {img.entry(kData, 64, 8), img.entry(kValidity, 128, 4), img.entry(kData, 192, 8)};
  SectionResolver r = img.resolver();
  SectionRef ref;
  // Slice [0, 2) holds only the first kData, so no duplicate is seen.
  ASSERT_TRUE(r.find(slices(0, 2), "c", kData, &ref).ok());
  EXPECT_EQ(ref.data, img.bytes.data() + 64);
  // A kind absent from the slice is not an error; the ref reports not found.
  ASSERT_TRUE(r.find(slices(0, 2), "c", kSelection, &ref).ok());
  EXPECT_FALSE(ref.found);

  // Entries are resolved as they are met, so the first kData fills ref before the second is found
  // to duplicate it.
  Status s = r.find(slices(0, 3), "c", kData, &ref);
  EXPECT_EQ(s.message, "column 'c' has two sections of kind 1");
  EXPECT_TRUE(ref.found);  // the first one had resolved

  // Changing the shared entries after r was built is enough to fail the first resolve.
  img.entries[0].checksum ^= 1;  // the first fails before the duplicate is seen
  s = r.find(slices(0, 3), "c", kData, &ref);
  EXPECT_EQ(s.code, Code::ChecksumMismatch);

  s = r.find(slices(2, 5), "c", kData, &ref);
  EXPECT_EQ(s.message, "column 'c' references sections [2, 7) but only 3 exist");
}

TEST(SectionResolverTest, FindIndexSkipsUnknownKindsAndRefusesRequiredOnes) {
  Image img;
  // Positions 1 to 4 lie in the index extent. Entry 1 has the reserved index kind, entries 2 and 3
  // are duplicate zone maps, and entry 4 is kValidity, kind 3.
  img.entries = {img.entry(kData, 64, 8), img.entry(kReservedIndexKind, 512, 8),
                 img.entry(kZoneMap, 576, 8), img.entry(kZoneMap, 640, 8),
                 img.entry(kValidity, 704, 8)};
  SectionResolver r = img.resolver();
  SectionRef ref;
  // Index slice [1, 3) skips the reserved kind and finds the zone map at 576.
  ASSERT_TRUE(r.find_index(slices(0, 1, 1, 2), "c", kZoneMap, &ref).ok());
  EXPECT_EQ(ref.data, img.bytes.data() + 576);
  ASSERT_TRUE(r.find_index(slices(0, 1, 1, 2), "c", kBloom, &ref).ok());
  EXPECT_FALSE(ref.found);

  // Widening to [1, 4) takes in the second zone map at 640.
  EXPECT_EQ(r.find_index(slices(0, 1, 1, 3), "c", kZoneMap, &ref).message,
            "column 'c' has two index sections of kind 258");
  // A required kind in the index slice fails every lookup, whatever is asked.
  for (SectionKind kind : {kBloom, kZoneMap}) {
    // Slice [4, 5) holds only kValidity, which is refused whatever kind is asked for.
    Status s = r.find_index(slices(0, 1, 4, 1), "c", kind, &ref);
    EXPECT_EQ(s.message,
              "column 'c': required section kind 3 appears in the index slice, where an unknown "
              "kind would be skipped");
  }
  // [4, 6) needs six entries, but the image has five.
  EXPECT_EQ(r.find_index(slices(0, 1, 4, 2), "c", kZoneMap, &ref).message,
            "column 'c' references index sections [4, 6) but only 5 exist");
}

}  // namespace
}  // namespace vinlo::chunk
