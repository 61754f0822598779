// Comparison of every row of a string vector with one string.
#include "tolvek/kernels/simd_dispatch.h"
#include "tolvek/kernels/string_kernels.h"
#include "tolvek/kernels/string_order_keys.h"
#include "tolvek/kernels/string_support.h"

namespace tolvek::ops {

// The int op is turned into a compile-time Op once by with_op, so each row loop is specialized for
// its operator.
VecResult str_compare_scalar(const TolvekVector& v, const TolvekStringSlot& scalar,
                             const uint8_t* scalar_arena, int op) {
  static constexpr const char* kName = "str_compare_scalar";
  strings::require_payloads(v, kName);
  strings::require_payload(scalar, kName);
  const uint32_t d = v.data_length, n = v.length;
  const TolvekStringSlot* slots = strings::block_of(v)->slots;
  const uint8_t* arena = strings::block_of(v)->arena;

  // One stored string: a single comparison answers all n rows.
  if (d == 1) {
    return str_constant_bool_result(strings::answer(op, slots[0], arena, scalar, scalar_arena),
                                    v.validity, n);
  }
  // Fewer stored strings than rows: each stored string is compared once, and rows map to their
  // entry through the selection in str_dict_bool_result.
  if (d > 0 && d < n) {
    KernelBuf<uint8_t> values = kernel_buf<uint8_t>(d);
    uint8_t* out = values.get();
    strings::with_op(op, [&]<strings::Op O>() {
      for (uint32_t j = 0; j < d; ++j) out[j] = strings::answer<O>(slots[j], arena, scalar, scalar_arena);
    });
    return str_dict_bool_result(out, v);
  }

  KernelBuf<uint8_t> validity = cmp_validity_copy(v.validity, n);
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  const bool far = strings::past_caches(v);
  // Read once here, outside the per-op and per-row-kind instantiations.
  const bool keys8 = kernels_use_avx2();
  strings::with_op(op, [&]<strings::Op O>() {
    strings::with_rows(v, [&]<bool kDirect>() {
      const strings::RowSlots<kDirect> rows = strings::rows_of<kDirect>(v);
      // Order ops against the scalar prepared once (its key and first bytes).
      const strings::OrderBound bound(scalar, scalar_arena);
      auto answer = [&](uint32_t i) __attribute__((always_inline)) {
        // Equality and inequality compare directly with the scalar, while order ops go through the
        // prepared bound.
        if constexpr (O == strings::Op::kEq || O == strings::Op::kNe) {
          return strings::answer<O>(rows[i], arena, scalar, scalar_arena);
        } else {
          return strings::holds<O>(strings::compare_to(rows[i], arena, bound));
        }
      };
      auto request_slots = [&](uint32_t r) { rows.request(r); };
      auto request_bytes = [&](uint32_t r) { rows.request_bytes(r, strings::may_need_bytes<O>(rows[r], scalar)); };
      // Equality ops never take the key path and always fall through to the row-by-row fill.
      if constexpr (O != strings::Op::kEq && O != strings::Op::kNe) {
        if (keys8) {
          // The order keys of eight rows at once; only ties are compared in full.
          const uint32_t key = strings::order_key(scalar);
          strings::fill_by_keys_or_rows(
              bits.get(), v.validity, n, far,
              [&](uint32_t k, uint32_t& tied) { return strings::order_byte_scalar<O>(rows, k, key, answer, tied); },
              answer, request_slots, request_bytes);
          // Returns only from the lambda, skipping the row-by-row fill; the result is still built
          // after with_op.
          return;
        }
      }
      strings::fill_rows_ahead(bits.get(), v.validity, 0, n, far, answer, request_slots, request_bytes);
    });
  });
  // bits and validity were filled inside the lambdas and are moved into the result here.
  return cmp_bool_result(std::move(bits), std::move(validity), n);
}

}  // namespace tolvek::ops
