// Section emission: every section the writer stores passes through here. It
// picks the section's encoding where there is a choice, compresses the
// encoded bytes when that pays, checksums and stages the stored bytes, and
// records the section's entry in the node's accumulator.
#pragma once

#include <cstdint>
#include <vector>

#include "tolvek/core/string_layout.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/write/stage.h"

namespace vinlo {

struct NodeAccum;

// Sections of fewer encoded bytes are never compressed.
inline constexpr uint64_t kCompressMinBytes = 10240;

// Where one node's sections go.
struct WriteContext {
  Stage* stage = nullptr;    // not owned
  uint32_t node = 0;         // pre-order index of the node being encoded
  bool index = false;        // the node's index stream instead of its data stream
  NodeAccum* accum = nullptr;  // not owned; its `sections` receive the entries
  uint8_t codec = CODEC_NONE;  // SectionCodec
  int32_t zstd_level = 0;
};

// Whether a compressed form of `compressed` bytes is kept in place of
// `encoded` encoded bytes: any saving for PLAIN, at least 15% for an encoded
// form.
bool compression_kept(uint8_t encoding, uint64_t compressed, uint64_t encoded);

// Stores one section as given: checksum of the stored bytes, staging, entry.
Status emit_raw(const WriteContext& ctx, uint16_t kind, uint8_t encoding, uint8_t codec,
                const void* bytes, uint64_t stored, uint64_t encoded, uint64_t plain);

// Compresses n encoded bytes when that pays, then stores them.
Status emit_encoded(const WriteContext& ctx, uint16_t kind, uint8_t encoding, const void* bytes,
                    uint64_t n, uint64_t plain);
inline Status emit_encoded(const WriteContext& ctx, uint16_t kind, uint8_t encoding,
                           const void* bytes, uint64_t n) {
  return emit_encoded(ctx, kind, encoding, bytes, n, n);
}

// The kData section of a fixed-width column; only value-ordered values of a
// delta-capable type are delta-coded.
Status emit_fixed_data(const WriteContext& ctx, const void* values, uint32_t count, uint64_t width,
                       uint32_t type, bool ordered);

// The kData section of an ARRAY: `count` offsets, of which `offsets` holds
// the first `held` (at least one); those past them repeat the last held one.
Status emit_offsets(const WriteContext& ctx, const int32_t* offsets, uint64_t held,
                    uint64_t count);

// The kSelection section: bit-packed when that is smaller.
Status emit_selection(const WriteContext& ctx, const uint32_t* codes, uint32_t rows,
                      uint32_t cardinality);

// The four lane sections of a string column (all four, also for 0 slots).
// n must be below 2^32.
Status emit_slot_lanes(const WriteContext& ctx, const TolvekStringSlot* slots, uint64_t n);

// One lane of n slots in its smallest form.
Status emit_slot_lane(const WriteContext& ctx, uint16_t kind, const uint32_t* lane, uint32_t n);

}  // namespace vinlo
