// Comparison of every row of a string vector with one string.
#include "tolvek/kernels/string_kernels.h"
#include "tolvek/kernels/string_support.h"

namespace tolvek::ops {

VecResult str_compare_scalar(const TolvekVector& v, const TolvekStringSlot& scalar,
                             const uint8_t* scalar_arena, int op) {
  static constexpr const char* kName = "str_compare_scalar";
  strings::require_payloads(v, kName);
  strings::require_payload(scalar, kName);
  const uint32_t d = v.data_length, n = v.length;
  const TolvekStringSlot* slots = strings::block_of(v)->slots;
  const uint8_t* arena = strings::block_of(v)->arena;

  if (d == 1) {
    return str_constant_bool_result(strings::answer(op, slots[0], arena, scalar, scalar_arena),
                                    v.validity, n);
  }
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
  strings::with_op(op, [&]<strings::Op O>() {
    strings::with_rows(v, [&]<bool kDirect>() {
      const strings::RowSlots<kDirect> rows = strings::rows_of<kDirect>(v);
      strings::fill_rows_ahead(
          bits.get(), v.validity, n, far,
          [&](uint32_t i) { return strings::answer<O>(rows[i], arena, scalar, scalar_arena); },
          [&](uint32_t r) { rows.request(r); },
          [&](uint32_t r) { rows.request_bytes(r, strings::may_need_bytes<O>(rows[r], scalar)); });
    });
  });
  return cmp_bool_result(std::move(bits), std::move(validity), n);
}

}  // namespace tolvek::ops
