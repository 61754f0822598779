// Comparison of two UUID columns. A UUID orders as its 16 bytes read as one
// unsigned big-endian number, byte 0 first: the first eight bytes decide, and
// on a tie the last eight. Unlike the integer rows, an op code outside 0..5 is
// refused rather than read as LE: a UUID order question with no meaning should
// not get an answer.
#include <bit>
#include <cstring>
#include <stdexcept>

#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/unsigned_kernels.h"

namespace tolvek::ops {
namespace {

struct UuidKey {
  uint64_t hi, lo;
  bool operator==(const UuidKey&) const = default;
  auto operator<=>(const UuidKey& o) const = default;  // hi first, then lo
};

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  return x;
}

inline UuidKey key_at(const uint8_t* data, uint32_t physical) {
  const uint8_t* p = data + static_cast<uint64_t>(physical) * 16;
  return UuidKey{load_be64(p), load_be64(p + 8)};
}

}  // namespace

VecResult uuid_compare_vector(const TolvekVector& lhs, const TolvekVector& rhs, int op) {
  if (static_cast<uint32_t>(op) > 5) throw std::invalid_argument("uuid_compare_vector: unknown op code");
  const uint32_t n = lhs.length;
  if (rhs.length != n) throw std::invalid_argument("uuid_compare_vector: operand lengths must match");
  KernelBuf<uint8_t> valid(cmp_and_validity(lhs.validity, rhs.validity, n));
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  const uint8_t* l = static_cast<const uint8_t*>(lhs.data);
  const uint8_t* r = static_cast<const uint8_t*>(rhs.data);
  const uint8_t* vb = valid.get();
  uint8_t* out = bits.get();
  with_compare_op(op, [&](auto tag) {
    using Op = decltype(tag);
    for (uint32_t i = 0; i < n; ++i) {
      if (vb != nullptr && !bit_at(vb, i)) continue;
      if (Op::test(key_at(l, lhs.selection[i]), key_at(r, rhs.selection[i]))) set_bit(out, i);
    }
  });
  return cmp_bool_result(std::move(bits), std::move(valid), n);
}

}  // namespace tolvek::ops
