// String take, slice and materialisation. Every result is a new VARCHAR block
// that owns copies of the slots and bytes it uses, so it outlives its input.
//
// Take and slice keep the whole source block when the result has at least as
// many rows as the source has physical values (one copy of the block, new
// codes); otherwise they compact: one slot per result row and each long string
// a valid row refers to copied once, in order of first reference. An elided
// string keeps the trap offset, adds no arena bytes and marks the result
// elided; its bytes are never read.
#include <memory>
#include <utility>
#include <vector>

#include "tolvek/core/hash_map.h"
#include "tolvek/core/page_advice.h"
#include "tolvek/core/row_hash.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/kernels/bulk_copy.h"
#include "tolvek/kernels/string_block.h"
#include "tolvek/kernels/string_kernels.h"
#include "tolvek/kernels/string_support.h"

namespace tolvek::ops {
namespace {

inline bool row_valid(const uint8_t* validity, uint64_t row) {
  return validity == nullptr || ((validity[row >> 3] >> (row & 7)) & 1) != 0;
}

// Validity of a take or slice of m rows, source row src(i) for result row i;
// none when the source has none or when every result row is valid.
template <class Src>
KernelBuf<uint8_t> gathered_validity(const uint8_t* validity, uint32_t m, Src src) {
  if (validity == nullptr || m == 0) return KernelBuf<uint8_t>();
  KernelBuf<uint8_t> out = cmp_bitmap(m);
  uint8_t* o = out.get();
  bool all = true;
  for (uint32_t i = 0; i < m; ++i) {
    if (row_valid(validity, src(i))) {
      o[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    } else {
      all = false;
    }
  }
  if (all) out.reset();
  return out;
}

VecResult dense_string_result(KernelBuf<uint8_t> block, KernelBuf<uint8_t> validity, uint32_t rows) {
  return strings::block_result(std::move(block), std::move(validity), tolvek_identity_sel(rows), 0, rows, rows,
                       SEL_IDENTITY | SEL_PERMUTATION);
}

// The whole source block copied, and one code per result row: code(i).
template <class Src>
VecResult keep_block(const TolvekVector& v, uint32_t m, Src src, bool codes_of_null_rows) {
  const TolvekStringBuffer* b = strings::block_of(v);
  const uint32_t d = v.data_length;
  const uint64_t arena_bytes = b->arena_used;
  KernelBuf<uint8_t> block = strings::new_string_block(d, arena_bytes, strings::Slots::kAllWrittenByCaller);
  TolvekStringBuffer* h = strings::header_of(block);
  if (d > 0) copy_to_result(h->slots, b->slots, static_cast<uint64_t>(d) * sizeof(TolvekStringSlot));
  if (arena_bytes > 0) copy_to_result(h->arena, b->arena, arena_bytes);
  h->payloads_elided = b->payloads_elided;

  KernelBuf<uint32_t> codes_buf = kernel_buf<uint32_t>(m == 0 ? 1 : m);
  uint32_t* codes = codes_buf.get();
  const uint32_t* sel = v.selection;
  for (uint32_t i = 0; i < m; ++i) {
    const uint64_t row = src(i);
    codes[i] = (codes_of_null_rows || row_valid(v.validity, row)) ? sel[row] : 0;
  }
  KernelBuf<uint8_t> validity = gathered_validity(v.validity, m, src);
  VecResult r = strings::block_result(std::move(block), std::move(validity), codes, 1, d, m, 0);
  codes_buf.release();
  return r;
}

// The new arena offset of each placed physical value. place(p, offset)
// returns the value's offset: the one it already has, or `offset`, now its own.
// An offset is below 2^32 - 13 (a long string has 13 bytes or more), so the
// value above the trap value marks a value not placed yet.
constexpr uint32_t kUnplaced = kStringElidedOffset - 1;

// Indexed directly by physical value.
class DirectOffsets {
 public:
  explicit DirectOffsets(uint32_t values) {
    // Advised before the first write, which is when the pages are chosen.
    offset_.reserve(values);
    advise_huge_pages(offset_.data(), static_cast<uint64_t>(values) * 4);
    offset_.assign(values, kUnplaced);
  }
  std::pair<uint32_t, bool> place(uint32_t p, uint32_t offset) {
    uint32_t& at = offset_[p];
    if (at != kUnplaced) return {at, false};
    at = offset;
    return {offset, true};
  }
  void prefetch(uint32_t p) const { __builtin_prefetch(&offset_[p]); }

 private:
  std::vector<uint32_t> offset_;
};

// The same through a hash map, for takes much smaller than the dictionary.
class HashOffsets {
 public:
  explicit HashOffsets(uint32_t rows) { map_.reserve(rows); }
  std::pair<uint32_t, bool> place(uint32_t p, uint32_t offset) {
    const auto [it, inserted] = map_.try_emplace(p, offset);
    return {it->second, inserted};
  }
  void prefetch(uint32_t) const {}

 private:
  struct Mix {
    size_t operator()(uint32_t x) const noexcept { return static_cast<size_t>(mix_hash(x)); }
  };
  HashMap<uint32_t, uint32_t, Mix> map_;
};

// Every empty map of a type shares one bucket, a static that the map makes on
// first use behind an initialisation guard, which a fork could leave held
// (tolvek/core/fork_safe_mutex.h): an empty map made here, at load, makes it
// before any call can.
[[maybe_unused]] const bool g_empty_bucket_made = (HashOffsets(0), true);

// Rows of look-ahead of the gathers below from a block past the nearest
// caches: a source row's selection entry is requested 2 x kAhead rows before
// its slot is read, its slot (and offset entry) kAhead rows before, so that
// the misses of many rows overlap.
constexpr uint32_t kAhead = 32;
constexpr uint64_t kAheadFromBytes = uint64_t{1} << 20;

// One result slot per row and each long string a valid row refers to placed
// once, in order of first reference. The slots are built in a first pass that
// reads every source slot once (into a staging buffer: the block's size waits
// on the arena total that this pass finds); the block then takes them in one
// copy, and the placed strings' bytes in another pass.
template <class Offsets, class Src>
VecResult compact(const TolvekVector& v, uint32_t m, Src src, Offsets& offsets, const char* overflow) {
  const TolvekStringBuffer* b = strings::block_of(v);
  const TolvekStringSlot* slots = b->slots;
  const uint32_t* sel = v.selection;
  const bool direct = tolvek::is_shared_identity_sel(v.selection);
  auto physical = [sel, direct](uint64_t row) { return direct ? static_cast<uint32_t>(row) : sel[row]; };
  const bool far = static_cast<uint64_t>(v.data_length) * sizeof(TolvekStringSlot) > kAheadFromBytes;
  struct Placed {
    uint32_t from, to, length;
  };
  std::vector<Placed> placed;
  placed.reserve(m);
  // Standard memory, like every temporary here: the arena limit is checked
  // before the kernel takes anything from the vector allocator.
  const uint64_t staged = m == 0 ? 1 : m;
  std::unique_ptr<TolvekStringSlot[]> out(new TolvekStringSlot[staged]);
  advise_huge_pages(out.get(), staged * sizeof(TolvekStringSlot));
  uint64_t arena_bytes = 0;
  bool elided = false;
  auto place = [&](uint32_t i) __attribute__((always_inline)) {
    const uint64_t row = src(i);
    if (!row_valid(v.validity, row)) {
      out[i] = TolvekStringSlot{};  // a null row reads as the empty string
      return;
    }
    const uint32_t p = physical(row);
    const TolvekStringSlot& s = slots[p];
    out[i] = s;
    if (!strings::is_long(s)) return;
    if (s.offset == kStringElidedOffset) {
      elided = true;  // keeps the trap offset, adds no bytes
      return;
    }
    // Past the limit the offsets wrap; they are never used, the check below
    // refuses the result first.
    const auto [offset, is_new] = offsets.place(p, static_cast<uint32_t>(arena_bytes));
    if (is_new) {
      placed.push_back(Placed{s.offset, offset, s.length});
      arena_bytes += s.length;
    }
    out[i].offset = offset;
  };
  uint32_t i = 0;
  if (far) {
    for (; i + 2 * kAhead < m; ++i) {
      if (!direct) __builtin_prefetch(sel + src(i + 2 * kAhead));
      const uint32_t ahead = physical(src(i + kAhead));
      __builtin_prefetch(slots + ahead);
      offsets.prefetch(ahead);
      place(i);
    }
  }
  for (; i < m; ++i) place(i);
  strings::check_arena(arena_bytes, overflow);

  KernelBuf<uint8_t> block = strings::new_string_block(m, arena_bytes, strings::Slots::kAllWrittenByCaller);
  TolvekStringBuffer* h = strings::header_of(block);
  const uint64_t count = placed.size();
  for (uint64_t k = 0; k < count; ++k) {
    if (far && k + kAhead < count) {
      const Placed& a = placed[k + kAhead];
      __builtin_prefetch(b->arena + a.from);
      __builtin_prefetch(b->arena + a.from + a.length - 1);
    }
    const Placed& x = placed[k];
    strings::copy_string_bytes(h->arena + x.to, b->arena + x.from, x.length);
  }
  if (m > 0) copy_to_result(h->slots, out.get(), static_cast<uint64_t>(m) * sizeof(TolvekStringSlot));
  h->payloads_elided = elided ? 1 : 0;
  KernelBuf<uint8_t> validity = gathered_validity(v.validity, m, src);
  return dense_string_result(std::move(block), std::move(validity), m);
}

template <class Src>
VecResult compact(const TolvekVector& v, uint32_t m, Src src, const char* overflow) {
  if (m > 0 && static_cast<uint64_t>(m) * 32 >= v.data_length) {
    DirectOffsets offsets(v.data_length);
    return compact(v, m, src, offsets, overflow);
  }
  HashOffsets offsets(m);
  return compact(v, m, src, offsets, overflow);
}

// Whether the long strings visited, each placed at the running total of
// the bytes before it, lie back to back in the source arena in that order:
// then the new arena is one stretch of the source, copied whole.
struct Run {
  bool contiguous = true;
  uint64_t first = 0;
  void follow(const TolvekStringSlot& s, uint64_t placed_at) {
    if (placed_at == 0) first = s.offset;
    contiguous = contiguous && s.offset == first + placed_at;
  }
};

// A slice of a dense block whose long strings lie back to back in row order
// (as a reader lays them out): the new arena is that stretch, copied whole,
// and each offset moves by where the stretch began. The stretch is sized from
// its first and last strings before the block exists, and the one pass that
// writes the slots checks that the strings do lie so; when they do not, the
// block goes and false is returned, the general path to follow.
bool slice_stretch(const TolvekVector& v, uint32_t offset, uint32_t count, VecResult& result) {
  const TolvekStringBuffer* b = strings::block_of(v);
  const TolvekStringSlot* slots = b->slots + offset;
  const uint8_t* validity = v.validity;
  auto src = [offset](uint32_t k) { return static_cast<uint64_t>(offset) + k; };
  auto carries = [&](uint32_t k) { return row_valid(validity, src(k)) && strings::carries_bytes(slots[k]); };
  uint64_t first = 0, span = 0;
  if (b->arena_used > 0) {  // without arena bytes no string can carry any
    uint32_t lo = 0;
    while (lo < count && !carries(lo)) ++lo;
    if (lo < count) {
      uint32_t hi = count;
      while (!carries(hi - 1)) --hi;
      first = slots[lo].offset;
      const uint64_t end = static_cast<uint64_t>(slots[hi - 1].offset) + slots[hi - 1].length;
      if (end < first || end > b->arena_used) return false;
      span = end - first;
    }
  }
  KernelBuf<uint8_t> block = strings::new_string_block(count, span, strings::Slots::kAllWrittenByCaller);
  TolvekStringBuffer* h = strings::header_of(block);
  uint64_t placed = 0;
  bool lie_so = true, elided = false;
  // Slots of tens of megabytes are streamed to memory rather than first read
  // into the cache for ownership (see bulk_copy.h).
  // Each slot is moved as two words, its new offset set in the second in a
  // register (a lane written on its own and the slot then read whole would
  // stall the load on the store).
  auto write_slots = [&]<bool kStream>() {
    for (uint32_t k = 0; k < count; ++k) {
      const TolvekStringSlot& s = slots[k];
      uint64_t w[2] = {0, 0};
      if (row_valid(validity, src(k))) {
        std::memcpy(w, &s, 16);
        if (strings::carries_bytes(s)) {
          lie_so = lie_so && s.offset == first + placed;
          w[1] = (w[1] & 0xFFFFFFFFu) | (placed << 32);
          placed += s.length;
        } else {
          elided = elided || strings::is_long(s);
        }
      }
      if constexpr (kStream) {
        stream_words(h->slots + k, w);
      } else {
        std::memcpy(h->slots + k, w, 16);
      }
    }
  };
  if (static_cast<uint64_t>(count) * sizeof(TolvekStringSlot) >= kStreamingCopyFromBytes) {
    write_slots.template operator()<true>();
    fence_streamed_copies();
  } else {
    write_slots.template operator()<false>();
  }
  if (!lie_so || placed != span) return false;
  if (span > 0) copy_to_result(h->arena, b->arena + first, span);
  h->payloads_elided = elided ? 1 : 0;
  KernelBuf<uint8_t> result_validity = gathered_validity(validity, count, src);
  result = dense_string_result(std::move(block), std::move(result_validity), count);
  return true;
}

}  // namespace

VecResult str_take(const TolvekVector& v, const int32_t* indices, uint32_t n) {
  auto src = [indices](uint32_t i) { return static_cast<uint64_t>(static_cast<uint32_t>(indices[i])); };
  if (n >= v.data_length) return keep_block(v, n, src, false);
  return compact(v, n, src, "str_take: arena exceeds 4 GB");
}

VecResult str_slice(const TolvekVector& v, uint32_t offset, uint32_t count) {
  auto src = [offset](uint32_t k) { return static_cast<uint64_t>(offset) + k; };
  if (v.data_length == v.length && (v.flags & SEL_IDENTITY) != 0) {
    VecResult stretch;
    if (slice_stretch(v, offset, count, stretch)) return stretch;
    const TolvekStringBuffer* b = strings::block_of(v);
    const TolvekStringSlot* slots = b->slots + offset;
    const uint8_t* validity = v.validity;
    uint64_t arena_bytes = 0;
    for (uint32_t k = 0; k < count; ++k) {
      if (row_valid(validity, src(k)) && strings::carries_bytes(slots[k])) arena_bytes += slots[k].length;
    }
    strings::check_arena(arena_bytes, "str_slice(dense): arena exceeds 4 GB");
    KernelBuf<uint8_t> block = strings::new_string_block(count, arena_bytes, strings::Slots::kAllWrittenByCaller);
    TolvekStringBuffer* h = strings::header_of(block);
    bool elided = false;
    uint64_t at = 0;
    for (uint32_t k = 0; k < count; ++k) {
      TolvekStringSlot& out = h->slots[k];
      if (!row_valid(validity, src(k))) {
        out = TolvekStringSlot{};
        continue;
      }
      const TolvekStringSlot& s = slots[k];
      if (strings::carries_bytes(s)) {
        strings::copy_string_bytes(h->arena + at, b->arena + s.offset, s.length);
        strings::copy_slot(out, s, static_cast<uint32_t>(at));
        at += s.length;
      } else {
        elided = elided || strings::is_long(s);
        out = s;
      }
    }
    h->payloads_elided = elided ? 1 : 0;
    KernelBuf<uint8_t> result_validity = gathered_validity(validity, count, src);
    return dense_string_result(std::move(block), std::move(result_validity), count);
  }
  if (count >= v.data_length) return keep_block(v, count, src, true);
  return compact(v, count, src, "str_slice: arena exceeds 4 GB");
}

VecResult str_materialize(const TolvekVector& v) {
  const TolvekStringBuffer* b = strings::block_of(v);
  const TolvekStringSlot* slots = b->slots;
  const uint32_t d = v.data_length, n = v.length;
  uint64_t arena_bytes = 0;
  bool elided = false;
  Run run;
  for (uint32_t p = 0; p < d; ++p) {
    const TolvekStringSlot& s = slots[p];
    if (!strings::is_long(s)) continue;
    if (s.offset == kStringElidedOffset) {
      elided = true;
    } else {
      run.follow(s, arena_bytes);
      arena_bytes += s.length;
    }
  }
  strings::check_arena(arena_bytes, "str_materialize: arena exceeds 4 GB");
  // The new offset of each long physical value: where it lies in the source
  // less where the stretch began when the values lie back to back in
  // physical order (the arena is then that stretch, copied whole), else its
  // place in the running total.
  std::vector<uint32_t> offsets;
  if (!run.contiguous) {
    offsets.assign(d, 0);
    uint64_t at = 0;
    for (uint32_t p = 0; p < d; ++p) {
      if (!strings::carries_bytes(slots[p])) continue;
      offsets[p] = static_cast<uint32_t>(at);
      at += slots[p].length;
    }
  }
  KernelBuf<uint8_t> block = strings::new_string_block(n, arena_bytes, strings::Slots::kAllWrittenByCaller);
  TolvekStringBuffer* h = strings::header_of(block);
  if (arena_bytes > 0) {
    if (run.contiguous) {
      copy_to_result(h->arena, b->arena + run.first, arena_bytes);
    } else {
      for (uint32_t p = 0; p < d; ++p) {
        if (strings::carries_bytes(slots[p])) {
          strings::copy_string_bytes(h->arena + offsets[p], b->arena + slots[p].offset, slots[p].length);
        }
      }
    }
  }
  const uint32_t* sel = v.selection;
  const uint32_t first = static_cast<uint32_t>(run.first);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t p = sel[i];
    const TolvekStringSlot& s = slots[p];
    strings::copy_slot(h->slots[i], s, run.contiguous ? s.offset - first : offsets[p]);
  }
  h->payloads_elided = elided ? 1 : 0;
  KernelBuf<uint8_t> validity = cmp_validity_copy(v.validity, n);
  return dense_string_result(std::move(block), std::move(validity), n);
}

}  // namespace tolvek::ops
