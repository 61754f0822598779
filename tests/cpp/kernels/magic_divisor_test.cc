// The division by a precomputed magic number must equal the division it
// replaces for every dividend: the edges of each width, dividends near
// multiples of the divisor, and random ones, over divisors of every size.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "kernels/kit.h"
#include "tolvek/kernels/magic_divisor.h"

namespace {

// Divisors: small ones, powers of two and their neighbours, the extremes of
// the width, and random ones of every magnitude (mask keeps them in range).
template <class T>
std::vector<T> divisors(kit::Rng& rng) {
  std::vector<T> out = {2, 3, 5, 6, 7, 10, 11, 100, 127, 641, 1000, 32767, std::numeric_limits<T>::max(),
                        static_cast<T>(std::numeric_limits<T>::max() - 1)};
  for (int k = 1; k < static_cast<int>(sizeof(T) * 8) - 1; ++k) {
    const T p = static_cast<T>(T{1} << k);
    out.insert(out.end(), {p, static_cast<T>(p + 1), static_cast<T>(p - 1)});
  }
  if constexpr (std::is_signed_v<T>) {
    const size_t positives = out.size();
    for (size_t i = 0; i < positives; ++i) out.push_back(static_cast<T>(-out[i]));
    out.push_back(std::numeric_limits<T>::min());
  } else {
    out.push_back(1);
    out.push_back(static_cast<T>(T{1} << (sizeof(T) * 8 - 1)));
    out.push_back(static_cast<T>((T{1} << (sizeof(T) * 8 - 1)) + 1));
  }
  for (int k = 0; k < 300; ++k) out.push_back(static_cast<T>(static_cast<T>(rng()) >> (rng() % (sizeof(T) * 8))));
  // The signed forms take no divisor of magnitude 1 and the 16-bit one not
  // -32768 (the 16-bit lanes hand that divisor to the 32-bit form); none takes 0.
  std::erase_if(out, [](T d) {
    if (d == 0) return true;
    if constexpr (std::is_signed_v<T>) return d == 1 || d == -1 || (sizeof(T) == 2 && d == INT16_MIN);
    return false;
  });
  return out;
}

// Dividends for one divisor: the width's edges, the multiples of d next to
// them and next to 0, and random ones of every magnitude.
template <class T>
std::vector<T> dividends(T d, kit::Rng& rng) {
  using L = std::numeric_limits<T>;
  using U = std::make_unsigned_t<T>;
  // Arithmetic modulo the width: a wrapped multiple is still a dividend to test.
  auto add = [](T x, T y) { return static_cast<T>(static_cast<U>(static_cast<U>(x) + static_cast<U>(y))); };
  auto mul = [](T x, T y) {
    return static_cast<T>(static_cast<U>(static_cast<uint64_t>(static_cast<U>(x)) * static_cast<U>(y)));
  };
  std::vector<T> out = {0, 1, L::max(), static_cast<T>(L::max() - 1), L::min(), static_cast<T>(L::min() + 1)};
  for (T k : {T{1}, T{2}, T{3}, static_cast<T>(L::max() / d)}) {
    const T m = mul(k, d);
    out.insert(out.end(), {m, add(m, -1), add(m, 1)});
    if constexpr (std::is_signed_v<T>) out.insert(out.end(), {mul(m, -1), add(mul(m, -1), 1)});
  }
  for (int k = 0; k < 400; ++k) out.push_back(static_cast<T>(static_cast<T>(rng()) >> (rng() % (sizeof(T) * 8))));
  return out;
}

template <class T, class Magic>
void expect_exact(uint64_t seed) {
  kit::Rng rng(seed);
  for (T d : divisors<T>(rng)) {
    const Magic m(d);
    for (T x : dividends<T>(d, rng)) {
      if (std::is_signed_v<T> && x == std::numeric_limits<T>::min() && d == static_cast<T>(-1)) continue;
      ASSERT_EQ(m.quotient(x), static_cast<T>(x / d)) << +x << " / " << +d;
    }
  }
}

}  // namespace

TEST(MagicDivisor, EveryFormEqualsTheDivisionItReplaces) {
  expect_exact<int64_t, tolvek::ops::MagicDivisor>(1);
  expect_exact<int32_t, tolvek::ops::MagicDivisor32>(2);
  expect_exact<uint64_t, tolvek::ops::UnsignedMagicDivisor>(3);
  expect_exact<uint32_t, tolvek::ops::UnsignedMagicDivisor32>(4);
  expect_exact<int16_t, tolvek::ops::MagicDivisor16>(5);
  expect_exact<uint16_t, tolvek::ops::UnsignedMagicDivisor16>(6);
}
