/*
 * Tests the zstd and LZ4 wrappers. Each encoder must shrink compressible input or return false,
 * and each decoder must either reproduce the plain bytes or refuse with a Malformed status whose
 * message is checked exactly or by prefix. The zstd decoder must accept concatenated frames and an
 * empty frame. ZstdStream, opened on a stored buffer and read a window at a time until a read
 * produces nothing, must end with the same bytes or the same failure as one-shot decoding. The LZ4
 * cases probe the 2^31-byte ceiling from both sides.
 */
#include "vinlo/src/common/codecs.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/mman.h>
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "read/section_image.h"

namespace vinlo {
namespace {

using Bytes = std::vector<uint8_t>;

// A repeating 97-byte pattern that compresses well; salt shifts every byte, wrapping in uint8_t,
// so two salts give different inputs.
Bytes compressible(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i % 97) * 3 + salt);
  return b;
}

// Seeded the same way on every call, so the noise is repeatable; at 4096 bytes neither codec
// shrinks it.
Bytes random_bytes(size_t n) {
  std::mt19937 rng(7);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Used where a message ends in text from the library itself.
bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(CodecsTest, RoundTrips) {
  const Bytes plain = compressible(50000, 1);
  // Codec 0 is zstd at level 3 and codec 1 is LZ4; each must shrink the input and decode back to
  // it at the exact plain length.
  for (int codec = 0; codec < 2; ++codec) {
    Bytes stored;
    const bool compressed = codec == 0 ? zstd_encode(plain.data(), plain.size(), 3, stored)
                                       : lz4_encode(plain.data(), plain.size(), stored);
    ASSERT_TRUE(compressed) << codec;
    EXPECT_LT(stored.size(), plain.size()) << codec;
    Bytes back(plain.size());
    const Status s = codec == 0 ? zstd_decode(stored.data(), stored.size(), back.size(), back.data())
                                : lz4_decode(stored.data(), stored.size(), back.size(), back.data());
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(back, plain) << codec;
  }
}

// Two frames made at levels 1 and 19 are appended into one buffer, and a single zstd_decode must
// fill all 8000 bytes from both, in order.
TEST(CodecsTest, ZstdDecodesConcatenatedFrames) {
  const Bytes a = compressible(3000, 1);
  const Bytes b = compressible(5000, 9);
  Bytes stored;
  ASSERT_TRUE(zstd_encode(a.data(), a.size(), 1, stored));
  Bytes second;
  ASSERT_TRUE(zstd_encode(b.data(), b.size(), 19, second));
  stored.insert(stored.end(), second.begin(), second.end());

  Bytes back(a.size() + b.size());
  ASSERT_TRUE(zstd_decode(stored.data(), stored.size(), back.size(), back.data()).ok());
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(back, joined);
}

TEST(CodecsTest, EncodersDeclineWhenNothingIsSaved) {
  const Bytes noise = random_bytes(4096);
  const Bytes sentinel = {1, 2, 3};
  for (int codec = 0; codec < 2; ++codec) {
    Bytes out = sentinel;
    const bool incompressible = codec == 0 ? zstd_encode(noise.data(), noise.size(), 3, out)
                                           : lz4_encode(noise.data(), noise.size(), out);
    EXPECT_FALSE(incompressible);
    EXPECT_TRUE(out.empty()) << codec;  // emptied after a failed attempt

    out = sentinel;
    const bool empty = codec == 0 ? zstd_encode(noise.data(), 0, 3, out)
                                  : lz4_encode(noise.data(), 0, out);
    EXPECT_FALSE(empty);
    EXPECT_EQ(out, sentinel) << codec;  // untouched: nothing was tried
  }
  // Above the LZ4 input ceiling nothing is read: the length alone decides.
  Bytes out = sentinel;
  EXPECT_FALSE(lz4_encode(noise.data(), kLz4MaxInputBytes + 1, out));
  EXPECT_EQ(out, sentinel);
}

TEST(CodecsTest, Lz4StackStateFitsTheLibrary) {
  // The library's state size is queried at run time and must fit within kLz4StateBytes.
  EXPECT_LE(static_cast<size_t>(LZ4_sizeofState()), kLz4StateBytes);
}

TEST(CodecsTest, ZstdAcceptsAnEmptyFrameForZeroPlainBytes) {
  // Compressing zero bytes still yields a frame. Decoding it with a zero plain length must
  // succeed; unused only gives the decoder a non-null destination.
  Bytes frame(ZSTD_compressBound(0));
  const size_t n = ZSTD_compress(frame.data(), frame.size(), nullptr, 0, 1);
  ASSERT_FALSE(ZSTD_isError(n));
  uint8_t unused = 0;
  EXPECT_TRUE(zstd_decode(frame.data(), n, 0, &unused).ok());
}

TEST(CodecsTest, DecoderRefusals) {
  const Bytes plain = compressible(1000, 4);
  Bytes zstd_stored, lz4_stored;
  ASSERT_TRUE(zstd_encode(plain.data(), plain.size(), 3, zstd_stored));
  ASSERT_TRUE(lz4_encode(plain.data(), plain.size(), lz4_stored));
  const Bytes garbage = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  // 2^31 = 2147483648 is the first length past the LZ4 ceiling. The stored-at-ceiling case passes
  // this length with a far shorter buffer, so the refusal must come from the lengths alone, before
  // any read.
  const uint64_t ceiling = uint64_t{1} << 31;

  // 4096 bytes exceed every plain length given, so only the declared length bounds each decode.
  Bytes destination(4096);
  // A zstd plain length one too large is caught by comparing the decoded size, while one too small
  // fails inside the library. LZ4 refuses zero and ceiling lengths itself, but reports a length
  // one too small, or a block cut by 3 bytes, as a decode error.
  const struct {
    const char* what;
    bool zstd;
    const Bytes* stored;
    uint64_t stored_length;
    uint64_t plain_length;
    std::string message;
    // Set where the message ends in library text, such as zstd's error name or LZ4's error code.
    bool prefix_only;
  } cases[] = {
      {"zstd garbage", true, &garbage, garbage.size(), 100, "zstd section failed to decode: ",
       true},
      {"zstd larger plain", true, &zstd_stored, zstd_stored.size(), 1001,
       "zstd section decodes to 1000 bytes but the directory declares 1001", false},
      {"zstd smaller plain", true, &zstd_stored, zstd_stored.size(), 999,
       "zstd section failed to decode: ", true},
      {"lz4 stored at ceiling", false, &lz4_stored, ceiling, 1000,
       "lz4 section declares 2147483648 stored / 1000 plain bytes, past the codec's 2GB block "
       "ceiling",
       false},
      {"lz4 plain at ceiling", false, &lz4_stored, lz4_stored.size(), ceiling,
       "lz4 section declares " + std::to_string(lz4_stored.size()) +
           " stored / 2147483648 plain bytes, past the codec's 2GB block ceiling",
       false},
      {"lz4 zero plain", false, &lz4_stored, lz4_stored.size(), 0,
       "lz4 section declares zero plain bytes", false},
      {"lz4 larger plain", false, &lz4_stored, lz4_stored.size(), 1001,
       "lz4 section decodes to 1000 bytes but the directory declares 1001", false},
      {"lz4 smaller plain", false, &lz4_stored, lz4_stored.size(), 999,
       "lz4 section failed to decode (error ", true},
      {"lz4 cut block", false, &lz4_stored, lz4_stored.size() - 3, 1000,
       "lz4 section failed to decode (error ", true},
  };
  for (const auto& c : cases) {
    const Status s =
        c.zstd ? zstd_decode(c.stored->data(), c.stored_length, c.plain_length, destination.data())
               : lz4_decode(c.stored->data(), c.stored_length, c.plain_length, destination.data());
    EXPECT_EQ(s.code, Code::Malformed) << c.what;
    if (c.prefix_only) {
      EXPECT_TRUE(starts_with(s.message, c.message)) << c.what << ": " << s.message;
    } else {
      EXPECT_EQ(s.message, c.message) << c.what;
    }
  }
}

// Decoding a window at a time yields what decoding whole yields, bytes or
// failure, whatever the window.
TEST(CodecsTest, ZstdStreamDecodesAsZstdDecode) {
  const Bytes a = compressible(200000, 1);
  const Bytes b = compressible(70000, 9);
  Bytes one, two;
  ASSERT_TRUE(zstd_encode(a.data(), a.size(), 3, one));
  ASSERT_TRUE(zstd_encode(b.data(), b.size(), 19, two));
  Bytes both = one;
  const Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 7, 7, 7};
  both.insert(both.end(), skippable.begin(), skippable.end());
  both.insert(both.end(), two.begin(), two.end());
  Bytes damaged = one;
  damaged[damaged.size() / 2] ^= 0x5A;
  Bytes trailing = one;
  trailing.insert(trailing.end(), {1, 2, 3});
  const Bytes runs = fixture::zstd_runs(3, 100000, 'r', 17);
  const struct {
    const char* what;
    Bytes stored;
    uint64_t plain;
  } cases[] = {
      {"one frame", one, a.size()},
      {"frames around a skippable one", both, a.size() + b.size()},
      {"runs", runs, 300000},
      {"one byte short of its frame", one, a.size() - 1},
      {"one byte past its frame", one, a.size() + 1},
      {"damaged", damaged, a.size()},
      {"cut short", Bytes(one.begin(), one.end() - 5), a.size()},
      {"trailing bytes", trailing, a.size()},
      {"nothing for nothing", {}, 0},
      {"nothing for something", {}, 5},
  };
  for (const auto& c : cases) {
    // One spare byte keeps data() valid when the plain length is zero; the buffer is then cut back
    // to the plain length for the comparison.
    Bytes whole(c.plain + 1);
    const Status expected = zstd_decode(c.stored.data(), c.stored.size(), c.plain, whole.data());
    whole.resize(c.plain);
    // A 7-byte window forces many short reads that split blocks and frame boundaries; 64 KiB reads
    // in larger steps.
    for (uint64_t window : {uint64_t{7}, uint64_t{1} << 16}) {
      ZstdStream stream;
      Status st = stream.open(c.stored.data(), c.stored.size(), c.plain);
      Bytes got;
      Bytes room(window);
      // produced starts at 1 only to enter the loop. Reading stops on a failure or on a read that
      // produces no bytes, which marks the end.
      for (uint64_t produced = 1; st.ok() && produced > 0;) {
        st = stream.read(room.data(), window, &produced);
        got.insert(got.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(produced));
      }
      // Failures must match too: the same code and the same message as the one-shot decode.
      EXPECT_EQ(st.code, expected.code) << c.what << " " << window;
      EXPECT_EQ(st.message, expected.message) << c.what << " " << window;
      if (expected.ok()) {
        EXPECT_EQ(got, whole) << c.what << " " << window;
      }
    }
  }
}

// Decoding in windows keeps one of the frame's window size, so a frame that
// asks for more than zstd's default limit is refused; decoding whole needs no
// window and accepts it.
TEST(CodecsTest, ZstdStreamRefusesWindowsAboveTheDefaultLimit) {
  const Bytes frame = fixture::zstd_runs(1, 16, 'w', 28);
  Bytes whole(16);
  ASSERT_TRUE(zstd_decode(frame.data(), frame.size(), 16, whole.data()).ok());
  ZstdStream stream;
  // Opening succeeds; the refusal surfaces only on the first read, with zstd's own error text in
  // the message.
  ASSERT_TRUE(stream.open(frame.data(), frame.size(), 16).ok());
  uint64_t produced = 0;
  const Status st = stream.read(whole.data(), whole.size(), &produced);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "zstd section failed to decode: Frame requires too much memory for decoding");
}

// One byte below the ceiling the block is handed to LZ4: a zero-filled
// mapping (never touched beyond its first bytes) fails as a bad block.
TEST(CodecsTest, Lz4JustBelowTheCeilingIsAttempted) {
  // 2^31 - 1 is the largest length the ceiling lets through. An anonymous, read-only MAP_NORESERVE
  // mapping gives a 2 GB region of zeros without reserving backing for it.
  const size_t length = (size_t{1} << 31) - 1;
  void* region = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  uint8_t destination[64];
  const Status s = lz4_decode(static_cast<const uint8_t*>(region), length, sizeof destination,
                              destination);
  munmap(region, length);
  EXPECT_EQ(s.code, Code::Malformed);
  EXPECT_TRUE(starts_with(s.message, "lz4 section failed to decode (error ")) << s.message;
}

}  // namespace
}  // namespace vinlo
