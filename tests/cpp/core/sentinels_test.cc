/*
 * Tests the shared read-only buffers from tolvek_identity_sel, tolvek_zero_sel and
 * tolvek_zero_validity. A zero-row request gets one static sentinel. Growth leaves earlier
 * pointers readable, and threads that grow at once see filled buffers. The tests also check the
 * growth-count rule, the abort message when growth fails, and that reserve_shared_buffers grows
 * ahead so later getters allocate nothing. The last test reads first-growth sizes from the probe
 * program run in a fresh process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tolvek/core/sentinels.h"
#include "tolvek/core/vector_alloc.h"

// For zero rows, all three getters return the address of g_sel_sentinel, whose value is 0, so
// callers get a readable non-null pointer without any allocation.
TEST(CoreSentinels, ZeroRowsShareOneStaticAnswer) {
  const void* a = tolvek_identity_sel(0);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, static_cast<const void*>(tolvek_zero_sel(0)));
  EXPECT_EQ(a, static_cast<const void*>(tolvek_zero_validity(0)));
  EXPECT_EQ(a, static_cast<const void*>(&g_sel_sentinel));
  EXPECT_EQ(g_sel_sentinel, 0u);
}

TEST(CoreSentinels, GrowthKeepsEveryEarlierPointerAndItsContents) {
  const uint32_t* small = tolvek_identity_sel(10);
  const uint32_t* zeros = tolvek_zero_sel(10);
  const uint8_t* bits = tolvek_zero_validity(10);
  // Far beyond anything requested before, so each buffer must grow.
  const uint32_t n = (1u << 21) + 3;
  const uint32_t* big = tolvek_identity_sel(n);
  const uint32_t* big_zeros = tolvek_zero_sel(n);
  // Asking for n * 8 rows gives a bitmap of at least n bytes, so every index below n checked
  // afterwards is inside it; n * 8 is about 2^24 and fits in a u32.
  const uint8_t* big_bits = tolvek_zero_validity(n * 8);
  EXPECT_NE(big, small);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(small[i], i);
    EXPECT_EQ(zeros[i], 0u);
  }
  EXPECT_EQ(bits[0], 0);
  // A stride of 4099 samples about 512 entries of the 2^21-entry buffers, and the last entry is
  // checked separately below.
  for (uint32_t i = 0; i < n; i += 4099) {
    ASSERT_EQ(big[i], i);
    ASSERT_EQ(big_zeros[i], 0u);
  }
  EXPECT_EQ(big[n - 1], n - 1);
  EXPECT_EQ(big_zeros[n - 1], 0u);
  for (uint64_t j = 0; j < uint64_t{n}; j += 997) ASSERT_EQ(big_bits[j], 0);
  EXPECT_EQ(big_bits[n - 1], 0);
  // A smaller request afterwards gets the newest, largest buffer.
  EXPECT_EQ(tolvek_identity_sel(5), big);
}

// Eight threads each make 200 growing requests, from 1000 + t up to 996,000 + t rows. Each reads
// the last entry of both buffers, which would be wrong if a grower handed out a buffer before
// filling it.
TEST(CoreSentinels, ConcurrentGrowersAllSeeCompleteBuffers) {
  std::vector<std::thread> threads;
  // A vector of int rather than vector<bool>, so each thread writes its own element and no two
  // share a word.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &ok] {
      bool good = true;
      for (uint32_t k = 0; k < 200; ++k) {
        const uint32_t n = 1000u + k * 5000u + static_cast<uint32_t>(t);
        const uint32_t* s = tolvek_identity_sel(n);
        good = good && s[n - 1] == n - 1 && tolvek_zero_sel(n)[n - 1] == 0;
      }
      ok[t] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[t]) << t;
}

// The count starts at 1024 and doubles until it covers need, kept in uint64_t so 2^32 fits. For
// example, need 8193 goes 1024, 2048, 4096, 8192, 16384.
TEST(CoreSentinels, GrowthCountReachesEveryU32Request) {
  using tolvek::detail::sentinel_grown_count;
  struct Case {
    uint64_t current, need, expected;
  } cases[] = {
      {0, 1, 1024},
      {1024, 1025, 2048},
      {0, 8193, 16384},
      {1024, (1ull << 31), (1ull << 31)},
      {1024, (1ull << 31) + 1, (1ull << 32)},  // past the last doubling a u32 count can hold
      {(1ull << 31), 0xFFFFFFFFull, (1ull << 32)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sentinel_grown_count(c.current, c.need), c.expected) << c.current << " " << c.need;
  }
}

// With a failure budget of 0 the next allocation fails. 0xFFFFFFFF rows round up to 2^32, and 2^32
// / 8 is the 536870912 bytes in the message.
TEST(CoreSentinelsDeathTest, FailedGrowthEndsTheProcessWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        tolvek_testing_set_alloc_failure(0);
        tolvek_zero_validity(0xFFFFFFFFu);
      },
      "cannot allocate 536870912 bytes for the shared zero validity buffer");
}

TEST(CoreSentinels, ReservedBuffersServeTheGettersWithoutAllocating) {
  using namespace tolvek;
  // One row past 2^17: the validity bitmap needs a word past 2^14 bytes, so a
  // reservation that rounded its bytes down would leave the getter to grow.
  const uint32_t n = (1u << 17) + 1;
  ASSERT_TRUE(reserve_shared_buffers(n, kSharedIdentitySel | kSharedZeroSel | kSharedZeroValidity));
  // Every allocation fails from here: a getter that still had to grow would
  // end the process.
  tolvek_testing_set_alloc_failure(0);
  const uint32_t* identity = tolvek_identity_sel(n);
  const uint32_t* zeros = tolvek_zero_sel(n);
  const uint8_t* bits = tolvek_zero_validity(n);
  // This succeeds while every allocation fails, so a reservation that is already covered allocates
  // nothing.
  EXPECT_TRUE(reserve_shared_buffers(n, kSharedIdentitySel | kSharedZeroSel | kSharedZeroValidity));
  tolvek_testing_set_alloc_failure(-1);
  EXPECT_EQ(identity[n - 1], n - 1);
  EXPECT_EQ(zeros[n - 1], 0u);
  EXPECT_EQ(bits[(n - 1) / 8], 0);
}

// With allocation failing, a reservation of 0xFFFFFFFF rows reports false for each buffer. Zero
// rows report true, since they need only the sentinel. The getters then return the same pointers
// as before.
TEST(CoreSentinels, ReservationThatCannotGrowReportsItAndKeepsTheBuffers) {
  using namespace tolvek;
  const void* identity = tolvek_identity_sel(1);
  const void* zeros = tolvek_zero_sel(1);
  const void* bits = tolvek_zero_validity(1);
  tolvek_testing_set_alloc_failure(0);
  for (unsigned which : {kSharedIdentitySel, kSharedZeroSel, kSharedZeroValidity}) {
    EXPECT_FALSE(reserve_shared_buffers(0xFFFFFFFFu, which)) << which;
    EXPECT_TRUE(reserve_shared_buffers(0, which)) << which;  // the static sentinel
  }
  tolvek_testing_set_alloc_failure(-1);
  EXPECT_EQ(tolvek_identity_sel(1), identity);
  EXPECT_EQ(tolvek_zero_sel(1), zeros);
  EXPECT_EQ(tolvek_zero_validity(1), bits);
}

namespace {
// Runs the probe with "sentinels" and parses its "key value" pairs. If popen fails, the map is
// empty and the test's ASSERT_FALSE catches it.
std::map<std::string, unsigned long long> probe_sentinels() {
  std::map<std::string, unsigned long long> m;
  FILE* f = popen(CORE_ALLOC_PROBE " sentinels", "r");
  if (f == nullptr) return m;
  char key[64];
  unsigned long long value;
  while (fscanf(f, "%63s %llu", key, &value) == 2) m[key] = value;
  pclose(f);
  return m;
}
}  // namespace

// Expected sizes are 1 row to 1024 entries of 4 bytes, and 1025 rows to 2048 entries. For
// validity, 8193 rows need 1025 bytes, which grows 1024 to 2048.
TEST(CoreSentinels, FirstBuffersAre1024UnitsAndDoubleOnDemand) {
  // A fresh process, so nothing has grown the buffers yet.
  auto m = probe_sentinels();
  ASSERT_FALSE(m.empty());
  auto holds = [](unsigned long long usable, unsigned long long bytes) {
    return usable >= bytes && usable < bytes + 64;  // the allocator may round up a little
  };
  EXPECT_TRUE(holds(m["identity_1"], 1024 * 4)) << m["identity_1"];
  EXPECT_TRUE(holds(m["identity_1025"], 2048 * 4)) << m["identity_1025"];
  EXPECT_EQ(m["identity_moved"], 1u);
  EXPECT_TRUE(holds(m["validity_1"], 1024)) << m["validity_1"];
  EXPECT_TRUE(holds(m["validity_8193"], 2048)) << m["validity_8193"];
  EXPECT_TRUE(holds(m["zero_1"], 1024 * 4)) << m["zero_1"];
}
