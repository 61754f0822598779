// Views over caller memory. They copy nothing, allocate nothing and check
// nothing: the result borrows every pointer it is given.
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"

// TolvekVector has default member initializers, which makes clang call it
// incompatible with C; it is trivially copyable, so it is returned exactly as
// the same C struct would be.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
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
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
