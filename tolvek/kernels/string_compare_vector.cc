// Row-by-row comparison of two string vectors of one length.
#include <stdexcept>

#include "tolvek/kernels/simd_dispatch.h"
#include "tolvek/kernels/string_kernels.h"
#include "tolvek/kernels/string_order_keys.h"
#include "tolvek/kernels/string_support.h"

namespace tolvek::ops {

VecResult str_compare_vector(const TolvekVector& lhs, const TolvekVector& rhs, int op) {
  static constexpr const char* kName = "str_compare_vector";
  // Lengths are checked first, so a mismatch throws invalid_argument before any payload check.
  if (lhs.length != rhs.length) throw std::invalid_argument("str_compare_vector: operand lengths must match");
  strings::require_payloads(lhs, kName);
  strings::require_payloads(rhs, kName);
  const uint32_t n = lhs.length;
  const uint32_t L = lhs.data_length, R = rhs.data_length;
  const TolvekStringBuffer* lb = strings::block_of(lhs);
  const TolvekStringBuffer* rb = strings::block_of(rhs);

  // A single right-hand string with no validity bitmap becomes a scalar comparison, because that
  // path carries only the left side's validity.
  if (R == 1 && rhs.validity == nullptr) return str_compare_scalar(lhs, rb->slots[0], rb->arena, op);
  if (L == 1 && lhs.validity == nullptr) {
    // With the operands swapped, the op is mirrored so that the answer keeps its meaning; for
    // example, lhs < rhs becomes rhs > lhs.
    return str_compare_scalar(rhs, lb->slots[0], lb->arena, strings::mirrored(op));
  }
  // Both sides hold one string, but at least one of them has a validity bitmap: one answer serves
  // all rows, and only the rows valid on both sides are valid.
  if (L == 1 && R == 1) {
    const bool value = strings::answer(op, lb->slots[0], lb->arena, rb->slots[0], rb->arena);
    KernelBuf<uint8_t> validity(str_and_validity(lhs.validity, rhs.validity, n));
    return str_constant_bool_result(value, validity.get(), n);
  }

  const TolvekStringSlot* ls = lb->slots;
  const TolvekStringSlot* rs = rb->slots;
  const uint8_t* la = lb->arena;
  const uint8_t* ra = rb->arena;
  const uint32_t* lsel = lhs.selection;
  const uint32_t* rsel = rhs.selection;
  // A pair table is built only when both sides are dictionary-like and L x R comparisons do not
  // exceed n. For example, L = 10, R = 20, n = 500 gives 200 comparisons instead of 500, while L =
  // R = 30 gives 900 > 500, so rows are compared directly. The product is taken in 64 bits.
  const bool table = L >= 2 && L < n && R >= 2 && R < n && static_cast<uint64_t>(L) * R <= n;

  KernelBuf<uint8_t> pairs;
  if (table) {
    pairs = kernel_buf<uint8_t>(static_cast<uint64_t>(L) * R);
    uint8_t* t = pairs.get();
    strings::with_op(op, [&]<strings::Op O>() {
      for (uint32_t l = 0; l < L; ++l) {
        for (uint32_t r = 0; r < R; ++r) {
          // Row-major layout: entry (l, r) is at l x R + r, which the fill below reads as lsel[i]
          // x R + rsel[i].
          t[static_cast<uint64_t>(l) * R + r] = strings::answer<O>(ls[l], la, rs[r], ra);
        }
      }
    });
  }
  // The combined validity may be null when every row is valid on both sides; fill_rows and the
  // kernels below skip the null rows it marks.
  KernelBuf<uint8_t> validity(str_and_validity(lhs.validity, rhs.validity, n));
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  if (table) {
    const uint8_t* t = pairs.get();
    strings::fill_rows(bits.get(), validity.get(), n,
                       [&](uint32_t i) { return t[static_cast<uint64_t>(lsel[i]) * R + rsel[i]] != 0; });
  } else {
    // Both sides read directly only when both use the shared identity selection.
    const bool direct = tolvek::is_shared_identity_sel(lhs.selection) &&
                          tolvek::is_shared_identity_sel(rhs.selection);
    // Look-ahead is used if either side's data lies past the caches.
    const bool far = strings::past_caches(lhs) || strings::past_caches(rhs);
    strings::with_op(op, [&]<strings::Op O>() {
      // Both sides use the same row kind; if only one side has the identity selection, both are
      // read through their selections.
      auto run = [&]<bool kDirect>() {
        const strings::RowSlots<kDirect> a = strings::rows_of<kDirect>(lhs), b = strings::rows_of<kDirect>(rhs);
        auto answer = [&](uint32_t i) __attribute__((always_inline)) {
          return strings::answer<O>(a[i], la, b[i], ra);
        };
        auto request_slots = [&](uint32_t r) {
          a.request(r);
          b.request(r);
        };
        auto request_bytes = [&](uint32_t r) {
          // One flag decides the byte requests for both sides, since a comparison that goes past
          // the keys reads both strings.
          const bool wanted = strings::may_need_bytes<O>(a[r], b[r]);
          a.request_bytes(r, wanted);
          b.request_bytes(r, wanted);
        };
        if constexpr (O != strings::Op::kEq && O != strings::Op::kNe) {
          if (kernels_use_avx2()) {
            // The order keys of eight rows of each side at once; only ties are compared in full.
            strings::fill_by_keys_or_rows(
                bits.get(), validity.get(), n, far,
                [&](uint32_t k, uint32_t& tied) { return strings::order_byte_vector<O>(a, b, k, answer, tied); },
                answer, request_slots, request_bytes);
            return;
          }
        }
        strings::fill_rows_ahead(bits.get(), validity.get(), 0, n, far, answer, request_slots, request_bytes);
      };
      // The choice between direct and selected reads is made once, outside the row loop.
      if (direct) run.template operator()<true>();
      else run.template operator()<false>();
    });
  }
  return cmp_bool_result(std::move(bits), std::move(validity), n);
}

}  // namespace tolvek::ops
