#include "tolvek/kernels/magic_divisor.h"

#include <bit>

namespace tolvek::ops {
namespace {

// The signed magic number of Hacker's Delight (10-1) for N-bit words (U the
// unsigned N-bit type): the least p >= N for which 2^p / |d| rounded up is
// close enough to divide every N-bit dividend exactly after one high
// multiplication and a shift by p - N. Returns the multiplier's N bits.
template <class U>
U signed_magic(U d_bits, int* shift) {
  constexpr int kN = sizeof(U) * 8;
  const U top = U{1} << (kN - 1);
  const bool negative = (d_bits & top) != 0;
  const U ad = negative ? U(U{0} - d_bits) : d_bits;
  const U t = top + (d_bits >> (kN - 1));
  const U anc = t - 1 - t % ad;
  int p = kN - 1;
  U q1 = top / anc, r1 = top - q1 * anc;
  U q2 = top / ad, r2 = top - q2 * ad;
  U delta = 0;
  do {
    ++p;
    q1 *= 2;
    r1 *= 2;
    if (r1 >= anc) {
      ++q1;
      r1 -= anc;
    }
    q2 *= 2;
    r2 *= 2;
    if (r2 >= ad) {
      ++q2;
      r2 -= ad;
    }
    delta = ad - r2;
  } while (q1 < delta || (q1 == delta && r1 == 0));
  const U m = q2 + 1;
  *shift = p - kN;
  return negative ? U(U{0} - m) : m;
}

// Granlund and Montgomery's unsigned multiplier for N-bit dividends: with
// 2^(l-1) < d <= 2^l, m = floor(2^N (2^l - d) / d) + 1, which is below 2^N.
template <int kN>
uint64_t unsigned_magic(uint64_t d, int* shift1, int* shift2) {
  const int l = d == 1 ? 0 : 64 - std::countl_zero(d - 1);
  const unsigned __int128 span = (static_cast<unsigned __int128>(1) << l) - d;
  *shift1 = l < 1 ? l : 1;
  *shift2 = l > 1 ? l - 1 : 0;
  return static_cast<uint64_t>((span << kN) / d + 1);
}

}  // namespace

MagicDivisor::MagicDivisor(int64_t d) : divisor(d), multiplier(0), shift(0) {
  multiplier = static_cast<int64_t>(signed_magic<uint64_t>(static_cast<uint64_t>(d), &shift));
}

MagicDivisor32::MagicDivisor32(int32_t d) : multiplier(0), add_mask(0), negate_mask(0), shift(0) {
  multiplier = static_cast<int32_t>(signed_magic<uint32_t>(static_cast<uint32_t>(d), &shift));
  // The high product is corrected by x when the multiplier's sign differs
  // from the divisor's: added for a positive divisor, taken for a negative.
  if (d > 0 && multiplier < 0) add_mask = -1;
  if (d < 0 && multiplier > 0) add_mask = negate_mask = -1;
}

MagicDivisor16::MagicDivisor16(int16_t d) : multiplier(0), add_mask(0), negate_mask(0), shift(0) {
  multiplier = static_cast<int16_t>(signed_magic<uint16_t>(static_cast<uint16_t>(d), &shift));
  if (d > 0 && multiplier < 0) add_mask = -1;
  if (d < 0 && multiplier > 0) add_mask = negate_mask = -1;
}

UnsignedMagicDivisor::UnsignedMagicDivisor(uint64_t d) : multiplier(0), shift1(0), shift2(0) {
  multiplier = unsigned_magic<64>(d, &shift1, &shift2);
}

UnsignedMagicDivisor32::UnsignedMagicDivisor32(uint32_t d) : multiplier(0), shift1(0), shift2(0) {
  multiplier = static_cast<uint32_t>(unsigned_magic<32>(d, &shift1, &shift2));
}

UnsignedMagicDivisor16::UnsignedMagicDivisor16(uint16_t d) : multiplier(0), shift1(0), shift2(0) {
  multiplier = static_cast<uint16_t>(unsigned_magic<16>(d, &shift1, &shift2));
}

}  // namespace tolvek::ops
