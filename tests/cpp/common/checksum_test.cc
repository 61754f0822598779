#include "vinlo/src/common/checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

}  // namespace
}  // namespace vinlo
