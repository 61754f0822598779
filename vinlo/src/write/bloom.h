// Bloom filters of string columns: the split block Bloom filter layout of
// 32-byte blocks of eight 32-bit words, so a reader can rule out a row group
// for an equality lookup without decoding the column.
//
// Filter bytes: u32 block_count (at least 1), u32 reserved (written 0, ignored
// on read), then block_count blocks of eight little-endian u32 words.
#pragma once

#include <cstdint>
#include <vector>

#include "tolvek/core/column.h"
#include "vinlo/src/common/status.h"

namespace vinlo {

struct ColumnMetadata;

// Bytes of the filter header before the first block.
inline constexpr uint64_t kBloomHeaderBytes = 8;
// Bytes of one block.
inline constexpr uint64_t kBloomBlockBytes = 32;

// Bits per distinct key for a target false-positive rate, interpolated in the
// logarithm of the rate between the points of a fixed curve.
double bits_per_key_for(double fpp);

// XXH64 (seed 0) of the value's bytes. False only for a null pointer with a
// non-zero length (out untouched); a null pointer with length 0 is the empty
// value.
bool bloom_hash_value(const uint8_t* value, uint32_t length, uint64_t* out);

// Builds the filter of a string vector's stored values (all its physical
// values, whatever its rows reference) into `out`. False, with `out`
// untouched, when the vector is empty, not a string type, without string data,
// with elided payloads or with absent long-string bytes.
bool bloom_build(const TolvekVector& v, double fpp, std::vector<uint8_t>* out);

// Whether `value` may be in the filter. Malformed when the filter bytes do
// not hold a well-formed filter.
Status bloom_probe(const uint8_t* filter, uint64_t length, const uint8_t* value,
                   uint32_t value_length, bool* out);

// bloom_probe over a column's Bloom filter bytes; a column without a filter
// may contain anything.
Status bloom_may_contain(const ColumnMetadata& metadata, const uint8_t* value,
                         uint32_t value_length, bool* out);

}  // namespace vinlo
