/*
 * Tests the bit-packing and delta-coding encoders, writers and decoders against hand-built
 * payloads and a bit-at-a-time reference. A bit-packed payload has an 8-byte header (a 4-byte
 * count, a width byte and three reserved bytes), followed by values packed least-significant bit
 * first. A delta payload has a count, an item width, a bit width and two reserved bytes, then the
 * first item and the packed deltas. Encoders either succeed or return false and leave their output
 * untouched. The lower-level calls run in sequence: plan sizes the buffer, write fills it, check
 * validates it and reports the width, and the piece decoders then unpack slices.
 */
#include "vinlo/src/common/bitpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vinlo {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends v's bytes in host order; the expected payloads below read them as little-endian, so they
// hold on a little-endian host.
template <class T>
void append_le(Bytes& b, T v) {
  uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof v);
  b.insert(b.end(), raw, raw + sizeof v);
}

// Builds a bit-packed payload by hand: the count in bytes 0 to 3, the width at byte 4 and zero
// reserved bytes 5 to 7, so the body always starts at offset 8.
Bytes bitpack_payload(uint32_t count, uint8_t width, Bytes body) {
  Bytes b;
  append_le<uint32_t>(b, count);
  b.push_back(width);
  b.insert(b.end(), {0, 0, 0});
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Builds a delta payload by hand: the count in bytes 0 to 3, the item width at byte 4, the bit
// width at byte 5 and zero reserved bytes 6 and 7, then rest, which holds the first item followed
// by the packed deltas.
Bytes delta_payload(uint32_t count, uint8_t item_width, uint8_t bit_width, Bytes rest) {
  Bytes b;
  append_le<uint32_t>(b, count);
  b.push_back(item_width);
  b.push_back(bit_width);
  b.insert(b.end(), {0, 0});
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// Each case pairs a value with its bit length: zero needs no bits, 256 is 2^8 and needs 9, and any
// value with bit 63 set needs all 64.
TEST(BitpackTest, BitsRequired) {
  const struct {
    uint64_t x;
    unsigned bits;
  } cases[] = {{0, 0},   {1, 1},  {2, 2},  {3, 2},  {255, 8}, {256, 9}, {0xFFFFFFFFULL, 32},
               {1ULL << 32, 33}, {(1ULL << 63) - 1, 63}, {1ULL << 63, 64}, {~0ULL, 64}};
  for (const auto& c : cases) EXPECT_EQ(bits_required(c.x), c.bits) << c.x;
}

// Bytes worked out by hand from the least-significant-bit-first rule.
TEST(BitpackTest, EncodesHandWorkedInputs) {
  {
    // Cardinality 4 gives width 2, so the first four codes fill byte 0 as 0 | 1<<2 | 2<<4 | 3<<6 =
    // 0xE4 and the last two leave 0x01; the header records count 6 and width 2.
    const uint32_t codes[] = {0, 1, 2, 3, 1, 0};  // width 2: 0b11100100, 0b00000001
    Bytes out;
    ASSERT_TRUE(bitpack_encode_codes(codes, 6, 4, out));
    EXPECT_EQ(out, (Bytes{6, 0, 0, 0, 2, 0, 0, 0, 0xE4, 0x01}));
  }
  {
    // The largest value, 7, sets width 3. Value 5 takes bits 0 to 2 and 7 takes bits 6 to 8, so
    // byte 0 is 0x05 | 0xC0 = 0xC5. The top bit of 7 lands in bit 0 of byte 1 and the final 1 adds
    // bit 1, giving 0x03.
    const uint32_t values[] = {5, 0, 7, 1};  // width 3: 101 000 111 001
    Bytes out;
    ASSERT_TRUE(bitpack_encode_u32(values, 4, out));
    EXPECT_EQ(out, (Bytes{4, 0, 0, 0, 3, 0, 0, 0, 0xC5, 0x03}));
  }
  {
    // The prefilled bytes are replaced, not appended to: on success out holds only the payload.
    // Here that is the 8-byte header alone, smaller than the 12 bytes of three 4-byte codes.
    const uint32_t codes[] = {0, 0, 0};  // cardinality 1: width 0, no body
    Bytes out = {9, 9};
    ASSERT_TRUE(bitpack_encode_codes(codes, 3, 1, out));
    EXPECT_EQ(out, (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
  }
  {
    // The payload is the header {count 4, item 4, width 1}, then the first item 10 as four bytes,
    // then deltas 1, 1, 1 packed at width 1 into 0b111 = 0x07. That is 13 bytes against 16 raw.
    const uint32_t values[] = {10, 11, 12, 13};
    Bytes out;
    ASSERT_TRUE(delta_bitpack_encode(values, 4, 4, out));
    EXPECT_EQ(out, (Bytes{4, 0, 0, 0, 4, 1, 0, 0, 10, 0, 0, 0, 0x07}));
  }
  {
    // At width 64 the two deltas take 16 bytes, so the payload would be 8 header + 8 first value +
    // 16 = 32 bytes against 24 raw.
    const uint64_t values[] = {100, 90, 95};  // deltas wrap: 2^64 - 10, 5
    Bytes out;
    EXPECT_FALSE(delta_bitpack_encode(values, 3, 8, out));  // width 64 never pays
  }
}

// An encoder that declines leaves `out` exactly as it was.
TEST(BitpackTest, EncodersDeclineWhenNothingIsSaved) {
  // Static storage lets the lambdas below use these arrays without capturing them, and only
  // lambdas without captures convert to the plain function pointer each case holds.
  static const uint32_t codes[] = {0, 0};
  static const uint32_t wide[] = {0xFFFFFFFFu, 1, 2, 3};
  static const uint32_t four[] = {10, 11, 12, 13};
  static const uint32_t falling[] = {5, 4};
  static const uint64_t single = 7;
  const Bytes sentinel = {0xAB, 0xCD};
  // Worked sizes: two 4-byte codes take 8 bytes, no more than the header. Four full-width values
  // need 8 + 16 bytes against 16 raw. The falling step 5, 4 wraps to a delta of 0xFFFFFFFF at
  // width 32, 16 bytes against 8 raw. Delta coding covers only 4- and 8-byte items, so 2- and
  // 16-byte items decline.
  const struct {
    const char* what;
    bool (*encode)(Bytes&);
  } cases[] = {
      {"one code, cardinality 1", [](Bytes& o) { return bitpack_encode_codes(codes, 1, 1, o); }},
      {"two codes, cardinality 1", [](Bytes& o) { return bitpack_encode_codes(codes, 2, 1, o); }},
      {"zero codes", [](Bytes& o) { return bitpack_encode_codes(codes, 0, 5, o); }},
      {"zero u32 values", [](Bytes& o) { return bitpack_encode_u32(codes, 0, o); }},
      {"full-width u32 values", [](Bytes& o) { return bitpack_encode_u32(wide, 4, o); }},
      {"delta of zero values", [](Bytes& o) { return delta_bitpack_encode(four, 0, 4, o); }},
      {"delta of one value", [](Bytes& o) { return delta_bitpack_encode(&single, 1, 8, o); }},
      {"delta of 2-byte items", [](Bytes& o) { return delta_bitpack_encode(four, 4, 2, o); }},
      {"delta of 16-byte items", [](Bytes& o) { return delta_bitpack_encode(four, 1, 16, o); }},
      {"falling 4-byte step", [](Bytes& o) { return delta_bitpack_encode(falling, 2, 4, o); }},
  };
  for (const auto& c : cases) {
    // Every case starts from the same two sentinel bytes, so a declining encoder that wrote to,
    // cleared or resized out fails the equality check.
    Bytes out = sentinel;
    EXPECT_FALSE(c.encode(out)) << c.what;
    EXPECT_EQ(out, sentinel) << c.what;
  }
}

// The word-at-a-time packer against a bit-at-a-time reference, at every u32
// width and at counts whose bodies end on, just before and just after a
// 64-bit word; the plan's size is the payload's.
TEST(BitpackTest, PackerMatchesBitAtATimeReference) {
  std::mt19937_64 rng(7);
  for (unsigned width = 0; width <= 32; ++width) {
    // At width 1, counts 63, 64 and 65 end the body just before, on and just after a 64-bit word;
    // count 0 checks a header-only payload at every width.
    for (uint32_t count : {0u, 1u, 2u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u}) {
      std::vector<uint32_t> values(count);
      const uint64_t top = width == 0 ? 0 : (uint64_t{1} << width) - 1;
      for (auto& v : values) v = static_cast<uint32_t>(rng() & top);
      // The reference starts from the header alone and grows by the body size rounded up to whole
      // bytes; for example 65 values at width 3 make 195 bits, which is 25 bytes.
      Bytes want = bitpack_payload(count, static_cast<uint8_t>(width), {});
      want.resize(want.size() + (uint64_t{count} * width + 7) / 8, 0);
      // Bit b of the stream is bit b % width of value b / width and lands in bit b % 8 of body
      // byte b / 8. At width 0 the bound is zero, so the loop never divides by zero.
      for (uint64_t bit = 0; bit < uint64_t{count} * width; ++bit) {
        if ((values[bit / width] >> (bit % width)) & 1) want[8 + bit / 8] |= uint8_t(1u << (bit % 8));
      }
      const BitPackPlan plan = bitpack_plan(count, width);
      ASSERT_EQ(plan.bytes, want.size()) << width << " " << count;
      // The 0xAA fill makes any byte bitpack_write leaves unwritten show up as a mismatch. The
      // writer must therefore produce the header itself and zero the unused high bits of the last
      // byte.
      Bytes out(plan.bytes, 0xAA);
      bitpack_write(values.data(), count, width, out.data());
      EXPECT_EQ(out, want) << width << " " << count;
    }
  }
}

// Every width each encoder can produce survives a round trip, including the
// widths whose values straddle a 64-bit read window.
TEST(BitpackTest, RoundTripsEveryWidth) {
  std::mt19937_64 rng(42);
  constexpr size_t n = 200;
  // Widths 1 to 31 only. Slot 7 is forced to the width's maximum, so the width the encoder
  // chooses, read back from header byte 4, equals the loop's width.
  for (unsigned width = 1; width <= 31; ++width) {
    std::vector<uint32_t> values(n);
    const uint64_t top = (uint64_t{1} << width) - 1;
    for (auto& v : values) v = static_cast<uint32_t>(rng() & top);
    values[7] = static_cast<uint32_t>(top);
    Bytes out;
    ASSERT_TRUE(bitpack_encode_u32(values.data(), n, out)) << width;
    EXPECT_EQ(out[4], width);
    std::vector<uint32_t> back(n);
    // The u32 encoder's payload is read back by the codes decoder, so both use one format.
    ASSERT_TRUE(bitpack_decode_codes(out.data(), out.size(), n, back.data()).ok());
    EXPECT_EQ(back, values) << width;
  }
  // Starting four below 2^64 makes the running sums wrap. Delta 3 is forced to the width's
  // maximum, so the bit width in header byte 5 equals the loop's width; width 0 gives 200 equal
  // values.
  for (unsigned width = 0; width <= 63; ++width) {
    std::vector<uint64_t> values(n);
    uint64_t v = ~uint64_t{0} - 3;  // sums wrap past 2^64
    const uint64_t top = width == 0 ? 0 : (uint64_t{1} << width) - 1;
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = v;
      const uint64_t delta = i == 3 ? top : (rng() & top);
      v += delta;
    }
    Bytes out;
    ASSERT_TRUE(delta_bitpack_encode(values.data(), n, 8, out)) << width;
    EXPECT_EQ(out[5], width);
    std::vector<uint64_t> back(n);
    ASSERT_TRUE(delta_bitpack_decode(out.data(), out.size(), n, 8, back.data()).ok());
    EXPECT_EQ(back, values) << width;
  }
  // The 4-byte run starts 16 below 2^32 so the sums wrap within 32 bits, and delta 5 is forced to
  // the full width.
  for (unsigned width = 0; width <= 31; ++width) {
    std::vector<uint32_t> values(n);
    uint32_t v = 0xFFFFFFF0u;
    const uint32_t top = width == 0 ? 0 : static_cast<uint32_t>((uint64_t{1} << width) - 1);
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = v;
      v += i == 5 ? top : static_cast<uint32_t>(rng() & top);
    }
    Bytes out;
    ASSERT_TRUE(delta_bitpack_encode(values.data(), n, 4, out)) << width;
    std::vector<uint32_t> back(n);
    ASSERT_TRUE(delta_bitpack_decode(out.data(), out.size(), n, 4, back.data()).ok());
    EXPECT_EQ(back, values) << width;
  }
}

// The decoder reads eight values per group with whole-word loads; near the
// end of a body it must fall back to byte reads. Each payload sits in a heap
// block of exactly its size, so a load past it shows under the sanitizer.
TEST(BitpackTest, DecoderStaysInsideBodiesThatEndAtEveryGroupOffset) {
  std::mt19937_64 rng(11);
  for (unsigned width = 1; width <= 32; ++width) {
    // Counts just below, on and just above multiples of 8 leave the last group nearly full, full
    // or holding one value; 257 adds a long run of whole groups before the tail.
    for (uint32_t count : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 25u, 63u, 64u, 65u, 257u}) {
      std::vector<uint32_t> values(count);
      const uint64_t top = (uint64_t{1} << width) - 1;
      for (auto& v : values) v = static_cast<uint32_t>(rng() & top);
      const BitPackPlan plan = bitpack_plan(count, width);
      // make_unique<uint8_t[]> allocates exactly plan.bytes, zero-filled, so a sanitizer flags any
      // read past the payload.
      auto payload = std::make_unique<uint8_t[]>(plan.bytes);
      bitpack_write(values.data(), count, width, payload.get());
      std::vector<uint32_t> back(count);
      ASSERT_TRUE(bitpack_decode_codes(payload.get(), plan.bytes, count, back.data()).ok());
      EXPECT_EQ(back, values) << width << " " << count;
    }
  }
}

// Pieces of a payload, as slot lanes are read: each piece starts on a
// multiple of 8 and the last one ends the body, which sits in a heap block of
// exactly its size.
TEST(BitpackTest, UnpacksPiecesFromAnyGroup) {
  std::mt19937_64 rng(5);
  // 2053 is 256 groups of 8 plus 5, so the last piece is partial for every piece size; with pieces
  // of 1024 they run 1024, 1024 and 5.
  constexpr uint32_t count = 2053;
  for (unsigned width = 0; width <= 32; ++width) {
    std::vector<uint32_t> values(count);
    const uint64_t top = width == 0 ? 0 : (uint64_t{1} << width) - 1;
    for (auto& v : values) v = static_cast<uint32_t>(rng() & top);
    const BitPackPlan plan = bitpack_plan(count, width);
    auto payload = std::make_unique<uint8_t[]>(plan.bytes);
    bitpack_write(values.data(), count, width, payload.get());
    // 99 lies outside the 0 to 32 width range, so the assertion below shows whether the check
    // stored the width it validated.
    unsigned checked = 99;
    ASSERT_TRUE(bitpack_check_codes(payload.get(), plan.bytes, count, &checked).ok());
    ASSERT_EQ(checked, width);
    for (uint32_t piece : {8u, 1024u, 2048u}) {
      // The 0xDEADBEEF fill exposes any slot the pieces fail to write.
      std::vector<uint32_t> back(count, 0xDEADBEEF);
      for (uint32_t first = 0; first < count; first += piece) {
        // Each call takes the whole payload, its byte length and the index of its first value, so
        // a piece can start at any multiple of 8 without the caller working out the bit offset.
        bitpack_unpack_codes(payload.get(), plan.bytes, checked, first,
                             std::min(piece, count - first), back.data() + first);
      }
      EXPECT_EQ(back, values) << width << " " << piece;
    }
  }
}

// Delta-coded items decoded a piece at a time, as a section is read when
// only its first items are kept or when it is held a window at a time: the
// pieces join into the items, each reading only its own bytes of a body in a
// heap block of exactly the payload's size.
TEST(BitpackTest, DecodesDeltasAPieceAtATime) {
  std::mt19937_64 rng(11);
  constexpr uint32_t count = 2061;
  for (size_t item : {size_t{4}, size_t{8}}) {
    // spread is the bit width of the random deltas added to build the items. At 0 all items are
    // equal; at 64 the deltas are unrestricted and the sums wrap freely.
    for (unsigned spread : {0u, 1u, 13u, 31u, 40u, 64u}) {
      Bytes values(count * item);
      const uint64_t mask = spread == 64 ? ~uint64_t{0} : (uint64_t{1} << spread) - 1;
      uint64_t v = rng();
      // The memcpy keeps the low item bytes of the running sum on a little-endian host, so 4-byte
      // items carry the sum modulo 2^32.
      for (uint32_t k = 0; k < count; ++k, v += rng() & mask) std::memcpy(&values[k * item], &v, item);
      // delta_plan picks the bit width and payload size from the items; the check below must read
      // back the same width.
      const BitPackPlan plan = delta_plan(values.data(), count, item);
      auto payload = std::make_unique<uint8_t[]>(plan.bytes);
      delta_write(values.data(), count, item, plan.width, payload.get());
      unsigned width = 99;
      ASSERT_TRUE(delta_bitpack_check(payload.get(), plan.bytes, count, item, &width).ok());
      ASSERT_EQ(width, plan.width);
      for (uint32_t piece : {8u, 1024u}) {
        Bytes back(count * item, 0xEE);
        // The first item sits in full right after the header. It seeds both the output and
        // previous, which carries the running value from one piece to the next.
        const uint8_t* first = payload.get() + sizeof(DeltaHeader);
        std::memcpy(back.data(), first, item);
        // Zeroed so that for 4-byte items the high four bytes stay clear after the memcpy.
        uint64_t previous = 0;
        std::memcpy(&previous, first, item);
        const uint8_t* body = first + item;
        // 2060 deltas follow the first item. A piece of 8 or 1024 deltas fills whole bytes at any
        // width (8 × width bits), so body advances by each piece's byte count. Only the last
        // piece, of 4 or 12 deltas, may end mid-byte.
        for (uint32_t done = 0; done < count - 1; done += piece) {
          const uint32_t n = std::min(piece, count - 1 - done);
          const uint64_t bytes = (uint64_t{n} * width + 7) / 8;
          // Each piece reads only its own bytes and writes n items starting at item done + 1,
          // leaving previous at the last item it decoded.
          delta_decode_piece(body, bytes, width, item, n, &previous, &back[(done + 1) * item]);
          body += bytes;
        }
        EXPECT_EQ(back, values) << item << "-byte items, deltas of " << spread << " bits, pieces of "
                                << piece;
      }
    }
  }
}

TEST(BitpackTest, DecodesWrappingDeltas) {
  {
    // 4-byte 5, 4: delta 0xFFFFFFFF at width 32.
    const Bytes payload = delta_payload(2, 4, 32, {5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    uint32_t back[2] = {};
    ASSERT_TRUE(delta_bitpack_decode(payload.data(), payload.size(), 2, 4, back).ok());
    EXPECT_EQ(back[0], 5u);
    EXPECT_EQ(back[1], 4u);
  }
  {
    // 8-byte 2^64 - 2, then +1, then +3: wraps to 2.
    Bytes rest;
    append_le<uint64_t>(rest, ~uint64_t{0} - 1);
    append_le<uint64_t>(rest, 1);
    append_le<uint64_t>(rest, 3);
    // At width 64 each delta fills 8 whole bytes, so rest is simply the first value and the two
    // deltas laid end to end.
    const Bytes payload = delta_payload(3, 8, 64, rest);
    uint64_t back[3] = {};
    ASSERT_TRUE(delta_bitpack_decode(payload.data(), payload.size(), 3, 8, back).ok());
    EXPECT_EQ(back[0], ~uint64_t{0} - 1);
    EXPECT_EQ(back[1], ~uint64_t{0});
    EXPECT_EQ(back[2], 2u);
  }
}

// Width 0 needs no body; reserved bytes and bytes after the body are ignored.
TEST(BitpackTest, DecodersAcceptZeroWidthReservedAndTrailingBytes) {
  {
    // At width 0 every delta is zero, so all five items equal the first item, 77, and no body
    // follows it.
    Bytes payload = delta_payload(5, 8, 0, {});
    append_le<uint64_t>(payload, 77);
    payload[6] = 0xEE;  // reserved
    payload.push_back(0x99);  // trailing
    uint64_t back[5] = {};
    ASSERT_TRUE(delta_bitpack_decode(payload.data(), payload.size(), 5, 8, back).ok());
    for (uint64_t v : back) EXPECT_EQ(v, 77u);
  }
  {
    Bytes payload = bitpack_payload(4, 0, {});
    // The nonzero prefill means the width-0 decode must write a zero into every slot.
    uint32_t back[4] = {1, 2, 3, 4};
    ASSERT_TRUE(bitpack_decode_codes(payload.data(), payload.size(), 4, back).ok());
    for (uint32_t v : back) EXPECT_EQ(v, 0u);
  }
  {
    // At width 4, body byte 0x21 holds 1 in its low nibble and 2 in its high nibble; the two 0xFF
    // bytes after it are trailing bytes.
    Bytes payload = bitpack_payload(2, 4, {0x21, 0xFF, 0xFF});
    payload[5] = payload[6] = payload[7] = 0x5A;  // reserved
    uint32_t back[2] = {};
    ASSERT_TRUE(bitpack_decode_codes(payload.data(), payload.size(), 2, back).ok());
    EXPECT_EQ(back[0], 1u);
    EXPECT_EQ(back[1], 2u);
  }
  {
    const Bytes payload = delta_payload(0, 4, 0, {});
    // With count 0 a null destination is accepted.
    ASSERT_TRUE(delta_bitpack_decode(payload.data(), payload.size(), 0, 4, nullptr).ok());
  }
}

// Each case pairs a malformed payload with its exact refusal. "bitpack body cut" needs 4 × 8 bits
// = 4 body bytes but has 3. "delta body cut" needs 3 deltas × 9 bits = 27 bits, 4 bytes, but has 3
// after the first item. The width-33 and width-65 cases carry no body, so the width check comes
// before the body-length check.
TEST(BitpackTest, DecoderRefusals) {
  const struct {
    const char* what;
    bool delta;
    Bytes payload;
    uint32_t expected_count;
    size_t item_width;
    const char* message;
  } cases[] = {
      {"bitpack header cut", false, {4, 0, 0, 0, 2, 0, 0}, 4, 0,
       "bit-packed section is too short for its header"},
      {"bitpack count", false, bitpack_payload(3, 2, {0}), 4, 0,
       "bit-packed section holds 3 values but the column declares 4"},
      {"bitpack width 33, no body", false, bitpack_payload(4, 33, {}), 4, 0,
       "bit-packed selection declares a width above 32 bits"},
      {"bitpack body cut", false, bitpack_payload(4, 8, {1, 2, 3}), 4, 0,
       "bit-packed body is shorter than its declared count and width"},
      {"delta header cut", true, {1, 0, 0, 0, 4, 0, 0}, 1, 4,
       "delta section is too short for its header"},
      {"delta count", true, delta_payload(2, 4, 0, {1, 0, 0, 0}), 3, 4,
       "delta section holds 2 values but the column declares 3"},
      {"delta item width mismatch", true, delta_payload(2, 8, 0, {}), 2, 4,
       "delta section declares 8-byte items but the column's type is 4-byte"},
      {"delta 2-byte items", true, delta_payload(2, 2, 1, {1, 0, 1}), 2, 2,
       "delta section declares 2-byte items; only 4- and 8-byte items are delta-coded"},
      {"delta width 65, no body", true, delta_payload(3, 8, 65, {}), 3, 8,
       "delta section declares a width above 64 bits"},
      {"delta first value cut", true, delta_payload(1, 8, 0, {1, 2, 3, 4, 5, 6, 7}), 1, 8,
       "delta section is too short to hold its first value"},
      {"delta body cut", true, delta_payload(4, 4, 9, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF}), 4, 4,
       "bit-packed body is shorter than its declared count and width"},
  };
  for (const auto& c : cases) {
    // Exact-size copy, so a read past the payload trips the sanitizer.
    const Bytes payload = c.payload;
    // Eight 8-byte slots give 64 bytes, enough for every declared count here, whether filled as
    // u64 or u32.
    std::vector<uint64_t> out(8);
    const Status s = c.delta ? delta_bitpack_decode(payload.data(), payload.size(),
                                                    c.expected_count, c.item_width, out.data())
                             : bitpack_decode_codes(payload.data(), payload.size(),
                                                    c.expected_count,
                                                    reinterpret_cast<uint32_t*>(out.data()));
    EXPECT_EQ(s.code, Code::Malformed) << c.what;
    EXPECT_EQ(s.message, c.message) << c.what;
  }
}

// Every number from 0 to 110 is tried, so any number outside the list must report false.
TEST(BitpackTest, DeltaEligibleTypes) {
  const uint32_t eligible[] = {3, 4, 5, 30, 40, 41, 42, 106, 107};
  for (uint32_t t = 0; t <= 110; ++t) {
    bool expected = false;
    for (uint32_t e : eligible) expected = expected || e == t;
    EXPECT_EQ(type_supports_delta(static_cast<TolvekType>(t)), expected) << t;
  }
}

}  // namespace
}  // namespace vinlo
