#include "vinlo/src/write/value_order.h"

#include <algorithm>
#include <cstring>

#include <xxhash.h>

#include "tolvek/core/hash_map.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "tolvek/core/vector_alloc.h"
#include "vinlo/src/write/statistics.h"

namespace vinlo {
namespace {

// Offsets of dictionary strings are u32 lane values, and this one marks an
// elided string.
constexpr uint64_t kArenaOffsetLimit = kStringElidedOffset;

bool is_ordered_string_type(uint32_t type) {
  return type == VARCHAR || type == STRING_ALIAS_63 || type == VARBINARY;
}

bool row_valid(const uint8_t* validity, uint32_t row) {
  return validity == nullptr || ((validity[row >> 3] >> (row & 7)) & 1) != 0;
}

// How values are hashed and compared: by their item bytes, or for strings by
// their own bytes (inline or in the arena).
struct ValueKey {
  const uint8_t* values = nullptr;
  uint64_t width = 0;
  const TolvekStringBuffer* strings = nullptr;
  bool is_string = false;

  const TolvekStringSlot& slot(uint32_t i) const { return strings->slots[i]; }

  const uint8_t* string_bytes(uint32_t i) const {
    const TolvekStringSlot& s = slot(i);
    return s.length <= kStringInlineMax ? s.inline_bytes : strings->arena + s.offset;
  }

  const uint8_t* item(uint32_t i) const { return values + uint64_t{i} * width; }

  uint64_t hash(uint32_t i) const {
    if (is_string) return XXH3_64bits(string_bytes(i), slot(i).length);
    return XXH3_64bits(item(i), width);
  }

  bool equal(uint32_t i, uint32_t j) const {
    if (!is_string) return std::memcmp(item(i), item(j), width) == 0;
    const TolvekStringSlot& a = slot(i);
    const TolvekStringSlot& b = slot(j);
    if (std::memcmp(&a, &b, 8) != 0) return false;
    if (a.length <= kStringInlineMax) {
      return std::memcmp(reinterpret_cast<const uint8_t*>(&a) + 8,
                         reinterpret_cast<const uint8_t*>(&b) + 8, 8) == 0;
    }
    return std::memcmp(string_bytes(i), string_bytes(j), a.length) == 0;
  }
};

struct KeyHash {
  const ValueKey* key;
  size_t operator()(uint32_t i) const { return static_cast<size_t>(key->hash(i)); }
};
struct KeyEqual {
  const ValueKey* key;
  bool operator()(uint32_t i, uint32_t j) const { return key->equal(i, j); }
};

// The kDistinctKeep smallest distinct hashes, in one sorted array with room
// for one more.
class SmallestHashes {
 public:
  SmallestHashes() { held_.reserve(kDistinctKeep + 1); }

  void add(uint64_t h) {
    if (held_.size() >= kDistinctKeep && h >= held_.back()) return;
    auto at = std::lower_bound(held_.begin(), held_.end(), h);
    if (at != held_.end() && *at == h) return;
    held_.insert(at, h);
    if (held_.size() > kDistinctKeep) held_.pop_back();
  }

  double estimate() const {
    if (held_.size() < kDistinctKeep) return static_cast<double>(held_.size());
    double fraction = static_cast<double>(held_.back()) / 18446744073709551616.0;
    if (fraction == 0.0) return static_cast<double>(kDistinctKeep);
    return (kDistinctKeep - 1) / fraction;
  }

 private:
  std::vector<uint64_t> held_;
};

// The order in which dictionary values are sorted: by value, then by the raw
// item bytes (so equal items end up adjacent), then by physical index.
struct CandidateOrder {
  const ValueKey* key;
  ValueComparator compare;

  int compare_strings(uint32_t i, uint32_t j) const {
    const TolvekStringSlot& a = key->slot(i);
    const TolvekStringSlot& b = key->slot(j);
    uint32_t pa = a.length <= kStringInlineMax ? tolvek_string_prefix(a.inline_bytes, a.length)
                                               : a.prefix;
    uint32_t pb = b.length <= kStringInlineMax ? tolvek_string_prefix(b.inline_bytes, b.length)
                                               : b.prefix;
    if (pa != pb) return pa < pb ? -1 : 1;
    uint32_t n = std::min(a.length, b.length);
    int c = n == 0 ? 0 : std::memcmp(key->string_bytes(i), key->string_bytes(j), n);
    if (c != 0) return c < 0 ? -1 : 1;
    return (a.length > b.length) - (a.length < b.length);
  }

  bool operator()(uint32_t i, uint32_t j) const {
    int c = key->is_string ? compare_strings(i, j) : compare(key->values, i, j);
    if (c != 0) return c < 0;
    c = key->is_string ? std::memcmp(&key->slot(i), &key->slot(j), sizeof(TolvekStringSlot))
                       : std::memcmp(key->item(i), key->item(j), key->width);
    if (c != 0) return c < 0;
    return i < j;
  }
};

}  // namespace

Status order_column(const TolvekVector& v, const LogicalType* logical, const std::string& name,
                    OrderedColumn* out) {
  if (out == nullptr) {
    return fail<kWriteMessageBytes>(Code::Malformed, "order_column: out is null");
  }
  const bool is_string = is_ordered_string_type(v.type);
  ValueComparator compare = is_string ? nullptr : comparator_for(v.type);
  if (!is_string && compare == nullptr) return Status::Ok();
  const auto* strings = is_string ? static_cast<const TolvekStringBuffer*>(v.data) : nullptr;
  if (is_string && (strings == nullptr || strings->payloads_elided)) return Status::Ok();

  // Which physical values the valid rows reference.
  std::vector<uint8_t> referenced(v.data_length, 0);
  uint64_t valid_rows = 0;
  uint32_t referenced_count = 0;
  for (uint32_t row = 0; row < v.length; ++row) {
    if (!row_valid(v.validity, row)) continue;
    uint32_t code = v.selection[row];
    if (code >= v.data_length) {
      return fail<kWriteMessageBytes>(
          Code::Malformed, "column '%s': selection[%u] == %u is out of range for data_length %u",
          name.c_str(), row, code, v.data_length);
    }
    ++valid_rows;
    if (!referenced[code]) {
      referenced[code] = 1;
      ++referenced_count;
    }
  }
  if (referenced_count == 0) return Status::Ok();

  uint64_t width = is_string ? sizeof(TolvekStringSlot) : tolvek_type_itemsize(v.type, logical);
  if (width == 0) {
    return fail<kWriteMessageBytes>(Code::UnsupportedType,
                                    "column '%s': no fixed item width for physical type %u",
                                    name.c_str(), v.type);
  }
  ValueKey key;
  key.values = static_cast<const uint8_t*>(v.data);
  key.width = width;
  key.strings = strings;
  key.is_string = is_string;

  // A sample of rows tells whether values repeat.
  uint32_t step = v.length > kOrderSample ? v.length / kOrderSample : 1;
  uint32_t sampled = 0;
  tolvek::HashSet<uint32_t, KeyHash, KeyEqual> sample(0, KeyHash{&key}, KeyEqual{&key});
  for (uint64_t row = 0; row < v.length && sampled < kOrderSample; row += step) {
    if (!row_valid(v.validity, static_cast<uint32_t>(row))) continue;
    sample.insert(v.selection[row]);
    ++sampled;
  }
  const bool duplicate_heavy = sampled == 0 || sampled >= 2 * static_cast<uint64_t>(sample.size());

  const bool dictionary_shaped = v.data_length < v.length;
  if (v.length >= kOrderSample && !dictionary_shaped) {
    if (is_string) {
      // Only a string column's decision reads the distinct estimate.
      SmallestHashes smallest;
      for (uint32_t j = 0; j < v.data_length; ++j) {
        if (referenced[j]) smallest.add(key.hash(j));
      }
      double estimate = smallest.estimate();
      if (2.0 * estimate > static_cast<double>(valid_rows)) {
        out->distinct_estimate = estimate;
        return Status::Ok();
      }
    } else if (!duplicate_heavy) {
      return Status::Ok();
    }
  }

  // Candidates: every referenced value, or when values repeat a lot, the
  // first referenced value of each group of equal ones.
  std::vector<uint32_t> representative;
  std::vector<uint32_t> candidates;
  if (duplicate_heavy) {
    representative.assign(v.data_length, 0);
    tolvek::HashSet<uint32_t, KeyHash, KeyEqual> firsts(sample.size(), KeyHash{&key},
                                                        KeyEqual{&key});
    for (uint32_t j = 0; j < v.data_length; ++j) {
      if (!referenced[j]) continue;
      auto [it, inserted] = firsts.insert(j);
      representative[j] = *it;
      if (inserted) candidates.push_back(j);
    }
  } else {
    candidates.reserve(referenced_count);
    for (uint32_t j = 0; j < v.data_length; ++j) {
      if (referenced[j]) candidates.push_back(j);
    }
  }
  std::sort(candidates.begin(), candidates.end(), CandidateOrder{&key, compare});

  // Ranks: adjacent equal candidates share the rank of the first of them.
  std::vector<uint32_t> rank(v.data_length, 0);
  std::vector<uint32_t> kept;
  kept.reserve(candidates.size());
  for (uint32_t c : candidates) {
    if (kept.empty() || !key.equal(kept.back(), c)) kept.push_back(c);
    rank[c] = static_cast<uint32_t>(kept.size() - 1);
  }
  const uint32_t d = static_cast<uint32_t>(kept.size());
  if (d == referenced_count && !dictionary_shaped) return Status::Ok();  // nothing to gain
  if (duplicate_heavy) {
    for (uint32_t j = 0; j < v.data_length; ++j) {
      if (referenced[j]) rank[j] = rank[representative[j]];
    }
  }

  OrderedColumn result;
  if (is_string) {
    // A dictionary string must start at an offset a slot lane can hold; a
    // column whose dictionary would not fit that way is stored as it is.
    uint64_t arena_bytes = 0;
    uint64_t last_start = 0;
    for (uint32_t c : kept) {
      uint32_t len = key.slot(c).length;
      if (len > kStringInlineMax) {
        last_start = arena_bytes;
        arena_bytes += len;
      }
    }
    if (last_start >= kArenaOffsetLimit) return Status::Ok();

    size_t slot_bytes = sizeof(TolvekStringSlot) * static_cast<size_t>(d);
    result.values = tolvek_adopt(tolvek_malloc(std::max<size_t>(slot_bytes, 1)));
    if (!result.values) {
      return fail<kWriteMessageBytes>(Code::OutOfMemory, "column '%s': %zu slot bytes",
                                      name.c_str(), slot_bytes);
    }
    if (arena_bytes > 0) {
      result.arena = tolvek_adopt(tolvek_malloc(arena_bytes));
      if (!result.arena) {
        return fail<kWriteMessageBytes>(Code::OutOfMemory, "column '%s': %llu arena bytes",
                                        name.c_str(),
                                        static_cast<unsigned long long>(arena_bytes));
      }
    }
    auto* slots = reinterpret_cast<TolvekStringSlot*>(result.values.get());
    uint64_t used = 0;
    for (uint32_t r = 0; r < d; ++r) {
      TolvekStringSlot s = key.slot(kept[r]);
      if (s.length > kStringInlineMax) {
        std::memcpy(result.arena.get() + used, key.string_bytes(kept[r]), s.length);
        s.offset = static_cast<uint32_t>(used);
        used += s.length;
      }
      std::memcpy(&slots[r], &s, sizeof s);
    }
    result.arena_bytes = used;
    result.slot_count = d;
  } else {
    size_t data_bytes = static_cast<size_t>(width) * d;
    result.values = tolvek_adopt(tolvek_malloc(std::max<size_t>(data_bytes, 1)));
    if (!result.values) {
      return fail<kWriteMessageBytes>(Code::OutOfMemory, "column '%s': %zu data bytes",
                                      name.c_str(), data_bytes);
    }
    for (uint32_t r = 0; r < d; ++r) {
      std::memcpy(result.values.get() + uint64_t{r} * width, key.item(kept[r]), width);
    }
  }

  result.codes.assign(v.length, 0);
  bool identity = true;
  for (uint32_t row = 0; row < v.length; ++row) {
    uint32_t code = row_valid(v.validity, row) ? rank[v.selection[row]] : 0;
    result.codes[row] = code;
    identity = identity && code == row;
  }
  uint8_t flags = DATA_ASCENDING | DATA_ALL_REFERENCED | (v.flags & (VECTOR_BIT4 | VECTOR_BIT5));
  if (d == v.length) {
    flags |= SEL_PERMUTATION;
    if (identity) flags |= SEL_IDENTITY;
  }
  result.flags = flags;
  result.distinct_count = d;
  result.ordered = 1;
  *out = std::move(result);
  return Status::Ok();
}

}  // namespace vinlo
