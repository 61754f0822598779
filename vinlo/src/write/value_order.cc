#include "vinlo/src/write/value_order.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

// Inlined, so that hashing a short value costs no call.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "tolvek/core/vector_alloc.h"
#include "vinlo/src/write/smallest_hashes.h"
#include "vinlo/src/write/statistics.h"

namespace vinlo {
namespace {

// Offsets of dictionary strings are u32 lane values, and this one marks an
// elided string.
constexpr uint64_t kArenaOffsetLimit = kStringElidedOffset;

bool is_ordered_string_type(uint32_t type) {
  return type == VARCHAR || type == STRING_ALIAS_63 || type == VARBINARY;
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

// Asks for the cache line at p. An asm statement on x86-64, where the
// compiler may drop a __builtin_prefetch whose address takes a few steps.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// Values are grouped into classes of equal values (ValueKey::equal) through
// an open-addressing table whose hash never leaves this file, so it can be
// whatever is fastest: an item of up to sixteen bytes is its own key, and a
// match of keys is a match of values; a string's key is its XXH3 hash, and a
// match is confirmed by comparing the strings.
struct WideKey {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const WideKey&) const = default;
};

// Multiplicative hashing: a table's slot is the product's top bits.
inline uint64_t bucket_hash(uint64_t k) { return k * 0x9E3779B97F4A7C15ULL; }
inline uint64_t bucket_hash(const WideKey& k) {
  return (k.lo ^ (k.hi * 0xC2B2AE3D27D4EB4FULL)) * 0x9E3779B97F4A7C15ULL;
}

// Items of 1, 2, 4, 8 or 16 bytes: the key is the item's bytes.
template <uint32_t W>
struct ItemKeyOf {
  using Key = std::conditional_t<(W > 8), WideKey, uint64_t>;
  static constexpr bool kExact = true;
  const uint8_t* values;

  Key operator()(uint32_t j) const {
    const uint8_t* p = values + uint64_t{j} * W;
    if constexpr (W > 8) {
      WideKey k;
      std::memcpy(&k.lo, p, 8);
      std::memcpy(&k.hi, p + 8, 8);
      return k;
    } else {
      uint64_t k = 0;
      std::memcpy(&k, p, W);
      return k;
    }
  }
  bool same(uint32_t, uint32_t) const { return true; }
};

// Strings, and items of any other width: the key is a hash of the value,
// taken from `hashes` (by physical index) when Stored, and equal keys are
// checked value by value.
template <bool Stored>
struct HashedKeyOf {
  using Key = uint64_t;
  static constexpr bool kExact = false;
  const ValueKey* key;
  const uint64_t* hashes;

  Key operator()(uint32_t j) const {
    if constexpr (Stored) return hashes[j];
    return key->hash(j);
  }
  bool same(uint32_t a, uint32_t b) const { return key->equal(a, b); }
};

template <class Key>
class ClassTable {
 public:
  explicit ClassTable(uint64_t expected) {
    uint64_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
  }

  uint32_t size() const { return static_cast<uint32_t>(rep.size()); }
  bool large() const { return slots_.size() > 16384; }

  void prefetch(const Key& k) const { prefetch_line(&slots_[bucket_hash(k) >> shift_]); }

  // The class of value j, whose key is k; a value of no class yet founds one
  // with j as its representative (*added true). `key_of.same(a, b)` tells
  // whether values a and b are equal when their keys are.
  template <class KeyOf>
  [[gnu::always_inline]] uint32_t find_or_add(const Key& k, uint32_t j, const KeyOf& key_of,
                                              bool* added) {
    for (uint64_t at = bucket_hash(k) >> shift_;; at = (at + 1) & mask_) {
      Slot& s = slots_[at];
      if (s.class_plus_one == 0) {
        const uint32_t c = size();
        s.key = k;
        s.class_plus_one = c + 1;
        s.rep = j;
        rep.push_back(j);
        *added = true;
        if (2 * uint64_t{size()} > slots_.size()) grow();
        return c;
      }
      if (s.key == k && (KeyOf::kExact || key_of.same(s.rep, j))) {
        *added = false;
        return s.class_plus_one - 1;
      }
    }
  }

  std::vector<uint32_t> rep;  // by class: the physical index that stands for it

 private:
  struct Slot {
    Key key{};
    uint32_t class_plus_one = 0;  // 0: empty
    uint32_t rep = 0;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 4, Slot{});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    shift_ = 64 - std::countr_zero(slots_.size());
    for (const Slot& s : old) {
      if (s.class_plus_one == 0) continue;
      uint64_t at = bucket_hash(s.key) >> shift_;
      while (slots_[at].class_plus_one != 0) at = (at + 1) & mask_;
      slots_[at] = s;
    }
  }

  std::vector<Slot> slots_;
  uint64_t mask_ = 0;
  int shift_ = 64;
};

// Calls fn with the key functor that fits v's values.
template <class Fn>
void with_key_of(const ValueKey& key, const uint64_t* hashes, Fn&& fn) {
  if (!key.is_string) {
    switch (key.width) {
      case 1: return fn(ItemKeyOf<1>{key.values});
      case 2: return fn(ItemKeyOf<2>{key.values});
      case 4: return fn(ItemKeyOf<4>{key.values});
      case 8: return fn(ItemKeyOf<8>{key.values});
      case 16: return fn(ItemKeyOf<16>{key.values});
      default: break;
    }
  }
  if (hashes != nullptr) return fn(HashedKeyOf<true>{&key, hashes});
  fn(HashedKeyOf<false>{&key, nullptr});
}

// The number of distinct values among the valid rows of a sample.
template <class KeyOf>
uint32_t sample_distinct(const TolvekVector& v, uint32_t step, const KeyOf& key_of,
                         uint32_t* sampled) {
  ClassTable<typename KeyOf::Key> table(kOrderSample);
  *sampled = 0;
  for (uint64_t row = 0; row < v.length && *sampled < kOrderSample; row += step) {
    if (!tolvek_row_valid(v.validity, static_cast<uint32_t>(row))) continue;
    const uint32_t j = v.selection[row];
    bool added = false;
    table.find_or_add(key_of(j), j, key_of, &added);
    ++*sampled;
  }
  return table.size();
}

// Classes of the referenced values, numbered in order of first appearance,
// each represented by its first value. With lowest lanes each class also
// keeps the least (in byte order) third lane among its long strings' slots:
// the lane of the slot that a sort of every value by CandidateOrder puts
// first, since equal long strings' slots agree on their first two lanes and
// their offsets are replaced.
struct ValueClasses {
  std::vector<uint32_t> class_of;  // by physical index; valid where referenced
  std::vector<uint32_t> rep;       // by class
  std::vector<uint32_t> low_lane;  // by class, byte-swapped, with lowest lanes
};

// A key functor whose equal keys are taken for equal values, unchecked.
template <class KeyOf>
struct TrustedKeyOf : KeyOf {
  static constexpr bool kExact = true;
};

template <class KeyOf>
void classify(const std::vector<uint8_t>& referenced, const KeyOf& key_of, uint64_t expected,
              ValueClasses* out) {
  constexpr uint32_t kAhead = 32;
  const uint32_t n = static_cast<uint32_t>(referenced.size());
  ClassTable<typename KeyOf::Key> table(expected);
  out->class_of.resize(n);
  for (uint32_t j = 0; j < n; ++j) {
    // A large table's slots are asked for a few values ahead.
    if (table.large() && j + kAhead < n) table.prefetch(key_of(j + kAhead));
    if (!referenced[j]) continue;
    bool added = false;
    out->class_of[j] = table.find_or_add(key_of(j), j, key_of, &added);
  }
  out->rep = std::move(table.rep);
}

// One pass over the classified values that, with `check`, compares each with
// its class's representative (false at the first that differs: two values
// whose hashes collide), and with `lowest_lanes` fills classes->low_lane. The
// representatives lie anywhere, so their slots, then their bytes and lanes,
// are asked for a few values ahead.
bool check_classes(const std::vector<uint8_t>& referenced, const ValueKey& key, bool check,
                   bool lowest_lanes, ValueClasses* classes) {
  constexpr uint32_t kAhead = 16;
  const uint32_t n = static_cast<uint32_t>(referenced.size());
  const std::vector<uint32_t>& class_of = classes->class_of;
  const std::vector<uint32_t>& rep = classes->rep;
  std::vector<uint32_t>& low_lane = classes->low_lane;
  if (lowest_lanes) low_lane.assign(rep.size(), UINT32_MAX);
  if (check && key.is_string) {
    // The representatives' slots, copied in class order (their index order,
    // so the copy reads the slots front to back): each value is compared with
    // a slot from this smaller array and with bytes from the arena, and a
    // representative is compared with itself rather than looked up.
    std::vector<TolvekStringSlot> rep_slot(rep.size());
    for (size_t c = 0; c < rep.size(); ++c) rep_slot[c] = key.slot(rep[c]);
    const uint8_t* arena = key.strings->arena;
    for (uint32_t j = 0; j < n; ++j) {
      if (j + kAhead < n && referenced[j + kAhead]) {
        const uint32_t c = class_of[j + kAhead];
        prefetch_line(&rep_slot[c]);
        if (lowest_lanes) prefetch_line(&low_lane[c]);
      }
      if (j + kAhead / 2 < n && referenced[j + kAhead / 2]) {
        const TolvekStringSlot& r = rep_slot[class_of[j + kAhead / 2]];
        if (r.length > kStringInlineMax) prefetch_line(arena + r.offset);
      }
      if (!referenced[j]) continue;
      const uint32_t c = class_of[j];
      const TolvekStringSlot& a = rep_slot[c];
      const TolvekStringSlot& b = key.slot(j);
      if (std::memcmp(&a, &b, 8) != 0) return false;
      if (a.length <= kStringInlineMax) {
        if (std::memcmp(reinterpret_cast<const uint8_t*>(&a) + 8,
                        reinterpret_cast<const uint8_t*>(&b) + 8, 8) != 0) {
          return false;
        }
      } else if (std::memcmp(arena + a.offset, arena + b.offset, a.length) != 0) {
        return false;
      }
      if (lowest_lanes) low_lane[c] = std::min(low_lane[c], __builtin_bswap32(b.lane2));
    }
    return true;
  }
  for (uint32_t j = 0; j < n; ++j) {
    if (j + kAhead < n && referenced[j + kAhead]) {
      const uint32_t c = class_of[j + kAhead];
      if (check) {
        prefetch_line(key.is_string ? static_cast<const void*>(&key.slot(rep[c]))
                                    : key.item(rep[c]));
      }
      if (lowest_lanes) prefetch_line(&low_lane[c]);
    }
    if (check && key.is_string && j + kAhead / 2 < n && referenced[j + kAhead / 2]) {
      const uint32_t r = rep[class_of[j + kAhead / 2]];
      if (key.slot(r).length > kStringInlineMax) prefetch_line(key.string_bytes(r));
    }
    if (!referenced[j]) continue;
    const uint32_t c = class_of[j];
    if (check && rep[c] != j && !key.equal(rep[c], j)) return false;
    if (lowest_lanes) low_lane[c] = std::min(low_lane[c], __builtin_bswap32(key.slot(j).lane2));
  }
  return true;
}

// The kDistinctKeep smallest distinct hashes, in one sorted array with room
// for one more.
class SmallestHashes {
 public:
  SmallestHashes() { held_.reserve(kDistinctKeep + 1); }

  void add(uint64_t h) {
    if (held_.size() >= kDistinctKeep && h >= held_.back()) return;
    // A hash added before is held, or left (or never entered) the array for
    // not being below its largest, which only falls: either way there is
    // nothing to do.
    if (recent_.seen(h)) return;
    insert_smallest(held_, kDistinctKeep, h);
  }

  double estimate() const {
    if (held_.size() < kDistinctKeep) return static_cast<double>(held_.size());
    double fraction = static_cast<double>(held_.back()) / 18446744073709551616.0;
    if (fraction == 0.0) return static_cast<double>(kDistinctKeep);
    return (kDistinctKeep - 1) / fraction;
  }

 private:
  std::vector<uint64_t> held_;
  RecentHashes<4096> recent_;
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

// A candidate and a sort key that agrees with CandidateOrder: a smaller key
// sorts first, and only equal keys need the full comparison. Sorting these
// gives the same permutation as sorting by CandidateOrder alone, which is a
// total order, at the cost of a few cache-resident integer compares.
struct KeyedCandidate {
  uint64_t key;
  uint64_t key2;  // strings: the eight bytes after `key`'s
  uint32_t index;

  bool operator<(const KeyedCandidate& o) const {
    return key != o.key ? key < o.key : key2 < o.key2;
  }
  bool same_key(const KeyedCandidate& o) const { return key == o.key && key2 == o.key2; }
};

// Byte `byte` (0 = most significant) of a candidate's 16-byte sort key.
inline uint32_t key_byte(const KeyedCandidate& k, uint32_t byte) {
  const uint64_t word = byte < 8 ? k.key : k.key2;
  return static_cast<uint32_t>(word >> (56 - 8 * (byte % 8))) & 0xFF;
}

// Sorts candidates by (key, key2), most significant byte first: one counting
// pass per byte that still tells them apart, a comparison sort for a small
// bucket. Equal keys end up adjacent in some order.
void radix_sort(KeyedCandidate* a, KeyedCandidate* scratch, size_t n, uint32_t byte) {
  constexpr size_t kSmallBucket = 64;
  for (; byte < 16; ++byte) {
    if (n <= kSmallBucket) break;
    size_t count[256] = {};
    for (size_t i = 0; i < n; ++i) ++count[key_byte(a[i], byte)];
    if (count[key_byte(a[0], byte)] == n) continue;  // a byte they all share
    size_t start[256];
    size_t at = 0;
    for (uint32_t b = 0; b < 256; ++b) {
      start[b] = at;
      at += count[b];
    }
    size_t next[256];
    std::memcpy(next, start, sizeof next);
    for (size_t i = 0; i < n; ++i) scratch[next[key_byte(a[i], byte)]++] = a[i];
    std::memcpy(a, scratch, n * sizeof(KeyedCandidate));
    for (uint32_t b = 0; b < 256; ++b) {
      if (count[b] > 1) radix_sort(a + start[b], scratch + start[b], count[b], byte + 1);
    }
    return;
  }
  if (byte < 16) std::sort(a, a + n);
}

// Integer types order as their values, whose sign-flipped bits are the key;
// equal keys are then equal items. Bytes 0 for every other type.
uint32_t integer_key_width(uint32_t type, bool* is_signed) {
  *is_signed = true;
  switch (type) {
    case INT8: return 1;
    case INT16: return 2;
    case INT32: case INT32_ALIAS_30: case INT32_ALIAS_41: return 4;
    case INT64: case INT64_ALIAS_5: case INT64_ALIAS_40: case INT64_ALIAS_42: return 8;
  }
  *is_signed = false;
  switch (type) {
    case UINT8: return 1;
    case UINT16: return 2;
    case UINT32: return 4;
    case UINT64: return 8;
    default: return 0;
  }
}

uint64_t integer_key(const uint8_t* item, uint32_t width, bool is_signed) {
  uint64_t raw = 0;
  std::memcpy(&raw, item, width);  // little-endian
  if (!is_signed) return raw;
  const unsigned unused = 64 - 8 * width;
  const int64_t value = static_cast<int64_t>(raw << unused) >> unused;
  return static_cast<uint64_t>(value) ^ (uint64_t{1} << 63);
}

// Strings order by their first four bytes as the slot's prefix word states
// them, then by their bytes. Where every long slot's prefix is its bytes'
// true prefix, that is plain byte order (shorter first on a tie), and the
// bytes after a prefix all candidates share decide: their next sixteen
// bytes, read big-endian with missing bytes 0, make a key no larger than the
// order allows. False (no keys) when some prefix word disagrees with its
// bytes.
bool string_keys(const ValueKey& key, const std::vector<uint32_t>& candidates,
                 std::vector<KeyedCandidate>& keyed) {
  uint32_t shared = UINT32_MAX;
  const uint8_t* first = key.string_bytes(candidates[0]);
  for (uint32_t c : candidates) {
    const TolvekStringSlot& s = key.slot(c);
    const uint8_t* bytes = key.string_bytes(c);
    if (s.length > kStringInlineMax && s.prefix != tolvek_string_prefix(bytes, s.length)) {
      return false;
    }
    uint32_t n = std::min(shared, s.length);
    uint32_t same = 0;
    while (same < n && bytes[same] == first[same]) ++same;
    shared = same;
  }
  keyed.resize(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint32_t c = candidates[i];
    const uint32_t length = key.slot(c).length;
    const uint8_t* bytes = key.string_bytes(c);
    uint8_t next[16] = {};
    if (length > shared) std::memcpy(next, bytes + shared, std::min<uint32_t>(16, length - shared));
    uint64_t k[2];
    std::memcpy(k, next, 16);
    keyed[i] = KeyedCandidate{__builtin_bswap64(k[0]), __builtin_bswap64(k[1]), c};
  }
  return true;
}

void sort_candidates(std::vector<uint32_t>& candidates, const ValueKey& key, uint32_t type,
                     const CandidateOrder& order) {
  if (candidates.size() < 2) return;
  std::vector<KeyedCandidate> keyed;
  bool is_signed = false;
  const uint32_t width = key.is_string ? 0 : integer_key_width(type, &is_signed);
  if (width != 0) {
    keyed.resize(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      keyed[i] = KeyedCandidate{integer_key(key.item(candidates[i]), width, is_signed), 0,
                                candidates[i]};
    }
  } else if (!key.is_string || !string_keys(key, candidates, keyed)) {
    std::sort(candidates.begin(), candidates.end(), order);
    return;
  }
  // By key first, then each run of equal keys by the full order.
  std::vector<KeyedCandidate> scratch(keyed.size());
  radix_sort(keyed.data(), scratch.data(), keyed.size(), 0);
  for (auto run = keyed.begin(); run != keyed.end();) {
    auto end = run + 1;
    while (end != keyed.end() && end->same_key(*run)) ++end;
    if (end - run > 1) {
      std::sort(run, end, [&order](const KeyedCandidate& a, const KeyedCandidate& b) {
        return order(a.index, b.index);
      });
    }
    run = end;
  }
  for (size_t i = 0; i < keyed.size(); ++i) candidates[i] = keyed[i].index;
}

// Whether every row's selection code, valid or not, is below data_length: a
// loop the compiler vectorises. False without a selection.
bool selection_in_range(const TolvekVector& v) {
  if (v.selection == nullptr) return false;
  uint32_t largest = 0;
  for (uint32_t row = 0; row < v.length; ++row) largest = std::max(largest, v.selection[row]);
  return v.length == 0 || largest < v.data_length;
}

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

  const uint64_t width =
      is_string ? sizeof(TolvekStringSlot) : tolvek_type_itemsize(v.type, logical);
  ValueKey key;
  key.values = static_cast<const uint8_t*>(v.data);
  key.width = width;
  key.strings = strings;
  key.is_string = is_string;

  // A sample of rows tells whether values repeat.
  uint32_t sampled = 0;
  uint32_t sample_classes = 0;
  bool sample_taken = false;
  auto take_sample = [&] {
    const uint32_t step = v.length > kOrderSample ? v.length / kOrderSample : 1;
    with_key_of(key, nullptr, [&](const auto& key_of) {
      sample_classes = sample_distinct(v, step, key_of, &sampled);
    });
    sample_taken = true;
  };
  const bool dictionary_shaped = v.data_length < v.length;
  // A long column of other values than strings, one value per row, is
  // declined on its sample alone; when every selection code is in range the
  // sample comes first, sparing the walk below.
  if (!is_string && width != 0 && v.length >= kOrderSample && !dictionary_shaped &&
      selection_in_range(v)) {
    take_sample();
    if (sampled != 0 && sampled < 2 * static_cast<uint64_t>(sample_classes)) return Status::Ok();
  }

  // Which physical values the valid rows reference.
  std::vector<uint8_t> referenced(v.data_length, 0);
  uint64_t valid_rows = 0;
  uint32_t referenced_count = 0;
  for (uint32_t row = 0; row < v.length; ++row) {
    if (!tolvek_row_valid(v.validity, row)) continue;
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

  if (width == 0) {
    return fail<kWriteMessageBytes>(Code::UnsupportedType,
                                    "column '%s': no fixed item width for physical type %u",
                                    name.c_str(), v.type);
  }
  if (!sample_taken) take_sample();
  const bool duplicate_heavy = sampled == 0 || sampled >= 2 * static_cast<uint64_t>(sample_classes);

  // A short string lies whole in its slot, so when every referenced string is
  // short, the slot's sixteen bytes are an exact key. Otherwise strings are
  // grouped by their XXH3 hashes, which the distinct estimate reads too: each
  // is computed once.
  bool all_short = is_string;
  for (uint32_t j = 0; all_short && j < v.data_length; ++j) {
    all_short = !referenced[j] || key.slot(j).length <= kStringInlineMax;
  }
  std::vector<uint64_t> hashes;
  if (is_string && !all_short) {
    hashes.resize(v.data_length);
    for (uint32_t j = 0; j < v.data_length; ++j) {
      if (referenced[j]) hashes[j] = key.hash(j);
    }
  }
  // How many classes the grouping below expects: it grows when there are more.
  uint64_t expected = duplicate_heavy ? 2 * uint64_t{sample_classes} : referenced_count;
  if (v.length >= kOrderSample && !dictionary_shaped) {
    if (is_string) {
      // Only a string column's decision reads the distinct estimate. Adding a
      // hash again changes nothing, so a short slot met moments ago (in a
      // direct-mapped memory) is not hashed again.
      SmallestHashes smallest;
      if (all_short) {
        constexpr uint32_t kRecentBits = 12;
        std::vector<WideKey> recent(uint32_t{1} << kRecentBits, WideKey{~uint64_t{0}, 0});
        const ItemKeyOf<16> slot_key{reinterpret_cast<const uint8_t*>(strings->slots)};
        for (uint32_t j = 0; j < v.data_length; ++j) {
          if (!referenced[j]) continue;
          const WideKey k = slot_key(j);
          WideKey& seen = recent[bucket_hash(k) >> (64 - kRecentBits)];
          if (seen == k) continue;
          seen = k;
          smallest.add(key.hash(j));
        }
      } else {
        for (uint32_t j = 0; j < v.data_length; ++j) {
          if (referenced[j]) smallest.add(hashes[j]);
        }
      }
      double estimate = smallest.estimate();
      if (2.0 * estimate > static_cast<double>(valid_rows)) {
        out->distinct_estimate = estimate;
        return Status::Ok();
      }
      expected = static_cast<uint64_t>(
          std::min(estimate * 1.25, static_cast<double>(referenced_count)));
    } else if (!duplicate_heavy) {
      return Status::Ok();
    }
  }

  // One candidate per class of equal values. Which value stands for a class
  // shows only in a long string's uninterpreted lane: when values repeat a
  // lot it is the class's first value, otherwise the first in CandidateOrder.
  ValueClasses classes;
  const bool lowest_lane = is_string && !duplicate_heavy && !all_short;
  if (all_short) {
    classify(referenced, ItemKeyOf<16>{reinterpret_cast<const uint8_t*>(strings->slots)}, expected,
             &classes);
  } else {
    with_key_of(key, hashes.empty() ? nullptr : hashes.data(), [&](const auto& key_of) {
      using KeyOf = std::decay_t<decltype(key_of)>;
      if constexpr (KeyOf::kExact) {
        classify(referenced, key_of, expected, &classes);
      } else {
        // Hashes are trusted first and checked in a pass of their own, which
        // fetches ahead far better than a check inside each lookup; values
        // whose hashes collide are grouped again, each lookup checked.
        classify(referenced, TrustedKeyOf<KeyOf>{key_of}, expected, &classes);
        if (!check_classes(referenced, key, true, lowest_lane, &classes)) {
          classes = ValueClasses{};
          classify(referenced, key_of, expected, &classes);
          if (lowest_lane) check_classes(referenced, key, false, true, &classes);
        }
      }
    });
  }
  const uint32_t d = static_cast<uint32_t>(classes.rep.size());
  if (d == referenced_count && !dictionary_shaped) return Status::Ok();  // nothing to gain
  hashes = {};

  // Classes hold unequal values, so the sorted candidates are the dictionary.
  std::vector<uint32_t> kept = classes.rep;
  sort_candidates(kept, key, v.type, CandidateOrder{&key, compare});
  std::vector<uint32_t> class_rank(d);
  std::vector<uint32_t> lane_of_rank(lowest_lane ? d : 0);
  for (uint32_t r = 0; r < d; ++r) {
    if (r + 16 < d) prefetch_line(&classes.class_of[kept[r + 16]]);
    const uint32_t c = classes.class_of[kept[r]];
    class_rank[c] = r;
    if (lowest_lane) lane_of_rank[r] = __builtin_bswap32(classes.low_lane[c]);
  }
  std::vector<uint32_t>& rank = classes.class_of;
  for (uint32_t j = 0; j < v.data_length; ++j) {
    if (referenced[j]) rank[j] = class_rank[rank[j]];
  }

  OrderedColumn result;
  if (is_string) {
    // A dictionary string must start at an offset a slot lane can hold; a
    // column whose dictionary would not fit that way is stored as it is.
    // The representatives in class order lie in ascending index order, so
    // they are summed there; the last long string in dictionary order starts
    // where its bytes end the arena.
    uint64_t arena_bytes = 0;
    for (uint32_t c : classes.rep) {
      const uint32_t len = key.slot(c).length;
      if (len > kStringInlineMax) arena_bytes += len;
    }
    uint64_t last_start = 0;
    for (uint32_t r = d; r-- > 0;) {
      const uint32_t len = key.slot(kept[r]).length;
      if (len > kStringInlineMax) {
        last_start = arena_bytes - len;
        break;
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
      // The dictionary gathers strings from all over the column; asking for
      // the slots and bytes a few strings ahead hides most of the misses.
      if (r + 16 < d) __builtin_prefetch(&key.slot(kept[r + 16]));
      if (r + 8 < d) __builtin_prefetch(key.string_bytes(kept[r + 8]));
      TolvekStringSlot s = key.slot(kept[r]);
      if (s.length > kStringInlineMax) {
        if (lowest_lane) s.lane2 = lane_of_rank[r];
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
    uint32_t code = tolvek_row_valid(v.validity, row) ? rank[v.selection[row]] : 0;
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
