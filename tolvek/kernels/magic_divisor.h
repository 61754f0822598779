// Integer division by a divisor fixed for many rows, without a division
// instruction per row: one high multiplication by a precomputed magic number,
// an add and shifts. x86 division costs tens of cycles and does not vectorise;
// these do (the 32-bit forms in vector lanes, the 64-bit ones one per cycle).
// Each form gives exactly the quotient of the division it stands for, for
// every dividend of its width.
#pragma once
#include <cstdint>

namespace tolvek::ops {

// Truncating signed division of any int64 by d, which must not be -1, 0 or 1.
struct MagicDivisor {
  int64_t divisor;
  int64_t multiplier;
  int shift;
  explicit MagicDivisor(int64_t d);
  // The high product is corrected by x when the multiplier's sign differs
  // from the divisor's: +1 adds it (positive divisor), -1 takes it.
  int correction() const {
    if (divisor > 0 && multiplier < 0) return 1;
    if (divisor < 0 && multiplier > 0) return -1;
    return 0;
  }
  // The quotient with the correction fixed at compile time: a loop over many
  // dividends picks one of the three once, rather than testing it per value.
  template <int kCorrection>
  int64_t quotient_with(int64_t x) const {
    uint64_t h = static_cast<uint64_t>(static_cast<int64_t>((static_cast<__int128>(multiplier) * x) >> 64));
    if constexpr (kCorrection > 0) h += static_cast<uint64_t>(x);
    if constexpr (kCorrection < 0) h -= static_cast<uint64_t>(x);
    const int64_t q = static_cast<int64_t>(h) >> shift;
    return q + static_cast<int64_t>(static_cast<uint64_t>(q) >> 63);
  }
  int64_t quotient(int64_t x) const {
    const int c = correction();
    return c > 0 ? quotient_with<1>(x) : c < 0 ? quotient_with<-1>(x) : quotient_with<0>(x);
  }
};

// Truncating signed division of any int32 by d, which must not be -1, 0 or 1.
// The correction term of the signed method is folded into two masks, so the
// quotient has no branch and vectorises.
struct MagicDivisor32 {
  int32_t multiplier;
  int32_t add_mask;     // all ones when x is added to (or taken from) the high product
  int32_t negate_mask;  // all ones when it is taken
  int shift;
  explicit MagicDivisor32(int32_t d);
  int32_t quotient(int32_t x) const {
    const uint32_t hi = static_cast<uint32_t>((static_cast<int64_t>(multiplier) * x) >> 32);
    const uint32_t term = ((static_cast<uint32_t>(x) ^ static_cast<uint32_t>(negate_mask)) -
                           static_cast<uint32_t>(negate_mask)) & static_cast<uint32_t>(add_mask);
    const int32_t h = static_cast<int32_t>(hi + term) >> shift;
    return h + static_cast<int32_t>(static_cast<uint32_t>(h) >> 31);
  }
};

// Truncating signed division of any int16 by d, which must not be -1, 0, 1 or
// -32768: the 16-bit lanes of the 8- and 16-bit rows take twice as many
// values per instruction as 32-bit ones.
struct MagicDivisor16 {
  int16_t multiplier;
  int16_t add_mask;
  int16_t negate_mask;
  int shift;
  explicit MagicDivisor16(int16_t d);
  int16_t quotient(int16_t x) const {
    const uint16_t hi = static_cast<uint16_t>((static_cast<int32_t>(multiplier) * x) >> 16);
    const uint16_t term = static_cast<uint16_t>(
        (static_cast<uint16_t>(static_cast<uint16_t>(x) ^ static_cast<uint16_t>(negate_mask)) -
         static_cast<uint16_t>(negate_mask)) &
        static_cast<uint16_t>(add_mask));
    const int16_t h = static_cast<int16_t>(static_cast<int16_t>(static_cast<uint16_t>(hi + term)) >> shift);
    return static_cast<int16_t>(h + static_cast<int16_t>(static_cast<uint16_t>(h) >> 15));
  }
};

// Unsigned division of any uint64 by d >= 1 (Granlund and Montgomery): with
// t = the high half of m x, the quotient is (t + ((x - t) >> s1)) >> s2.
struct UnsignedMagicDivisor {
  uint64_t multiplier;
  int shift1;
  int shift2;
  explicit UnsignedMagicDivisor(uint64_t d);
  uint64_t quotient(uint64_t x) const {
    const uint64_t t = static_cast<uint64_t>((static_cast<unsigned __int128>(multiplier) * x) >> 64);
    return (t + ((x - t) >> shift1)) >> shift2;
  }
};

// The same for any uint32 by d >= 1.
struct UnsignedMagicDivisor32 {
  uint32_t multiplier;
  int shift1;
  int shift2;
  explicit UnsignedMagicDivisor32(uint32_t d);
  uint32_t quotient(uint32_t x) const {
    const uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(multiplier) * x) >> 32);
    return (t + ((x - t) >> shift1)) >> shift2;
  }
};

// The same for any uint16 by d >= 1.
struct UnsignedMagicDivisor16 {
  uint16_t multiplier;
  int shift1;
  int shift2;
  explicit UnsignedMagicDivisor16(uint16_t d);
  uint16_t quotient(uint16_t x) const {
    const uint16_t t = static_cast<uint16_t>((static_cast<uint32_t>(multiplier) * x) >> 16);
    return static_cast<uint16_t>((t + ((x - t) >> shift1)) >> shift2);
  }
};

}  // namespace tolvek::ops
