/*
 * Builds TolvekVector views over caller buffers in three shapes: dense rows through an identity
 * selection, one value repeated through a zero selection, and a dictionary read through the
 * caller's own indices.
 */
#include "tolvek/core/vector_constructors.h"

#include "tolvek/core/sentinels.h"

extern "C" TolvekVector tolvek_vector_from_dense(const void* data, uint32_t length, uint32_t type,
                                                 const uint8_t* validity) {
  TolvekVector v;
  v.data = data;
  v.selection = tolvek_identity_sel(length);
  v.data_length = length;
  v.length = length;
  v.validity = validity;
  v.type = type;
  v.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return v;
}

extern "C" TolvekVector tolvek_vector_from_constant(const void* data, uint32_t length,
                                                    uint32_t type, const uint8_t* validity) {
  TolvekVector v;
  v.data = data;
  v.selection = tolvek_zero_sel(length);
  // One stored value: each entry of the zero selection reads element 0, so length 5 reads data[0]
  // five times.
  v.data_length = 1;
  v.length = length;
  v.validity = validity;
  v.type = type;
  v.flags = 0;
  return v;
}

extern "C" TolvekVector tolvek_vector_from_dict(const void* dict_data, uint32_t dict_length,
                                                const uint32_t* indices, uint32_t length,
                                                uint32_t type, const uint8_t* validity) {
  TolvekVector v;
  v.data = dict_data;
  // The indices are borrowed as they are, so flags stay 0 and no identity or permutation is
  // claimed for them.
  v.selection = indices;
  v.data_length = dict_length;
  v.length = length;
  v.validity = validity;
  v.type = type;
  v.flags = 0;
  return v;
}
