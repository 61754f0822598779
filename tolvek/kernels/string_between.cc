// The string range predicate: lower <= row <= upper, each bound inclusive or
// exclusive. The flags pick one of four instances once per call.
#include "tolvek/kernels/simd_dispatch.h"
#include "tolvek/kernels/string_kernels.h"
#include "tolvek/kernels/string_order_keys.h"
#include "tolvek/kernels/string_support.h"

namespace tolvek::ops {

// Both bounds are compared with the row's string (their order, settled by
// the keys alone or by the bytes, taken once per row).
template <bool LowerInclusive, bool UpperInclusive>
bool str_between_row(const TolvekStringSlot* row, const uint8_t* arena, const TolvekStringSlot& lower,
                     const uint8_t* lower_arena, const TolvekStringSlot& upper, const uint8_t* upper_arena) {
  // Both OrderBound values are built afresh on each call, which suits single dictionary entries
  // and constants; between_rows builds them once for a whole run of rows instead.
  return strings::in_range<LowerInclusive, UpperInclusive>(*row, arena, strings::OrderBound(lower, lower_arena),
                                                            strings::OrderBound(upper, upper_arena));
}

namespace {

// The rows of str_between_kernel, read through `rows`; with look-ahead when
// far. With AVX2 the bytes come from the order keys of eight rows at once,
// rows whose key ties a bound's tested in full, unless the first 64 rows show
// that most keys tie (fill_by_keys_or_rows).
template <bool L, bool U, class Rows>
void between_rows(const Rows& rows, const uint8_t* arena, const TolvekStringSlot& lower, const uint8_t* lower_arena,
                  const TolvekStringSlot& upper, const uint8_t* upper_arena, const uint8_t* validity, uint8_t* out,
                  uint32_t n, bool far) {
  // The bounds are prepared once, before any row, and the lambdas below capture them by reference.
  const strings::OrderBound lo(lower, lower_arena), hi(upper, upper_arena);
  // The full per-row answer: used for every row on the portable path, and for rows whose keys do
  // not settle the answer on the AVX2 path.
  auto test = [&](uint32_t i) __attribute__((always_inline)) {
    return strings::in_range<L, U>(rows[i], arena, lo, hi);
  };
  auto request_slots = [&](uint32_t r) { rows.request(r); };
  auto request_bytes = [&](uint32_t r) {
    const uint32_t key = strings::order_key(rows[r]);
    // A row's string bytes are requested only when its order key equals a bound's key, because
    // only then does the comparison go past the key.
    rows.request_bytes(r, key == lo.key || key == hi.key);
  };
  if (kernels_use_avx2()) {
    strings::fill_by_keys_or_rows(
        out, validity, n, far,
        [&](uint32_t k, uint32_t& tied) { return strings::range_byte(rows, k, lo.key, hi.key, test, tied); }, test,
        request_slots, request_bytes);
  } else {
    // Portable path: every row from 0 to n is answered by test, with the same look-ahead requests.
    strings::fill_rows_ahead(out, validity, 0, n, far, test, request_slots, request_bytes);
  }
}

}  // namespace

// The shared identity selection is read as the row number itself.
template <bool LowerInclusive, bool UpperInclusive>
void str_between_kernel(const TolvekStringSlot* slots, const uint8_t* arena, const uint32_t* selection,
                        const TolvekStringSlot& lower, const uint8_t* lower_arena,
                        const TolvekStringSlot& upper, const uint8_t* upper_arena,
                        const uint8_t* validity, uint8_t* out, uint32_t n) {
  // The slot array's byte size is formed in 64 bits, so n close to 2^32 cannot wrap before it is
  // compared with the look-ahead threshold.
  const bool far = static_cast<uint64_t>(n) * sizeof(TolvekStringSlot) > strings::kAheadFromBytes;
  // Two instantiations so that the row-reading branch is chosen once per call: RowSlots<true>
  // takes row i as slot i, while RowSlots<false> goes through the selection.
  if (tolvek::is_shared_identity_sel(selection)) {
    between_rows<LowerInclusive, UpperInclusive>(strings::RowSlots<true>{slots, selection, arena}, arena, lower,
                                                 lower_arena, upper, upper_arena, validity, out, n, far);
  } else {
    between_rows<LowerInclusive, UpperInclusive>(strings::RowSlots<false>{slots, selection, arena}, arena, lower,
                                                 lower_arena, upper, upper_arena, validity, out, n, far);
  }
}

// Explicit instances for the four inclusivity pairs, so the templates defined in this file can be
// linked from other translation units.
#define TOLVEK_STR_BETWEEN_INSTANCE(L, U)                                                                   \
  template bool str_between_row<L, U>(const TolvekStringSlot*, const uint8_t*, const TolvekStringSlot&,   \
                                      const uint8_t*, const TolvekStringSlot&, const uint8_t*);           \
  template void str_between_kernel<L, U>(const TolvekStringSlot*, const uint8_t*, const uint32_t*,        \
                                         const TolvekStringSlot&, const uint8_t*, const TolvekStringSlot&, \
                                         const uint8_t*, const uint8_t*, uint8_t*, uint32_t);
TOLVEK_STR_BETWEEN_INSTANCE(true, true)
TOLVEK_STR_BETWEEN_INSTANCE(true, false)
TOLVEK_STR_BETWEEN_INSTANCE(false, true)
TOLVEK_STR_BETWEEN_INSTANCE(false, false)
#undef TOLVEK_STR_BETWEEN_INSTANCE

namespace {

template <bool L, bool U>
VecResult between(const TolvekVector& v, const TolvekStringSlot& lower, const uint8_t* lower_arena,
                  const TolvekStringSlot& upper, const uint8_t* upper_arena) {
  // d counts the stored strings, and n counts the rows that refer to them.
  const uint32_t d = v.data_length, n = v.length;
  const TolvekStringSlot* slots = strings::block_of(v)->slots;
  const uint8_t* arena = strings::block_of(v)->arena;
  // A single stored string gives every row the same answer; the result is a constant carrying v's
  // validity.
  if (d == 1) {
    return str_constant_bool_result(
        str_between_row<L, U>(&slots[0], arena, lower, lower_arena, upper, upper_arena), v.validity, n);
  }
  // When there are fewer stored strings than rows, each string is tested once and rows look up
  // their entry through the selection. For example, d = 3 and n = 1000 costs 3 comparisons instead
  // of 1000. A d of 0, or a d of at least n, goes on to the row kernel.
  if (d > 0 && d < n) {
    KernelBuf<uint8_t> values = kernel_buf<uint8_t>(d);
    for (uint32_t j = 0; j < d; ++j) {
      values.get()[j] = str_between_row<L, U>(&slots[j], arena, lower, lower_arena, upper, upper_arena);
    }
    return str_dict_bool_result(values.get(), v);
  }
  // The kernel reads v.validity to skip null rows, and the result owns a separate copy of that
  // bitmap.
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  KernelBuf<uint8_t> validity = cmp_validity_copy(v.validity, n);
  str_between_kernel<L, U>(slots, arena, v.selection, lower, lower_arena, upper, upper_arena, v.validity,
                           bits.get(), n);
  return cmp_bool_result(std::move(bits), std::move(validity), n);
}

}  // namespace

// Payloads of the vector and of both bounds are checked before any work. The two flags then pick
// one of four instances, so no row loop branches on inclusivity.
VecResult str_between(const TolvekVector& v, const TolvekStringSlot& lower, const uint8_t* lower_arena,
                      const TolvekStringSlot& upper, const uint8_t* upper_arena, bool lower_inclusive,
                      bool upper_inclusive) {
  static constexpr const char* kName = "str_between";
  strings::require_payloads(v, kName);
  strings::require_payload(lower, kName);
  strings::require_payload(upper, kName);
  if (lower_inclusive) {
    return upper_inclusive ? between<true, true>(v, lower, lower_arena, upper, upper_arena)
                           : between<true, false>(v, lower, lower_arena, upper, upper_arena);
  }
  return upper_inclusive ? between<false, true>(v, lower, lower_arena, upper, upper_arena)
                         : between<false, false>(v, lower, lower_arena, upper, upper_arena);
}

}  // namespace tolvek::ops
