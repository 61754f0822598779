// The one pass that checks a run of selection codes against their
// dictionary: the largest of them, found with several running maxima in
// vector registers, is compared once with the dictionary's size, and the
// same pass tells how many values the codes read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vinlo::chunk {

// The largest of `n` codes; 0 for none.
uint32_t largest_code(const uint32_t* codes, std::size_t n);

}  // namespace vinlo::chunk
