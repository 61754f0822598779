// The dense loops of the int64 aggregates, over values in place, which the
// uint64 aggregates share for a column whose selection is the identity.
#pragma once
#include <cstdint>

namespace tolvek::ops {

// The sum of n values modulo 2^64.
uint64_t dense_sum_u64(const uint64_t* d, uint64_t n);

// The least (greatest) of acc and n values, compared as unsigned numbers.
uint64_t dense_min_u64(const uint64_t* d, uint64_t n, uint64_t acc);
uint64_t dense_max_u64(const uint64_t* d, uint64_t n, uint64_t acc);

}  // namespace tolvek::ops
