// Views over caller memory. They copy nothing and check nothing: the result
// borrows every pointer it is given. The dense and constant constructors
// point the view at a process-wide shared selection (sentinels.h), which they
// grow when `length` is more than it holds, and a growth that fails ends the
// process: a caller that must survive running out of memory reserves the
// rows first with tolvek::reserve_shared_buffers. The dictionary constructor
// allocates nothing.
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
// The shared identity selection (grown to `length`: kSharedIdentitySel),
// data_length = length, flags SEL_IDENTITY | SEL_PERMUTATION.
TolvekVector tolvek_vector_from_dense(const void* data, uint32_t length, uint32_t type,
                                      const uint8_t* validity);
// The shared zero selection (grown to `length`: kSharedZeroSel),
// data_length 1, flags 0.
TolvekVector tolvek_vector_from_constant(const void* data, uint32_t length, uint32_t type,
                                         const uint8_t* validity);
// The caller's indices as the selection (each below dict_length), flags 0;
// allocates nothing.
TolvekVector tolvek_vector_from_dict(const void* dict_data, uint32_t dict_length,
                                     const uint32_t* indices, uint32_t length, uint32_t type,
                                     const uint8_t* validity);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
