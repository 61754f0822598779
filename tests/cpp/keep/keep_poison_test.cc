// Under AddressSanitizer a large buffer is as blind past its end as a heap
// block is: the bytes of its block past the request stay poisoned on every
// path that hands a block out (mapped afresh, a kept block found whole, a
// kept block grown by the kernel), so that a write past the request is
// reported, however many pages or kept bytes lie behind it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "keep_testing.h"
#include "testing/sanitizer.h"
#include "tolvek/core/vector_alloc.h"

#if defined(__SANITIZE_ADDRESS__)
#define KEEP_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEEP_TEST_ASAN 1
#endif
#endif
#ifdef KEEP_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace keep_test {
namespace {

#ifdef KEEP_TEST_ASAN
// 0 when exactly the n bytes of p are addressable up to its block's end,
// else the number of the check that failed.
int poisoned_past(const void* p, uint64_t n) {
  const auto* at = static_cast<const char*>(p);
  const uint64_t real = tolvek_real_size(p);
  if (real < n) return 1;
  if (__asan_region_is_poisoned(const_cast<char*>(at), n) != nullptr) return 2;
  if (real > n && __asan_region_is_poisoned(const_cast<char*>(at) + n, real - n) != at + n) return 3;
  return 0;
}
#else
int poisoned_past(const void*, uint64_t) { return 0; }
#endif

TEST(KeepPoison, PastTheRequestIsPoisonedOnEveryPath) {
  if (!testing_support::kAddressSanitizer) GTEST_SKIP() << "poison is AddressSanitizer's";
  struct Case {
    const char* what;
    std::vector<uint64_t> kept;  // released before the request
    uint64_t request;
  };
  const Case cases[] = {
      {"mapped afresh, a page's part", {}, kMiB + 100},
      {"mapped afresh, whole pages", {}, kMiB},
      {"a kept block found, larger", {kMiB + 400 * kKiB}, kMiB},
      {"a kept block found, a page's part past", {kMiB + 4 * kKiB}, kMiB + 1},
      {"a kept block grown", {kMiB}, kMiB + 100},
      {"a kept block grown, an eighth", {7 * kMiB}, 8 * kMiB - 3},
  };
  std::vector<std::function<int()>> bodies;
  for (const Case& c : cases) {
    bodies.push_back([&c]() -> int {
      for (uint64_t n : c.kept) tolvek_free(tolvek_malloc(n));
      auto* p = static_cast<unsigned char*>(tolvek_malloc(c.request));
      if (p == nullptr) return 10;
      std::memset(p, 1, c.request);
      if (const int failed = poisoned_past(p, c.request)) return failed;
      // Released and asked again: as poisoned past the request as before.
      tolvek_free(p);
      p = static_cast<unsigned char*>(tolvek_malloc(c.request));
      if (const int failed = poisoned_past(p, c.request)) return 4 + failed;
      tolvek_free(p);
      return 0;
    });
  }
  const auto results = in_children(bodies);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(results[i], std::optional<int>(0)) << cases[i].what;
}

// And a write past the request ends the process with AddressSanitizer's
// report, as a write past a heap block does.
TEST(KeepPoison, AWritePastTheRequestIsReported) {
  if (!testing_support::kAddressSanitizer) GTEST_SKIP() << "poison is AddressSanitizer's";
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile unsigned char*>(tolvek_malloc(kMiB + 100));
        p[kMiB + 100 + 8] = 1;
        tolvek_free(const_cast<unsigned char*>(p));
      },
      "AddressSanitizer: use-after-poison");
}

}  // namespace
}  // namespace keep_test
