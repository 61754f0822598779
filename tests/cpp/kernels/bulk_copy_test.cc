// copy_to_result gives memcpy's bytes on both sides of its streaming size,
// whatever the alignment of either buffer and the length past whole lines.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tolvek/kernels/bulk_copy.h"

TEST(BulkCopy, SameBytesAsMemcpy) {
  using tolvek::ops::copy_to_result;
  using tolvek::ops::kStreamingCopyFromBytes;
  const uint64_t big = kStreamingCopyFromBytes;
  std::vector<uint8_t> src(big + 256);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
  struct Copy {
    uint64_t bytes;
    uint32_t dst_shift, src_shift;
  };
  for (Copy c : {Copy{0, 0, 0}, Copy{100, 3, 1}, Copy{big - 1, 0, 0}, Copy{big, 0, 0}, Copy{big + 1, 7, 0},
                 Copy{big + 63, 33, 5}, Copy{big + 130, 63, 63}}) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, dst +" << c.dst_shift << ", src +" << c.src_shift);
    std::vector<uint8_t> dst(c.bytes + 128, 0xEE);
    copy_to_result(dst.data() + c.dst_shift, src.data() + c.src_shift, c.bytes);
    EXPECT_EQ(std::memcmp(dst.data() + c.dst_shift, src.data() + c.src_shift, c.bytes), 0);
    // Nothing written around the copy.
    for (uint32_t k = 0; k < c.dst_shift; ++k) ASSERT_EQ(dst[k], 0xEE);
    for (uint64_t k = c.dst_shift + c.bytes; k < dst.size(); ++k) ASSERT_EQ(dst[k], 0xEE);
  }
}
