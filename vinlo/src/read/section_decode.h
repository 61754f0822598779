// Decoding a resolved section whole: its codec undone into room of the
// payload's size, then its encoding into the caller's room of its plain
// size. And the checks of a payload that every reader of a section makes,
// whole, in part (part_read.h) or in pieces (section_stream.h), so that
// each refuses a section with the same failure, in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/section_resolver.h"

namespace vinlo::chunk {

// Decodes `ref` into `dst`, which holds at least `ref.plain_bytes` bytes.
// `expected_count` is the number of values the column's shape requires and
// `item_width` the type's item width (0 where it has none); a caller that
// reads the section as bytes (validity, arena, zone map, Bloom filter) passes
// 0 for both and then only PLAIN payloads are accepted.
Status decode_into(const SectionRef& ref, const char* column, uint32_t expected_count,
                   size_t item_width, uint8_t* dst);

// Undoes one encoding of `src_bytes` bytes into `plain_bytes` bytes at `dst`.
Status decode_encoded(Encoding encoding, const uint8_t* src, uint64_t src_bytes,
                      uint64_t plain_bytes, const char* column, uint32_t expected_count,
                      size_t item_width, uint8_t* dst);

// `out` resized to the section's plain bytes and, when there are any, filled.
Status materialize(const SectionRef& ref, const char* column, std::vector<uint8_t>* out);

// The checks, in the order decode_into makes them: a codec this build
// decodes; then the plain size an encoded section declares, which must be
// exactly what its decoder writes (a section read as bytes, with no count,
// must be PLAIN); an encoding this build decodes; and a PLAIN payload that
// holds the plain bytes it declares.
Status check_codec(const SectionRef& ref, const char* column);
Status check_decoded_size(Encoding encoding, uint64_t plain_bytes, const char* column,
                          uint32_t expected_count, size_t item_width);
Status unhandled_encoding(const char* column, unsigned encoding);
Status check_plain_holds(const char* column, uint64_t holds, uint64_t declares);

}  // namespace vinlo::chunk
