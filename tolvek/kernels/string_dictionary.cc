// String dictionary encoding: the distinct strings of the valid rows in order
// of first appearance, and one code per row.
#include <algorithm>
#include <vector>

#include "tolvek/core/row_hash.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/kernels/string_block.h"
#include "tolvek/kernels/string_dedup_table.h"
#include "tolvek/kernels/string_kernels.h"
#include "tolvek/kernels/string_support.h"

namespace tolvek::ops {
namespace {
constexpr uint32_t kBatch = 256;
}  // namespace

VecResult str_dictionary_encode(const TolvekVector& v) {
  strings::require_payloads(v, "str_dictionary_encode");
  const uint32_t n = v.length;
  if (n == 0) {
    return strings::block_result(strings::new_string_block(0, 0), nullptr, &g_sel_sentinel, 0, 0, 0, 0);
  }
  const TolvekStringBuffer* b = strings::block_of(v);
  const TolvekStringSlot* slots = b->slots;
  const uint8_t* arena = b->arena;
  const uint32_t* sel = v.selection;

  strings::SgDedupTable table(strings::SgDedupTable::initial_capacity(n));
  // The slot of each distinct string's first row, in order of first
  // appearance: a key match compares against it without a second look-up,
  // and the copies stay in cache while the rows stream past.
  std::vector<TolvekStringSlot> distinct;
  KernelBuf<uint32_t> codes = kernel_buf<uint32_t>(n);
  const bool direct = tolvek::is_shared_identity_sel(v.selection);
  // Rows go in batches: their keys first (reading the rows in order), the
  // entries their look-ups start at requested, then the look-ups.
  uint64_t keys[kBatch];
  uint32_t likely[kBatch];
  for (uint32_t base = 0; base < n; base += kBatch) {
    const uint32_t m = std::min(kBatch, n - base);
    for (uint32_t k = 0; k < m; ++k) {
      const uint32_t i = base + k;
      if (!tolvek_row_valid(v.validity, i)) continue;  // never read
      keys[k] = string_key(slots[direct ? i : sel[i]], arena);
    }
    if (table.far()) {
      // Each look-up is a miss, and a known string's comparison two more
      // (its first row's slot, then its bytes): each is requested for the
      // whole batch before the first is needed.
      for (uint32_t k = 0; k < m; ++k) {
        if (tolvek_row_valid(v.validity, base + k)) table.prefetch(keys[k]);
      }
      for (uint32_t k = 0; k < m; ++k) {
        likely[k] = tolvek_row_valid(v.validity, base + k) ? table.likely_index_plus_one(keys[k]) : 0;
        if (likely[k] != 0) __builtin_prefetch(distinct.data() + likely[k] - 1);
      }
      for (uint32_t k = 0; k < m; ++k) {
        if (likely[k] != 0 && strings::is_long(distinct[likely[k] - 1])) {
          __builtin_prefetch(arena + distinct[likely[k] - 1].offset);
        }
      }
    }
    for (uint32_t k = 0; k < m; ++k) {
      const uint32_t i = base + k;
      if (!tolvek_row_valid(v.validity, i)) {
        codes[i] = 0;
        continue;
      }
      const TolvekStringSlot& s = slots[direct ? i : sel[i]];
      table.reserve_one();
      const uint32_t next = static_cast<uint32_t>(distinct.size());
      // Length and first bytes (or prefix), then the rest of a short slot or
      // a long string's bytes.
      const uint32_t code = table.find_or_insert(
          keys[k], next, [&](uint32_t d) { return strings::equal(distinct[d], arena, s, arena); });
      if (code == next) distinct.push_back(s);
      codes[i] = code;
    }
  }

  if (distinct.empty()) {
    KernelBuf<uint8_t> block = strings::new_string_block(1, 0);
    KernelBuf<uint8_t> validity = cmp_validity_copy(v.validity, n);
    return strings::block_result(std::move(block), std::move(validity), tolvek_zero_sel(n), 0, 1, n, 0);
  }

  const uint32_t count = static_cast<uint32_t>(distinct.size());
  uint64_t arena_bytes = 0;
  for (uint32_t d = 0; d < count; ++d) {
    if (strings::is_long(distinct[d])) arena_bytes += distinct[d].length;
  }
  strings::check_arena(arena_bytes, "str_dictionary_encode: arena exceeds 4 GB");

  // The long strings go into the new arena back to back, in code order.
  KernelBuf<uint8_t> block = strings::new_string_block(count, arena_bytes, strings::Slots::kAllWrittenByCaller);
  TolvekStringBuffer* h = strings::header_of(block);
  uint32_t at = 0;
  for (uint32_t d = 0; d < count; ++d) {
    const TolvekStringSlot& s = distinct[d];
    strings::copy_slot(h->slots[d], s, at);
    if (strings::is_long(s)) {
      strings::copy_string_bytes(h->arena + at, arena + s.offset, s.length);
      at += s.length;
    }
  }
  KernelBuf<uint8_t> validity = cmp_validity_copy(v.validity, n);
  VecResult r = strings::block_result(std::move(block), std::move(validity), codes.get(), 1, count, n, 0);
  codes.release();
  return r;
}

}  // namespace tolvek::ops
