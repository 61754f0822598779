// The string family's kernel cases, over dense string columns without nulls
// as both sides of the comparison hold them (pyarrow: a plain string array).
//
// Data (bench/kernel_peers/strings.py makes the same strings): K distinct
// strings, string j of length 1-12 ("short") or 13-32 ("long", all beginning
// "www." so that ordering has to look past the first four bytes), letters
// a-z from splitmix64 words; row i holds string splitmix64(i) mod K, with K =
// rows ("high" cardinality) or 1000 ("low").
#include <memory>
#include <vector>

#include "bench/kernels/bench_kernels.h"
#include "tolvek/core/kestrum_set.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/core/string_layout.h"

namespace {
using bench_kernels::Register;
using bench_kernels::splitmix64;

constexpr uint32_t kLowCardinality = 1000;

struct StringSpec {
  bool is_long;
  uint64_t seed;
};

// Length and bytes of distinct string j.
uint32_t string_length(const StringSpec& s, uint64_t j) {
  const uint64_t h = splitmix64((s.seed << 32) + j);
  return s.is_long ? 13 + static_cast<uint32_t>(h % 20) : 1 + static_cast<uint32_t>(h % 12);
}
void string_bytes(const StringSpec& s, uint64_t j, uint8_t* out, uint32_t length) {
  uint8_t raw[32];
  for (uint64_t m = 0; m < 4; ++m) {
    const uint64_t w = splitmix64(((s.seed + 100) << 32) + j * 4 + m);
    std::memcpy(raw + m * 8, &w, 8);
  }
  for (uint32_t k = 0; k < length; ++k) out[k] = static_cast<uint8_t>('a' + raw[k] % 26);
  if (s.is_long) std::memcpy(out, "www.", 4);
}
uint64_t row_id(const StringSpec& s, uint64_t i, uint64_t distinct) {
  return splitmix64(((s.seed + 200) << 32) + i) % distinct;
}

// A dense column as a reader builds one: one slot per row, the long strings'
// bytes in row order in the arena.
struct StringColumn {
  std::vector<uint8_t> block;
  TolvekVector view;
  std::vector<TolvekStringSlot> distinct_slots;  // their long bytes in `distinct_arena`
  std::vector<uint8_t> distinct_arena;

  StringColumn(uint32_t rows, StringSpec spec, uint64_t distinct) {
    distinct_slots.resize(distinct);
    for (uint64_t j = 0; j < distinct; ++j) {
      TolvekStringSlot& slot = distinct_slots[j];
      slot = TolvekStringSlot{};
      slot.length = string_length(spec, j);
      uint8_t bytes[32];
      string_bytes(spec, j, bytes, slot.length);
      if (slot.length <= kStringInlineMax) {
        std::memcpy(slot.inline_bytes, bytes, slot.length);
      } else {
        slot.prefix = tolvek_string_prefix(bytes, slot.length);
        slot.offset = static_cast<uint32_t>(distinct_arena.size());
        distinct_arena.insert(distinct_arena.end(), bytes, bytes + slot.length);
      }
    }
    std::vector<uint64_t> ids(rows);
    uint64_t arena_bytes = 0;
    for (uint32_t i = 0; i < rows; ++i) {
      ids[i] = row_id(spec, i, distinct);
      const TolvekStringSlot& s = distinct_slots[ids[i]];
      if (s.length > kStringInlineMax) arena_bytes += s.length;
    }
    const size_t head = sizeof(TolvekStringBuffer), slots = static_cast<size_t>(rows) * 16;
    block.resize(head + slots + arena_bytes);
    auto* h = reinterpret_cast<TolvekStringBuffer*>(block.data());
    h->slots = reinterpret_cast<TolvekStringSlot*>(block.data() + head);
    h->arena = arena_bytes == 0 ? nullptr : block.data() + head + slots;
    h->slot_count = rows;
    h->arena_used = h->arena_capacity = arena_bytes;
    h->validity = nullptr;
    h->reserved_flag = h->payloads_elided = 0;
    h->type = VARCHAR;
    uint64_t at = 0;
    for (uint32_t i = 0; i < rows; ++i) {
      TolvekStringSlot s = distinct_slots[ids[i]];
      if (s.length > kStringInlineMax) {
        std::memcpy(h->arena + at, distinct_arena.data() + s.offset, s.length);
        s.offset = static_cast<uint32_t>(at);
        at += s.length;
      }
      h->slots[i] = s;
    }
    view.data = block.data();
    view.selection = tolvek_identity_sel(rows);
    view.data_length = rows;
    view.length = rows;
    view.type = VARCHAR;
    view.flags = SEL_IDENTITY | SEL_PERMUTATION;
  }
  // Distinct string j as a scalar: its slot and arena.
  const TolvekStringSlot& scalar(uint64_t j) const { return distinct_slots[j]; }
  const uint8_t* scalar_arena() const { return distinct_arena.data(); }
};

const OpsRow& varchar() { return *g_ops_table().row(VARCHAR); }

// Input bytes read per row: the slot, and the long string's bytes.
double row_bytes(bool is_long) { return is_long ? 16.0 + 22.5 : 16.0; }

uint64_t cardinality(bool high, uint32_t rows) { return high ? std::max<uint32_t>(rows, 1) : kLowCardinality; }

Register compare_scalar(const char* name, bool is_long, int op) {
  return Register({name, "string", row_bytes(is_long), [is_long, op](uint32_t rows) {
                     auto col = std::make_shared<StringColumn>(rows, StringSpec{is_long, 1}, rows);
                     return std::function<void()>([col, op] {
                       bench_kernels::drop(
                           varchar().compare_scalar_str(col->view, col->scalar(0), col->scalar_arena(), op));
                     });
                   }});
}

Register compare_vector(const char* name, bool is_long, int op) {
  return Register({name, "string", 2 * row_bytes(is_long), [is_long, op](uint32_t rows) {
                     // Both sides draw from the same 1000 strings, so equal rows occur.
                     auto a = std::make_shared<StringColumn>(rows, StringSpec{is_long, 1}, kLowCardinality);
                     auto b = std::make_shared<StringColumn>(rows, StringSpec{is_long, 2}, kLowCardinality);
                     return std::function<void()>(
                         [a, b, op] { bench_kernels::drop(varchar().compare_vector(a->view, b->view, op)); });
                   }});
}

Register between(const char* name, bool is_long) {
  return Register({name, "string", row_bytes(is_long), [is_long](uint32_t rows) {
                     auto col = std::make_shared<StringColumn>(rows, StringSpec{is_long, 1}, rows);
                     auto bounds = std::make_shared<StringColumn>(2, StringSpec{is_long, 3}, 2);
                     return std::function<void()>([col, bounds] {
                       bench_kernels::drop(varchar().between_str(col->view, bounds->scalar(0),
                                                                 bounds->scalar_arena(), bounds->scalar(1),
                                                                 bounds->scalar_arena(), true, true));
                     });
                   }});
}

Register take(const char* name, bool is_long, bool high, uint32_t divisor) {
  return Register({name, "string", row_bytes(is_long), [=](uint32_t rows) {
                     auto col = std::make_shared<StringColumn>(rows, StringSpec{is_long, 1}, cardinality(high, rows));
                     auto idx = std::make_shared<std::vector<int32_t>>(rows / divisor);
                     for (size_t k = 0; k < idx->size(); ++k) {
                       (*idx)[k] = static_cast<int32_t>(splitmix64((uint64_t{7} << 32) + k) % std::max<uint32_t>(rows, 1));
                     }
                     return std::function<void()>([col, idx] {
                       bench_kernels::drop(
                           varchar().take(col->view, idx->data(), static_cast<uint32_t>(idx->size())));
                     });
                   }});
}

Register dictionary_encode(const char* name, bool is_long, bool high) {
  return Register({name, "string", row_bytes(is_long), [=](uint32_t rows) {
                     auto col = std::make_shared<StringColumn>(rows, StringSpec{is_long, 1}, cardinality(high, rows));
                     return std::function<void()>(
                         [col] { bench_kernels::drop(varchar().dictionary_encode(col->view)); });
                   }});
}

// Membership in the row hashes of 100 of the column's strings.
Register in_list(const char* name, bool is_long) {
  return Register({name, "string", row_bytes(is_long), [is_long](uint32_t rows) {
                     auto col = std::make_shared<StringColumn>(rows, StringSpec{is_long, 1}, kLowCardinality);
                     auto wanted = std::make_shared<StringColumn>(100, StringSpec{is_long, 1}, 100);
                     std::vector<uint64_t> hashes(100);
                     tolvek_hash(wanted->view, hashes.data(), 100);
                     auto set = std::make_shared<KestrumSet>(100);
                     for (uint64_t h : hashes) set->insert(h);
                     return std::function<void()>(
                         [col, set] { bench_kernels::drop(varchar().in_list(col->view, *set)); });
                   }});
}

Register r1 = compare_scalar("str_eq_scalar_short", false, 0);
Register r2 = compare_scalar("str_lt_scalar_short", false, 4);
Register r3 = compare_scalar("str_eq_scalar_long", true, 0);
Register r4 = compare_scalar("str_lt_scalar_long", true, 4);
Register r5 = compare_vector("str_eq_vector_short", false, 0);
Register r6 = compare_vector("str_lt_vector_short", false, 4);
Register r7 = compare_vector("str_eq_vector_long", true, 0);
Register r8 = compare_vector("str_lt_vector_long", true, 4);
Register r9 = between("str_between_short", false);
Register r10 = between("str_between_long", true);
Register r11 = take("str_take_short_high", false, true, 1);
Register r12 = take("str_take_long_high", true, true, 1);
Register r13 = take("str_take_half_short_high", false, true, 2);
Register r14 = take("str_take_half_long_high", true, true, 2);
Register r15 = take("str_take_half_short_low", false, false, 2);
Register r16 = take("str_take_half_long_low", true, false, 2);
Register r17 = dictionary_encode("str_dict_short_high", false, true);
Register r18 = dictionary_encode("str_dict_long_high", true, true);
Register r19 = dictionary_encode("str_dict_short_low", false, false);
Register r20 = dictionary_encode("str_dict_long_low", true, false);
Register r21 = in_list("str_in_list_short", false);
Register r22 = in_list("str_in_list_long", true);
}  // namespace
