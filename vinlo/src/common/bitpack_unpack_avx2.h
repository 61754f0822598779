// Bit-unpacking of u32 values eight at a time with AVX2: in 32-bit lanes
// where each value lies within four bytes of its first byte, in 64-bit lanes
// for the wider ones.
#pragma once

#include <cstdint>

namespace vinlo {

// The widest values the kernel unpacks: a value starts at most 7 bits into
// its first byte, so 25 bits end within that byte's 4-byte word.
inline constexpr unsigned kUnpackAvx2MaxWidth = 25;

// True when the processor runs the kernel.
bool unpack_avx2_available();

// Unpacks whole groups of eight `width`-bit values (1 to 25) from the start
// of a body of `body_len` bytes into `out`, while a group's loads stay
// inside the body; returns the values done, a multiple of 8 and at most
// `count`. The caller unpacks the rest.
uint64_t unpack_u32_avx2(const uint8_t* body, uint64_t body_len, uint64_t count, unsigned width,
                         uint32_t* out);

// The same for widths 26 to 32, whose values may span five bytes.
uint64_t unpack_u32_wide_avx2(const uint8_t* body, uint64_t body_len, uint64_t count,
                              unsigned width, uint32_t* out);

}  // namespace vinlo
