// String dictionary encoding: the distinct strings of the valid rows in order
// of first appearance, and one code per row.
#include <vector>

#include "tolvek/core/row_hash.h"
#include "tolvek/kernels/string_block.h"
#include "tolvek/kernels/string_dedup_table.h"
#include "tolvek/kernels/string_kernels.h"
#include "tolvek/kernels/string_support.h"

namespace tolvek::ops {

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
  std::vector<uint32_t> distinct;  // physical index of each distinct string's first row
  // Written in place: a null row keeps code 0.
  KernelBuf<uint32_t> codes = kernel_buf_zeroed<uint32_t>(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (v.validity != nullptr && ((v.validity[i >> 3] >> (i & 7)) & 1) == 0) continue;
    const uint32_t p = sel[i];
    const TolvekStringSlot& s = slots[p];
    const uint64_t key = string_key(s, arena);
    table.reserve_one();
    const uint32_t next = static_cast<uint32_t>(distinct.size());
    const uint32_t code = table.find_or_insert(key, next, [&](uint32_t d) {
      // Length and first bytes (or prefix), then the rest of a short slot
      // or a long string's bytes.
      return strings::equal(slots[distinct[d]], arena, s, arena);
    });
    if (code == next) distinct.push_back(p);
    codes[i] = code;
  }

  if (distinct.empty()) {
    KernelBuf<uint8_t> block = strings::new_string_block(1, 0);
    KernelBuf<uint8_t> validity = cmp_validity_copy(v.validity, n);
    return strings::block_result(std::move(block), std::move(validity), tolvek_zero_sel(n), 0, 1, n, 0);
  }

  const uint32_t count = static_cast<uint32_t>(distinct.size());
  std::vector<uint32_t> offsets(count, 0);
  uint64_t arena_bytes = 0;
  for (uint32_t d = 0; d < count; ++d) {
    const TolvekStringSlot& s = slots[distinct[d]];
    if (!strings::is_long(s)) continue;
    offsets[d] = static_cast<uint32_t>(arena_bytes);
    arena_bytes += s.length;
  }
  strings::check_arena(arena_bytes, "str_dictionary_encode: arena exceeds 4 GB");

  KernelBuf<uint8_t> block = strings::new_string_block(count, arena_bytes, strings::Slots::kAllWrittenByCaller);
  TolvekStringBuffer* h = strings::header_of(block);
  for (uint32_t d = 0; d < count; ++d) {
    const TolvekStringSlot& s = slots[distinct[d]];
    strings::copy_slot(h->slots[d], s, offsets[d]);
    if (strings::is_long(s)) std::memcpy(h->arena + offsets[d], arena + s.offset, s.length);
  }
  KernelBuf<uint8_t> validity = cmp_validity_copy(v.validity, n);
  VecResult r = strings::block_result(std::move(block), std::move(validity), codes.get(), 1, count, n, 0);
  codes.release();
  return r;
}

}  // namespace tolvek::ops
