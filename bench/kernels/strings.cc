// The string family's kernel cases, over dense string columns without nulls
// as both sides of the comparison hold them (pyarrow: a plain string array),
// and one dictionary-shaped column for materialisation.
//
// Data (bench/kernel_peers/strings.py makes the same strings): K distinct
// strings, string j of length 1-12 ("short") or 13-32 ("long", all beginning
// "www." so that ordering has to look past the first four bytes), letters
// a-z from splitmix64 words; row i holds string splitmix64(i) mod K, with K =
// rows ("high" cardinality) or 1000 ("low").
#include <memory>
#include <string>
#include <vector>

#include "bench/kernels/bench_kernels.h"
#include "tolvek/core/kestrum_set.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/core/string_layout.h"

namespace {
using bench_kernels::kReshaping;
using bench_kernels::kStreaming;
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

// A column as a reader builds one: dense, one slot per row with the long
// strings' bytes in row order in the arena; or dictionary-shaped, the
// distinct strings' slots and bytes once and row i reading code row_id(i).
struct StringColumn {
  tolvek::ops::KernelBuf<uint8_t> block;  // on the kernels' allocator, as the other inputs
  std::vector<uint32_t> codes;  // dictionary-shaped columns only
  TolvekVector view;
  std::vector<TolvekStringSlot> distinct_slots;  // their long bytes in `distinct_arena`
  std::vector<uint8_t> distinct_arena;

  StringColumn(uint32_t rows, StringSpec spec, uint64_t distinct, bool dictionary_shaped = false) {
    distinct_slots.resize(distinct);
    distinct_arena.reserve(distinct * 32);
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
    std::vector<uint32_t> ids(rows);
    for (uint32_t i = 0; i < rows; ++i) ids[i] = static_cast<uint32_t>(row_id(spec, i, distinct));
    if (dictionary_shaped) {
      fill(distinct_slots.size(), distinct_arena.size(), [&](uint64_t j) { return distinct_slots[j]; },
           distinct_arena.data());
      codes = std::move(ids);
      view.selection = codes.data();
      view.data_length = static_cast<uint32_t>(distinct);
      view.flags = 0;
    } else {
      uint64_t arena_bytes = 0;
      for (uint32_t i = 0; i < rows; ++i) {
        const TolvekStringSlot& s = distinct_slots[ids[i]];
        if (s.length > kStringInlineMax) arena_bytes += s.length;
      }
      fill(rows, arena_bytes, [&](uint64_t i) { return distinct_slots[ids[i]]; }, distinct_arena.data());
      view.selection = tolvek_identity_sel(rows);
      view.data_length = rows;
      view.flags = SEL_IDENTITY | SEL_PERMUTATION;
    }
    view.data = block.get();
    view.length = rows;
    view.type = VARCHAR;
  }
  // Distinct string j as a scalar: its slot and arena.
  const TolvekStringSlot& scalar(uint64_t j) const { return distinct_slots[j]; }
  const uint8_t* scalar_arena() const { return distinct_arena.data(); }

 private:
  // The block of `count` slots slot(k) (offsets into `source`), their long
  // bytes copied into the arena in slot order.
  template <class Slot>
  void fill(uint64_t count, uint64_t arena_bytes, Slot slot, const uint8_t* source) {
    const size_t head = sizeof(TolvekStringBuffer), slots = static_cast<size_t>(count) * 16;
    block = tolvek::ops::kernel_buf<uint8_t>(head + slots + arena_bytes);
    auto* h = reinterpret_cast<TolvekStringBuffer*>(block.get());
    *h = TolvekStringBuffer{};
    h->slots = reinterpret_cast<TolvekStringSlot*>(block.get() + head);
    h->arena = arena_bytes == 0 ? nullptr : block.get() + head + slots;
    h->slot_count = count;
    h->arena_used = h->arena_capacity = arena_bytes;
    h->validity = nullptr;
    h->reserved_flag = h->payloads_elided = 0;
    h->type = VARCHAR;
    uint64_t at = 0;
    for (uint64_t k = 0; k < count; ++k) {
      TolvekStringSlot s = slot(k);
      if (s.length > kStringInlineMax) {
        std::memcpy(h->arena + at, source + s.offset, s.length);
        s.offset = static_cast<uint32_t>(at);
        at += s.length;
      }
      h->slots[k] = s;
    }
  }
};

// The column of (rows, spec, distinct, shape), kept for the next cases: a
// column of 8 M distinct strings takes longer to build than to time. The
// cases below are registered so that those sharing a column follow each
// other; four columns are kept: the two sides of a comparison, in cache and
// out of cache.
std::shared_ptr<StringColumn> string_column(uint32_t rows, StringSpec spec, uint64_t distinct,
                                            bool dictionary_shaped = false) {
  struct Kept {
    uint32_t rows;
    bool is_long;
    uint64_t seed, distinct;
    bool dictionary_shaped;
    std::shared_ptr<StringColumn> column;
  };
  static std::vector<Kept> kept;
  for (const Kept& k : kept) {
    if (k.rows == rows && k.is_long == spec.is_long && k.seed == spec.seed && k.distinct == distinct &&
        k.dictionary_shaped == dictionary_shaped) {
      return k.column;
    }
  }
  if (kept.size() == 4) kept.erase(kept.begin());
  kept.push_back({rows, spec.is_long, spec.seed, distinct, dictionary_shaped,
                  std::make_shared<StringColumn>(rows, spec, distinct, dictionary_shaped)});
  return kept.back().column;
}

const OpsRow& varchar() { return *g_ops_table().row(VARCHAR); }

// Input bytes read per row: the slot, and the long string's bytes.
double row_bytes(bool is_long) { return is_long ? 16.0 + 22.5 : 16.0; }

uint64_t cardinality(bool high, uint32_t rows) { return high ? std::max<uint32_t>(rows, 1) : kLowCardinality; }

void compare_scalar(const std::string& name, bool is_long, int op) {
  Register({name, "string", row_bytes(is_long), kStreaming, [is_long, op](uint32_t rows) {
                     auto col = string_column(rows, StringSpec{is_long, 1}, rows);
                     return std::function<void()>([col, op] {
                       bench_kernels::drop(
                           varchar().compare_scalar_str(col->view, col->scalar(0), col->scalar_arena(), op));
                     });
                   }});
}

void compare_vector(const std::string& name, bool is_long, int op) {
  Register({name, "string", 2 * row_bytes(is_long), kStreaming, [is_long, op](uint32_t rows) {
                     // Both sides draw from the same 1000 strings, so equal rows occur.
                     auto a = string_column(rows, StringSpec{is_long, 1}, kLowCardinality);
                     auto b = string_column(rows, StringSpec{is_long, 2}, kLowCardinality);
                     return std::function<void()>(
                         [a, b, op] { bench_kernels::drop(varchar().compare_vector(a->view, b->view, op)); });
                   }});
}

void between(const std::string& name, bool is_long) {
  Register({name, "string", row_bytes(is_long), kStreaming, [is_long](uint32_t rows) {
                     auto col = string_column(rows, StringSpec{is_long, 1}, rows);
                     auto bounds = std::make_shared<StringColumn>(2, StringSpec{is_long, 3}, 2);
                     return std::function<void()>([col, bounds] {
                       bench_kernels::drop(varchar().between_str(col->view, bounds->scalar(0),
                                                                 bounds->scalar_arena(), bounds->scalar(1),
                                                                 bounds->scalar_arena(), true, true));
                     });
                   }});
}

// Take of rows / divisor indices word(7, k) % rows, sorted when asked.
void take(const std::string& name, bool is_long, bool high, uint32_t divisor, bool sorted = false) {
  Register({name, "string", row_bytes(is_long), kReshaping, [=](uint32_t rows) {
                     auto col = string_column(rows, StringSpec{is_long, 1}, cardinality(high, rows));
                     auto idx = bench_kernels::take_indices(7, rows / divisor, rows, sorted);
                     return std::function<void()>([col, idx] {
                       bench_kernels::drop(
                           varchar().take(col->view, idx->data(), static_cast<uint32_t>(idx->size())));
                     });
                   }});
}

// The middle half of a dense column of distinct strings.
void slice(const std::string& name, bool is_long) {
  Register({name, "string", row_bytes(is_long) / 2, kReshaping, [is_long](uint32_t rows) {
                     auto col = string_column(rows, StringSpec{is_long, 1}, cardinality(true, rows));
                     return std::function<void()>(
                         [col, rows] { bench_kernels::drop(varchar().slice(col->view, rows / 4, rows / 2)); });
                   }});
}

// A dictionary-shaped column of the 1000 strings made dense.
void materialize(const std::string& name, bool is_long) {
  Register({name, "string", row_bytes(is_long), kReshaping, [is_long](uint32_t rows) {
                     auto col = string_column(rows, StringSpec{is_long, 1}, kLowCardinality, true);
                     return std::function<void()>([col] { bench_kernels::drop(varchar().materialize(col->view)); });
                   }});
}

void dictionary_encode(const std::string& name, bool is_long, bool high) {
  Register({name, "string", row_bytes(is_long), kReshaping, [=](uint32_t rows) {
                     auto col = string_column(rows, StringSpec{is_long, 1}, cardinality(high, rows));
                     return std::function<void()>(
                         [col] { bench_kernels::drop(varchar().dictionary_encode(col->view)); });
                   }});
}

// Membership in the row hashes of 100 of the column's strings.
void in_list(const std::string& name, bool is_long) {
  Register({name, "string", row_bytes(is_long), kReshaping, [is_long](uint32_t rows) {
                     auto col = string_column(rows, StringSpec{is_long, 1}, kLowCardinality);
                     auto wanted = std::make_shared<StringColumn>(100, StringSpec{is_long, 1}, 100);
                     std::vector<uint64_t> hashes(100);
                     tolvek_hash(wanted->view, hashes.data(), 100);
                     auto set = std::make_shared<KestrumSet>(100);
                     for (uint64_t h : hashes) set->insert(h);
                     return std::function<void()>(
                         [col, set] { bench_kernels::drop(varchar().in_list(col->view, *set)); });
                   }});
}

// Grouped by the column they read (see string_column).
const bool registered = [] {
  for (const bool is_long : {false, true}) {
    const std::string w = is_long ? "long" : "short";
    // The column of distinct strings ("high" cardinality).
    compare_scalar("str_eq_scalar_" + w, is_long, tolvek::ops::EQ);
    compare_scalar("str_lt_scalar_" + w, is_long, tolvek::ops::LT);
    between("str_between_" + w, is_long);
    take("str_take_" + w + "_high", is_long, true, 1);
    take("str_take_sorted_" + w + "_high", is_long, true, 1, true);
    take("str_take_half_" + w + "_high", is_long, true, 2);
    slice("str_slice_" + w, is_long);
    dictionary_encode("str_dict_" + w + "_high", is_long, true);
    // The columns of 1000 strings.
    compare_vector("str_eq_vector_" + w, is_long, tolvek::ops::EQ);
    compare_vector("str_lt_vector_" + w, is_long, tolvek::ops::LT);
    take("str_take_half_" + w + "_low", is_long, false, 2);
    dictionary_encode("str_dict_" + w + "_low", is_long, false);
    in_list("str_in_list_" + w, is_long);
    materialize("str_materialize_dict_" + w, is_long);
  }
  return true;
}();
}  // namespace
