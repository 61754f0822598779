// The owning vector that the kernels return by value.
#pragma once
#include <cstdint>

#include "tolvek/core/column.h"
#include "tolvek/core/vector_alloc.h"

// Reads like a TolvekVector. Its receiver owns `data`, `validity` and, when
// owns_selection is 1, `selection`, and releases them with tolvek_free; a shared
// selection is never released.
struct VecResult {
  void* data = nullptr;
  uint8_t* validity = nullptr;
  const uint32_t* selection = nullptr;
  uint8_t owns_selection = 0;
  uint32_t data_length = 0;
  uint32_t length = 0;
  uint32_t type = 0;
  uint8_t flags = 0;
  // Not read by anything here; kernels leave these defaults.
  uint8_t reserved_a = 0;
  uint8_t reserved_b = 0xFF;
  uint16_t reserved_c = 0;
  uint32_t reserved_d = 0;
};

// The result seen as a view (borrowing the result's buffers).
inline TolvekVector vec_result_view(const VecResult& r) {
  TolvekVector v;
  v.data = r.data;
  v.selection = r.selection;
  v.data_length = r.data_length;
  v.length = r.length;
  v.validity = r.validity;
  v.type = r.type;
  v.flags = r.flags;
  return v;
}

// Releases what the result owns and clears its pointers.
inline void vec_result_free(VecResult& r) {
  tolvek_free(r.data);
  tolvek_free(r.validity);
  if (r.owns_selection) tolvek_free(const_cast<uint32_t*>(r.selection));
  r.data = nullptr;
  r.validity = nullptr;
  r.selection = nullptr;
  r.owns_selection = 0;
}
