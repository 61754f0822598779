// Comparison of two UUID columns. A UUID orders as its 16 bytes read as one
// unsigned big-endian number, byte 0 first: the first eight bytes decide, and
// on a tie the last eight. Unlike the integer rows, an op code outside 0..5 is
// refused rather than read as LE: a UUID order question with no meaning should
// not get an answer.
//
// Rows are answered eight to a result byte without a branch on the values;
// a null row's value is never read (element 0 stands in for it, the answer
// masked away), except where every row may be read anyway.
#include <bit>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "tolvek/kernels/compare_fill.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/compare_simd.h"
#include "tolvek/kernels/unsigned_kernels.h"

namespace tolvek::ops {
namespace {

struct UuidKey {
  uint64_t hi, lo;
};

// a OP b under the UUID order, branch-free: hi decides, lo on a tie.
template <class Op>
inline bool uuid_holds(UuidKey a, UuidKey b) {
  const unsigned eq_hi = a.hi == b.hi, eq_lo = a.lo == b.lo;
  const unsigned lt = (a.hi < b.hi) | (eq_hi & (a.lo < b.lo));
  const unsigned gt = (a.hi > b.hi) | (eq_hi & (a.lo > b.lo));
  if constexpr (std::is_same_v<Op, CmpEq>) return (eq_hi & eq_lo) != 0;
  else if constexpr (std::is_same_v<Op, CmpNe>) return (eq_hi & eq_lo) == 0;
  else if constexpr (std::is_same_v<Op, CmpLt>) return lt != 0;
  else if constexpr (std::is_same_v<Op, CmpGt>) return gt != 0;
  else if constexpr (std::is_same_v<Op, CmpLe>) return gt == 0;
  else return lt == 0;  // GE
}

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
  const bool direct = cmpfill::reads_every_row_directly(lhs, vb) && cmpfill::reads_every_row_directly(rhs, vb);
  if (direct || cmpfill::any_valid_row(vb, n)) {
    with_compare_op(op, [&](auto tag) {
      using Op = decltype(tag);
      if (direct) {
        cmpfill::fill_blocks_then_rows(
            out, vb, n, [&](size_t blocks) { return simd_uuid_pair(l, r, blocks, Op::kRel, vb, out); },
            [&](uint32_t i) { return uuid_holds<Op>(key_at(l, i), key_at(r, i)); });
      } else {
        cmpfill::fill_rows(out, vb, 0, n, [&](uint32_t i) {
          return uuid_holds<Op>(key_at(l, cmpfill::entry_or_zero(lhs.selection, vb, i)),
                                key_at(r, cmpfill::entry_or_zero(rhs.selection, vb, i)));
        });
      }
    });
  }
  return cmp_bool_result(std::move(bits), std::move(valid), n);
}

}  // namespace tolvek::ops
