// Views over caller memory. They copy nothing, allocate nothing and check
// nothing: the result borrows every pointer it is given.
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"

extern "C" {
// Identity selection, data_length = length, flags SEL_IDENTITY | SEL_PERMUTATION.
TolvekVector tolvek_vector_from_dense(const void* data, uint32_t length, uint32_t type,
                                      const uint8_t* validity);
// Zero selection, data_length 1, flags 0.
TolvekVector tolvek_vector_from_constant(const void* data, uint32_t length, uint32_t type,
                                         const uint8_t* validity);
// The caller's indices as the selection (each below dict_length), flags 0.
TolvekVector tolvek_vector_from_dict(const void* dict_data, uint32_t dict_length,
                                     const uint32_t* indices, uint32_t length, uint32_t type,
                                     const uint8_t* validity);
}
