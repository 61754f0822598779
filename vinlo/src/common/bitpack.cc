#include "vinlo/src/common/bitpack.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vinlo/src/common/bitpack_unpack_avx2.h"

namespace vinlo {
namespace {

constexpr uint64_t low_mask(unsigned width) {
  return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

// Bytes of a body of `count` values of `width` bits. Both factors are at most
// 2^32 and 64, so the product cannot overflow.
constexpr uint64_t body_bytes(uint64_t count, unsigned width) {
  return (count * width + 7) / 8;
}

// Packs groups of eight values of W bits, which fill exactly W bytes: with
// the width known at compile time every shift and word index is a constant,
// so a group is straight-line code with no branch per value.
template <unsigned W, class Value>
void pack_groups(uint8_t* dst, uint64_t groups, Value& value) {
  static_assert(W >= 1 && W <= 64);
  constexpr uint64_t mask = low_mask(W);
  constexpr unsigned kWords = (W + 7) / 8;
  for (uint64_t g = 0; g < groups; ++g) {
    uint64_t words[kWords] = {};
    const uint64_t k = g * 8;
    [&]<unsigned... J>(std::integer_sequence<unsigned, J...>) {
      (
          [&] {
            constexpr unsigned bit = J * W;
            constexpr unsigned word = bit / 64;
            constexpr unsigned shift = bit % 64;
            const uint64_t v = value(k + J) & mask;
            words[word] |= v << shift;
            if constexpr (shift + W > 64) words[word + 1] |= v >> (64 - shift);
          }(),
          ...);
    }(std::make_integer_sequence<unsigned, 8>{});
    std::memcpy(dst + g * W, words, W);  // little-endian: the first bits first
  }
}

template <class Value, unsigned... W>
void pack_groups_at(unsigned width, uint8_t* dst, uint64_t groups, Value& value,
                    std::integer_sequence<unsigned, W...>) {
  (void)((width == W + 1 && (pack_groups<W + 1>(dst, groups, value), true)) || ...);
}

// Packs value(k) for k in [0, count) at `width` bits into dst, which has
// room for body_bytes(count, width) bytes; each is written exactly once.
// Whole groups of eight first, then the rest from the byte the groups end on.
template <class Value>
void pack_body(uint8_t* dst, uint64_t count, unsigned width, Value value) {
  if (width == 0) return;
  const uint64_t groups = count / 8;
  pack_groups_at(width, dst, groups, value, std::make_integer_sequence<unsigned, 64>{});
  const uint64_t mask = low_mask(width);
  uint64_t acc = 0;      // bits not yet stored, least significant first
  unsigned filled = 0;   // how many, always below 64
  uint8_t* p = dst + groups * width;
  for (uint64_t k = groups * 8; k < count; ++k) {
    const uint64_t v = value(k) & mask;
    acc |= v << filled;
    filled += width;
    if (filled >= 64) {
      std::memcpy(p, &acc, sizeof acc);  // little-endian: the first bits first
      p += sizeof acc;
      filled -= 64;
      // The bits of v that did not fit; none when it ended on the boundary.
      acc = filled == 0 ? 0 : v >> (width - filled);
    }
  }
  for (unsigned b = 0; b < filled; b += 8) *p++ = static_cast<uint8_t>(acc >> b);
}

// Groups of eight values of W bits, which fill exactly W bytes, from the
// start of the body: each value is one unaligned 8-byte load with a shift
// and a mask known at compile time. Stops while the next group's last load
// still lies inside the body; returns the values done (a multiple of 8).
template <unsigned W, class Sink>
uint64_t unpack_groups(const uint8_t* body, uint64_t body_len, uint64_t count, Sink& sink) {
  static_assert(W >= 1 && W <= 56, "a value and its shift fit one 8-byte load");
  constexpr uint64_t mask = low_mask(W);
  uint64_t groups = count / 8;
  // The last load of a group starts at byte (7 * W) / 8 of it.
  const uint64_t reach = (7 * W) / 8 + 8;
  if (body_len < reach) return 0;
  groups = std::min<uint64_t>(groups, (body_len - reach) / W + 1);
  for (uint64_t g = 0; g < groups; ++g) {
    const uint8_t* p = body + g * W;
    const uint64_t k = g * 8;
    [&]<unsigned... J>(std::integer_sequence<unsigned, J...>) {
      ((sink(k + J, [&] {
         uint64_t window;
         std::memcpy(&window, p + (J * W) / 8, sizeof window);
         return (window >> ((J * W) % 8)) & mask;
       }())),
       ...);
    }(std::make_integer_sequence<unsigned, 8>{});
  }
  return groups * 8;
}

template <class Sink, unsigned... W>
uint64_t unpack_groups_at(unsigned width, const uint8_t* body, uint64_t body_len, uint64_t count,
                          Sink& sink, std::integer_sequence<unsigned, W...>) {
  uint64_t done = 0;
  (void)((width == W + 1 && (done = unpack_groups<W + 1>(body, body_len, count, sink), true)) ||
         ...);
  return done;
}

// Reads `count` values of `width` bits (1 to 64) from a body that the caller
// checked holds body_bytes(count, width) bytes, passing each to sink(k, v).
// Whole 8-byte windows are read while they lie inside the body; the tail is
// assembled byte by byte, so nothing past `body_len` is ever touched.
template <class Sink>
void unpack_body(const uint8_t* body, uint64_t body_len, uint64_t count, unsigned width,
                 Sink sink) {
  const uint64_t mask = low_mask(width);
  const uint64_t first = width <= 56 ? unpack_groups_at(width, body, body_len, count, sink,
                                                        std::make_integer_sequence<unsigned, 56>{})
                                     : 0;
  uint64_t bit = first * width;
  for (uint64_t k = first; k < count; ++k, bit += width) {
    const uint64_t byte = bit >> 3;
    const unsigned shift = static_cast<unsigned>(bit & 7);
    uint64_t v;
    if (byte + 8 <= body_len && shift + width <= 64) {
      uint64_t window;
      std::memcpy(&window, body + byte, sizeof window);
      v = (window >> shift) & mask;
    } else {
      unsigned __int128 window = 0;
      const uint64_t end = byte + 9 < body_len ? byte + 9 : body_len;
      for (uint64_t b = byte; b < end; ++b) {
        window |= static_cast<unsigned __int128>(body[b]) << (8 * (b - byte));
      }
      v = static_cast<uint64_t>(window >> shift) & mask;
    }
    sink(k, v);
  }
}

template <class T>
T load(const void* base, uint64_t index) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + index * sizeof(T), sizeof(T));
  return v;
}

template <class T>
void store(void* base, uint64_t index, T v) {
  std::memcpy(static_cast<uint8_t*>(base) + index * sizeof(T), &v, sizeof(T));
}

template <class T>
unsigned delta_width_of(const void* values, uint32_t count) {
  T max_delta = 0;
  for (uint64_t i = 1; i < count; ++i) {
    const T d = static_cast<T>(load<T>(values, i) - load<T>(values, i - 1));
    if (d > max_delta) max_delta = d;
  }
  return bits_required(max_delta);
}

template <class T>
void delta_write_items(const void* values, uint32_t count, unsigned width, uint8_t* out) {
  constexpr uint64_t W = sizeof(T);
  DeltaHeader header;
  header.count = count;
  header.item_width = static_cast<uint8_t>(W);
  header.bit_width = static_cast<uint8_t>(width);
  std::memcpy(out, &header, sizeof header);
  std::memcpy(out + sizeof header, values, W);
  pack_body(out + sizeof header + W, count - 1, width, [values](uint64_t k) {
    return uint64_t{static_cast<T>(load<T>(values, k + 1) - load<T>(values, k))};
  });
}

bool encode_u32_body(const uint32_t* values, uint32_t count, unsigned width,
                     std::vector<uint8_t>& out) {
  const BitPackPlan plan = bitpack_plan(count, width);
  if (!plan.pays) return false;
  std::vector<uint8_t> encoded(plan.bytes);
  bitpack_write(values, count, width, encoded.data());
  out = std::move(encoded);
  return true;
}

}  // namespace

BitPackPlan bitpack_plan(uint32_t count, unsigned width) {
  BitPackPlan plan;
  plan.width = width;
  plan.bytes = sizeof(BitPackHeader) + body_bytes(count, width);
  plan.pays = plan.bytes < uint64_t{4} * count;
  return plan;
}

unsigned bitpack_width_u32(const uint32_t* values, uint32_t count) {
  uint32_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) largest = std::max(largest, values[i]);
  return bits_required(largest);
}

void bitpack_write(const uint32_t* values, uint32_t count, unsigned width, uint8_t* out) {
  BitPackHeader header;
  header.count = count;
  header.width = static_cast<uint8_t>(width);
  std::memcpy(out, &header, sizeof header);
  pack_body(out + sizeof header, count, width,
            [values](uint64_t k) { return uint64_t{values[k]}; });
}

BitPackPlan delta_plan(const void* values, uint32_t count, std::size_t item_width) {
  if (count == 0 || (item_width != 4 && item_width != 8)) return BitPackPlan{};
  return delta_plan_at(count, item_width,
                       item_width == 4 ? delta_width_of<uint32_t>(values, count)
                                       : delta_width_of<uint64_t>(values, count));
}

BitPackPlan delta_plan_at(uint32_t count, std::size_t item_width, unsigned width) {
  BitPackPlan plan;
  if (count == 0 || (item_width != 4 && item_width != 8)) return plan;
  plan.width = width;
  plan.bytes = sizeof(DeltaHeader) + item_width + body_bytes(count - 1, width);
  plan.pays = plan.bytes < item_width * count;
  return plan;
}

void delta_write(const void* values, uint32_t count, std::size_t item_width, unsigned width,
                 uint8_t* out) {
  if (item_width == 4) {
    delta_write_items<uint32_t>(values, count, width, out);
  } else {
    delta_write_items<uint64_t>(values, count, width, out);
  }
}

namespace {

template <class T>
void delta_piece(const uint8_t* body, uint64_t body_len, unsigned width, uint32_t count,
                 uint64_t* previous, void* out) {
  T running = static_cast<T>(*previous);
  if (width == 0) {
    for (uint64_t k = 0; k < count; ++k) store<T>(out, k, running);
  } else {
    // Sums wrap at the item width: a 4-byte item adds only the low 32 bits.
    unpack_body(body, body_len, count, width, [&running, out](uint64_t k, uint64_t delta) {
      running = static_cast<T>(running + static_cast<T>(delta));
      store<T>(out, k, running);
    });
  }
  *previous = running;
}

}  // namespace

uint8_t bits_required(uint64_t x) {
  return x == 0 ? 0 : static_cast<uint8_t>(64 - __builtin_clzll(x));
}

bool bitpack_encode_codes(const uint32_t* codes, uint32_t count, uint32_t cardinality,
                          std::vector<uint8_t>& out) {
  const unsigned width = cardinality >= 2 ? bits_required(cardinality - 1) : 0;
  return encode_u32_body(codes, count, width, out);
}

bool bitpack_encode_u32(const uint32_t* values, uint32_t count, std::vector<uint8_t>& out) {
  return encode_u32_body(values, count, bitpack_width_u32(values, count), out);
}

Status bitpack_check_codes(const uint8_t* data, uint64_t length, uint32_t expected_count,
                           unsigned* width) {
  if (length < sizeof(BitPackHeader)) {
    return fail_codec("bit-packed section is too short for its header");
  }
  BitPackHeader header;
  std::memcpy(&header, data, sizeof header);
  if (header.count != expected_count) {
    return fail_codec("bit-packed section holds %u values but the column declares %u",
                      header.count, expected_count);
  }
  if (header.width > 32) {
    return fail_codec("bit-packed selection declares a width above 32 bits");
  }
  if (header.width != 0 && length - sizeof header < body_bytes(header.count, header.width)) {
    return fail_codec("bit-packed body is shorter than its declared count and width");
  }
  *width = header.width;
  return Status::Ok();
}

void bitpack_unpack_codes(const uint8_t* data, uint64_t length, unsigned width, uint32_t first,
                          uint32_t count, uint32_t* out) {
  // Eight values fill exactly `width` bytes, so a piece that starts on a
  // multiple of eight starts on a byte of its own.
  const uint64_t skip = sizeof(BitPackHeader) + uint64_t{first} / 8 * width;
  bitpack_unpack_body(data + skip, length - skip, width, count, out);
}

void bitpack_unpack_body(const uint8_t* body, uint64_t body_len, unsigned width, uint32_t count,
                         uint32_t* out) {
  if (width == 0) {
    if (count > 0) std::memset(out, 0, sizeof(uint32_t) * uint64_t{count});
    return;
  }
  if (unpack_avx2_available()) {
    const uint64_t done = width <= kUnpackAvx2MaxWidth
                              ? unpack_u32_avx2(body, body_len, count, width, out)
                              : unpack_u32_wide_avx2(body, body_len, count, width, out);
    body += done / 8 * width;
    body_len -= done / 8 * width;
    out += done;
    count -= static_cast<uint32_t>(done);
  }
  unpack_body(body, body_len, count, width,
              [out](uint64_t k, uint64_t v) { out[k] = static_cast<uint32_t>(v); });
}

Status bitpack_decode_codes(const uint8_t* data, uint64_t length, uint32_t expected_count,
                            uint32_t* out) {
  unsigned width = 0;
  VINLO_RETURN_IF_ERROR(bitpack_check_codes(data, length, expected_count, &width));
  bitpack_unpack_codes(data, length, width, 0, expected_count, out);
  return Status::Ok();
}

bool type_supports_delta(TolvekType type) {
  switch (static_cast<uint32_t>(type)) {
    case INT32:
    case INT64:
    case INT64_ALIAS_5:
    case INT32_ALIAS_30:
    case INT64_ALIAS_40:
    case INT32_ALIAS_41:
    case INT64_ALIAS_42:
    case UINT32:
    case UINT64:
      return true;
    default:
      return false;
  }
}

bool delta_bitpack_encode(const void* values, uint32_t count, std::size_t item_width,
                          std::vector<uint8_t>& out) {
  const BitPackPlan plan = delta_plan(values, count, item_width);
  if (!plan.pays) return false;
  std::vector<uint8_t> encoded(plan.bytes);
  delta_write(values, count, item_width, plan.width, encoded.data());
  out = std::move(encoded);
  return true;
}

Status delta_bitpack_check(const uint8_t* data, uint64_t length, uint32_t expected_count,
                           std::size_t item_width, unsigned* width) {
  if (length < sizeof(DeltaHeader)) {
    return fail_codec("delta section is too short for its header");
  }
  DeltaHeader header;
  std::memcpy(&header, data, sizeof header);
  if (header.count != expected_count) {
    return fail_codec("delta section holds %u values but the column declares %u", header.count,
                      expected_count);
  }
  if (header.item_width != item_width) {
    return fail_codec("delta section declares %u-byte items but the column's type is %zu-byte",
                      unsigned{header.item_width}, item_width);
  }
  if (header.item_width != 4 && header.item_width != 8) {
    return fail_codec("delta section declares %u-byte items; only 4- and 8-byte items are delta-coded",
                      unsigned{header.item_width});
  }
  if (header.bit_width > 64) {
    return fail_codec("delta section declares a width above 64 bits");
  }
  *width = header.bit_width;
  if (header.count == 0) return Status::Ok();
  if (length < sizeof(DeltaHeader) + header.item_width) {
    return fail_codec("delta section is too short to hold its first value");
  }
  // With width 0 every delta is 0 and the body may be empty.
  const uint64_t body_len = length - sizeof(DeltaHeader) - header.item_width;
  if (header.bit_width != 0 && body_len < body_bytes(header.count - 1, header.bit_width)) {
    return fail_codec("bit-packed body is shorter than its declared count and width");
  }
  return Status::Ok();
}

void delta_decode_piece(const uint8_t* body, uint64_t body_len, unsigned width,
                        std::size_t item_width, uint32_t count, uint64_t* previous, void* out) {
  if (item_width == 4) {
    delta_piece<uint32_t>(body, body_len, width, count, previous, out);
  } else {
    delta_piece<uint64_t>(body, body_len, width, count, previous, out);
  }
}

Status delta_bitpack_decode(const uint8_t* data, uint64_t length, uint32_t expected_count,
                            std::size_t item_width, void* out) {
  unsigned width = 0;
  VINLO_RETURN_IF_ERROR(delta_bitpack_check(data, length, expected_count, item_width, &width));
  if (expected_count == 0) return Status::Ok();
  const uint8_t* first = data + sizeof(DeltaHeader);
  std::memcpy(out, first, item_width);
  uint64_t previous = 0;  // little-endian: the low bytes hold a 4-byte item
  std::memcpy(&previous, first, item_width);
  delta_decode_piece(first + item_width, length - sizeof(DeltaHeader) - item_width, width, item_width,
                     expected_count - 1, &previous, static_cast<uint8_t*>(out) + item_width);
  return Status::Ok();
}

}  // namespace vinlo
