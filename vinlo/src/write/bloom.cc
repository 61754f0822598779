#include "vinlo/src/write/bloom.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Inlined, so that hashing a short value costs no call.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "tolvek/core/string_layout.h"
#include "vinlo/src/common/read_records.h"

namespace vinlo {
namespace {

// The salts of the Parquet split block Bloom filter, in their published
// order: word i of a block gets the bit picked by key * kSalt[i].
constexpr uint32_t kSalt[8] = {0x47b6137bu, 0x44974d91u, 0x8824ad5bu, 0xa2b7289du,
                               0x705495c7u, 0x2df1424bu, 0x9efc4947u, 0x5c6bfb31u};

// (target false-positive rate, bits per key), ascending in rate.
struct CurvePoint {
  double rate;
  double bits;
};
constexpr CurvePoint kCurve[] = {{0.001, 17.4}, {0.005, 12.9}, {0.01, 10.7}, {0.02, 9.0},
                                 {0.05, 7.3},   {0.1, 6.1},    {0.25, 4.5}};
constexpr int kCurvePoints = sizeof(kCurve) / sizeof(kCurve[0]);

// Rate used when the requested one is not strictly between 0 and 1.
constexpr double kDefaultRate = 0.05;

uint32_t load_u32(const uint8_t* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}

void store_u32(uint8_t* p, uint32_t x) { std::memcpy(p, &x, 4); }

// Block of hash h among `blocks`: the upper half of h scaled to the count.
uint64_t block_of(uint64_t h, uint32_t blocks) { return ((h >> 32) * blocks) >> 32; }

uint32_t bit_of(uint32_t key, int word) { return (key * kSalt[word]) >> 27; }

void insert_hash(uint8_t* blocks, uint32_t block_count, uint64_t h) {
  uint8_t* block = blocks + block_of(h, block_count) * kBloomBlockBytes;
  uint32_t key = static_cast<uint32_t>(h);
  for (int i = 0; i < 8; ++i) {
    uint8_t* word = block + 4 * i;
    store_u32(word, load_u32(word) | (1u << bit_of(key, i)));
  }
}

bool test_hash(const uint8_t* blocks, uint32_t block_count, uint64_t h) {
  const uint8_t* block = blocks + block_of(h, block_count) * kBloomBlockBytes;
  uint32_t key = static_cast<uint32_t>(h);
  for (int i = 0; i < 8; ++i) {
    if ((load_u32(block + 4 * i) & (1u << bit_of(key, i))) == 0) return false;
  }
  return true;
}

// The distinct hashes of a stream, exactly. The hashes are split by their
// top bits into parts whose tables fit in cache, instead of one table that
// would be probed all over memory; each part then keeps its hashes once, by
// open addressing over their low bits, which XXH64 spreads evenly.
class DistinctHashes {
 public:
  static constexpr uint32_t kBlock = 32;

  DistinctHashes() {
    for (auto& part : parts_) part.reserve(256);
  }

  void add_block(const uint64_t* hashes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) parts_[hashes[i] >> (64 - kPartBits)].push_back(hashes[i]);
  }

  // Each hash added, once.
  std::vector<uint64_t> distinct() const {
    std::vector<uint64_t> out;
    std::vector<uint64_t> slots;
    bool seen_zero = false;  // 0 marks an empty slot, so hash 0 is tracked apart
    for (const auto& part : parts_) {
      if (part.empty()) continue;
      uint64_t capacity = 16;
      while (capacity < 2 * part.size()) capacity *= 2;
      slots.assign(capacity, 0);
      const uint64_t mask = capacity - 1;
      for (uint64_t h : part) {
        if (h == 0) {
          if (!seen_zero) out.push_back(0);
          seen_zero = true;
          continue;
        }
        uint64_t at = h & mask;
        while (slots[at] != 0 && slots[at] != h) at = (at + 1) & mask;
        if (slots[at] == h) continue;
        slots[at] = h;
        out.push_back(h);
      }
    }
    return out;
  }

 private:
  static constexpr uint32_t kPartBits = 8;
  static constexpr uint32_t kParts = uint32_t{1} << kPartBits;
  std::vector<uint64_t> parts_[kParts];
};

}  // namespace

double bits_per_key_for(double fpp) {
  if (fpp <= kCurve[0].rate) return kCurve[0].bits;
  if (fpp >= kCurve[kCurvePoints - 1].rate) return kCurve[kCurvePoints - 1].bits;
  int u = 1;
  while (kCurve[u].rate < fpp) ++u;
  const CurvePoint& hi = kCurve[u];
  const CurvePoint& lo = kCurve[u - 1];
  if (fpp == hi.rate) return hi.bits;
  double t = (std::log(fpp) - std::log(lo.rate)) / (std::log(hi.rate) - std::log(lo.rate));
  return lo.bits + t * (hi.bits - lo.bits);
}

bool bloom_hash_value(const uint8_t* value, uint32_t length, uint64_t* out) {
  if (value == nullptr && length != 0) return false;
  static const uint8_t kEmpty = 0;
  *out = XXH64(value != nullptr ? value : &kEmpty, length, 0);
  return true;
}

bool bloom_build(const TolvekVector& v, double fpp, std::vector<uint8_t>* out) {
  if (out == nullptr || v.data_length == 0) return false;
  if (!tolvek_is_string_type(v.type)) return false;
  const auto* sb = static_cast<const TolvekStringBuffer*>(v.data);
  if (sb == nullptr || sb->payloads_elided) return false;
  if (sb->slots == nullptr || v.data_length > sb->slot_count) return false;

  // Distinct hashes first, so the filter is sized by distinct values. A short
  // string lies whole in its slot, so equal slots have equal hashes: a
  // direct-mapped memory of recent short slots recognises a repeated one,
  // whose hash was counted already, and it is neither hashed nor counted.
  struct RecentSlot {
    uint64_t lanes[2];
  };
  constexpr uint32_t kRecentBits = 12;
  // The first lane holds the length, which no short slot has all ones in.
  std::vector<RecentSlot> recent(uint32_t{1} << kRecentBits, RecentSlot{{~uint64_t{0}, 0}});
  DistinctHashes seen;
  uint64_t block[DistinctHashes::kBlock];
  uint32_t held = 0;
  for (uint32_t j = 0; j < v.data_length; ++j) {
    const TolvekStringSlot& slot = sb->slots[j];
    uint64_t h = 0;
    if (slot.length > kStringInlineMax) {
      // A long string without an arena has no bytes, and its hash fails.
      if (sb->arena == nullptr) return false;
      h = XXH64(sb->arena + slot.offset, slot.length, 0);
    } else {
      uint64_t lanes[2];
      std::memcpy(lanes, &slot, sizeof lanes);
      const uint64_t mixed =
          (lanes[0] * 0x9E3779B97F4A7C15ULL) ^ (lanes[1] * 0xC2B2AE3D27D4EB4FULL);
      const uint64_t at = mixed >> (64 - kRecentBits);
      RecentSlot& r = recent[at];
      if (r.lanes[0] == lanes[0] && r.lanes[1] == lanes[1]) continue;
      h = XXH64(slot.inline_bytes, slot.length, 0);
      r = RecentSlot{{lanes[0], lanes[1]}};
    }
    block[held++] = h;
    if (held == DistinctHashes::kBlock) {
      seen.add_block(block, held);
      held = 0;
    }
  }
  seen.add_block(block, held);
  const std::vector<uint64_t> distinct = seen.distinct();

  double rate = (fpp > 0.0 && fpp < 1.0) ? fpp : kDefaultRate;
  double keys = distinct.empty() ? 1.0 : static_cast<double>(distinct.size());
  double blocks = std::ceil(keys * bits_per_key_for(rate) / 256.0);
  uint32_t block_count = blocks < 1.0 ? 1u : static_cast<uint32_t>(blocks);

  std::vector<uint8_t> filter(kBloomHeaderBytes + kBloomBlockBytes * block_count, 0);
  store_u32(filter.data(), block_count);
  for (uint64_t h : distinct) insert_hash(filter.data() + kBloomHeaderBytes, block_count, h);
  out->swap(filter);
  return true;
}

Status bloom_probe(const uint8_t* filter, uint64_t length, const uint8_t* value,
                   uint32_t value_length, bool* out) {
  return catch_out_of_memory([&]() -> Status {
    if (out == nullptr) return Status(Code::Malformed, "bloom_probe: out is null");
    if (length < kBloomHeaderBytes) {
      return Status(Code::Malformed, "bloom filter is too small to hold its header");
    }
    if (filter == nullptr) return Status(Code::Malformed, "bloom_probe: filter is null");
    uint32_t block_count = load_u32(filter);
    if (block_count == 0) {
      return Status(Code::Malformed,
                    "bloom filter declares zero blocks, so it has no bitset to probe");
    }
    if (length != kBloomHeaderBytes + kBloomBlockBytes * block_count) {
      return Status(Code::Malformed, "bloom filter length disagrees with its declared block count");
    }
    uint64_t h = 0;
    if (!bloom_hash_value(value, value_length, &h)) {
      return Status(Code::Malformed, "bloom probe: value bytes are null");
    }
    *out = test_hash(filter + kBloomHeaderBytes, block_count, h);
    return Status::Ok();
  });
}

Status bloom_may_contain(const ColumnMetadata& metadata, const uint8_t* value,
                         uint32_t value_length, bool* out) {
  return catch_out_of_memory([&]() -> Status {
    if (out == nullptr) return Status(Code::Malformed, "bloom_may_contain: null output");
    if (metadata.bloom.empty()) {
      *out = true;  // no filter, so nothing is ruled out
      return Status::Ok();
    }
    return bloom_probe(metadata.bloom.data(), metadata.bloom.size(), value, value_length, out);
  });
}

}  // namespace vinlo
