#include "vinlo/src/common/copy_out.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "vinlo/src/common/checksum.h"

namespace vinlo {
namespace {

// Sizes around the piece and streaming thresholds, at every alignment that
// changes the copies' head and tail: the bytes arrive whole, nothing around
// the destination is touched, and the hash is the one-shot hash.
TEST(CopyOutTest, CopiesWholeAndHashesLikeOneCall) {
  std::mt19937_64 rng(3);
  const size_t sizes[] = {0, 1, 63, 4095, 4096, 4097, kStreamMinBytes - 1, kStreamMinBytes,
                          kStreamMinBytes + 4093, 3 * kStreamMinBytes + 77};
  for (size_t length : sizes) {
    std::vector<uint8_t> source(length + 16);
    for (auto& b : source) b = static_cast<uint8_t>(rng());
    for (size_t from : {0, 5}) {
      for (size_t to : {0, 8, 3}) {
        std::vector<uint8_t> out(length + 64, 0xEE);
        uint8_t* dst = out.data() + 16 + to;
        const uint8_t* src = source.data() + from;
        const uint64_t expected = checksum_xxh3_64(src, length);
        EXPECT_EQ(copy_checksum_xxh3_64(dst, src, length), expected) << length << " " << from << " " << to;
        EXPECT_EQ(std::memcmp(dst, src, length), 0) << length << " " << from << " " << to;

        std::vector<uint8_t> streamed(length + 64, 0xEE);
        streamed_copy(streamed.data() + 16 + to, src, length);
        fence_streamed_copies();
        EXPECT_EQ(std::memcmp(streamed.data() + 16 + to, src, length), 0) << length << " " << to;
        for (const std::vector<uint8_t>* v : {&out, &streamed}) {
          for (size_t i = 0; i < 16 + to; ++i) ASSERT_EQ((*v)[i], 0xEE) << length << " " << to;
          for (size_t i = 16 + to + length; i < v->size(); ++i) {
            ASSERT_EQ((*v)[i], 0xEE) << length << " " << to;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vinlo
