// Checks of a comparison of two vectors: the outcome bits of the row rule and
// the validity that the AND of both operands' validities gives, stray bits
// past the last row included where both operands set them.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kernels/kit.h"

namespace compare_pair_check {

// The right operand for case k of the table: another shape and validity of the
// same length, and a dense partner for every other dense left operand so the
// vectorised way runs.
inline kit::Case partner_case(const kit::Case& c, size_t k, uint64_t seed_offset) {
  kit::Case other = c;
  other.seed = c.seed + seed_offset;
  other.shape = c.shape == kit::Shape::kDense && k % 2 == 0 ? kit::Shape::kDense
                                                            : kit::shapes()[(k / 3) % kit::shapes().size()];
  other.validity = kit::validities()[(k / 5) % kit::validities().size()];
  return other;
}

// The AND validity of two operands of n rows, as the bitmap bytes a result
// carries (rounded-up size, zero past ceil(n / 8)); nullopt for no bitmap.
// `masked`: the bits past the last row cleared (the copy a constant result makes).
inline std::optional<std::vector<uint8_t>> and_validity(const uint8_t* a, const uint8_t* b, uint32_t n,
                                                        bool masked) {
  if (a == nullptr && b == nullptr) return std::nullopt;
  std::vector<uint8_t> out(kit::bool_bitmap_bytes(n), 0);
  const size_t bytes = (static_cast<size_t>(n) + 7) / 8;
  const uint8_t tail = static_cast<uint8_t>((1u << (n % 8)) - 1);
  for (size_t j = 0; j < bytes; ++j) {
    const uint8_t x = a == nullptr ? b[j] : b == nullptr ? a[j] : static_cast<uint8_t>(a[j] & b[j]);
    out[j] = x;
  }
  const bool one = a == nullptr || b == nullptr;
  if ((one || masked) && n % 8 != 0) out[bytes - 1] &= tail;
  if (!one) {
    bool all = true;
    for (size_t j = 0; j < n / 8; ++j) all = all && out[j] == 0xFF;
    if (n % 8 != 0) all = all && out[bytes - 1] == tail;
    if (all) return std::nullopt;
  }
  return out;
}

// The result of a comparison of a and b against the oracle's rows (outcomes
// of the rows valid on both sides) and the expected validity bytes.
inline void expect_pair_result(const VecResult& r, const kit::BoolRows& want,
                               const std::optional<std::vector<uint8_t>>& validity) {
  const uint32_t n = want.size();
  const size_t bytes = kit::bool_bitmap_bytes(n);
  ASSERT_NE(r.data, nullptr);
  EXPECT_EQ(r.type, static_cast<uint32_t>(BOOL));
  EXPECT_EQ(r.length, n);
  EXPECT_EQ(r.data_length, n);
  EXPECT_EQ(r.flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(r.owns_selection, 0);
  kit::expect_reserved_defaults(r);
  const std::vector<uint8_t> bits = kit::pack_bits(want.outcome, bytes);
  EXPECT_EQ(kit::hex(static_cast<const uint8_t*>(r.data), bytes), kit::hex(bits.data(), bytes)) << "outcome bitmap";
  if (!validity) {
    EXPECT_EQ(r.validity, nullptr) << "validity should be null";
  } else {
    ASSERT_NE(r.validity, nullptr) << "validity should be a bitmap";
    EXPECT_EQ(kit::hex(r.validity, bytes), kit::hex(validity->data(), bytes)) << "validity bitmap";
  }
}

}  // namespace compare_pair_check
