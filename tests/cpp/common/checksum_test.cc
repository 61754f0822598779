#include "vinlo/src/common/checksum.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vinlo/src/common/copy_out.h"

namespace vinlo {
namespace {

// The copying form hashes piece by piece; its result must be the one-shot
// hash at every length, around the piece size and XXH3's own thresholds.
TEST(ChecksumTest, CopyingChecksumIsTheOneShotChecksumOfTheCopy) {
  std::vector<uint8_t> source(100000);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{240}, size_t{241}, size_t{16383},
                   size_t{16384}, size_t{16385}, size_t{3 * 16384 + 7}, source.size()}) {
    std::vector<uint8_t> copy(n + 1, 0x5A);
    EXPECT_EQ(copy_checksum_xxh3_64(copy.data(), source.data(), n),
              checksum_xxh3_64(source.data(), n))
        << n;
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + static_cast<long>(n), copy.begin())) << n;
    EXPECT_EQ(copy[n], 0x5A) << n;  // nothing past the end
  }
}

// Every path (one piece, cached pieces, streamed lines and the cached ends
// around them) against memcpy and XXH3 in one call: lengths on either side
// of a page, of the streaming threshold and of whole lines and pieces past
// it, from sources and into destinations at every kind of offset from a
// line, so that the aligning head takes each size from none to 63 bytes.
TEST(ChecksumTest, CopyingChecksumMatchesMemcpyAndOneShotHashOnEveryPath) {
  const size_t lengths[] = {1,
                            63,
                            4095,
                            4096,
                            4097,
                            64 * 1024 + 33,
                            kStreamMinBytes - 1,
                            kStreamMinBytes,
                            kStreamMinBytes + 1,
                            kStreamMinBytes + 63,
                            kStreamMinBytes + 64,
                            kStreamMinBytes + 2048 + 65,
                            kStreamMinBytes + 3 * 4096 + 4095};
  const size_t offsets[][2] = {{0, 0}, {0, 1}, {5, 16}, {63, 48}, {17, 63}, {32, 40}};
  std::mt19937_64 rng(7);
  std::vector<uint8_t> source(kStreamMinBytes + 4 * 4096 + 64);
  for (auto& b : source) b = static_cast<uint8_t>(rng());
  // A whole-line buffer, so that an offset is an offset from a line.
  constexpr size_t kGuard = 64;
  auto* out = static_cast<uint8_t*>(std::aligned_alloc(64, source.size() + 3 * kGuard));
  ASSERT_NE(out, nullptr);
  for (size_t length : lengths) {
    for (const auto& [from, to] : offsets) {
      SCOPED_TRACE(testing::Message() << length << " bytes, source +" << from << ", destination +" << to);
      const uint8_t* src = source.data() + from;
      uint8_t* dst = out + kGuard + to;
      std::memset(out, 0xEE, source.size() + 3 * kGuard);
      EXPECT_EQ(copy_checksum_xxh3_64(dst, src, length), XXH3_64bits(src, length));
      EXPECT_EQ(std::memcmp(dst, src, length), 0);
      for (size_t i = 0; i < kGuard + to; ++i) ASSERT_EQ(out[i], 0xEE) << "before, at " << i;
      for (size_t i = 0; i < kGuard; ++i) ASSERT_EQ(dst[length + i], 0xEE) << "after, at " << i;
    }
  }
  std::free(out);
}

}  // namespace
}  // namespace vinlo
