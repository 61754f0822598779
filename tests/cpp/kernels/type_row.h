// The kernel-table row that serves each element type, for tests templated on
// the element type of their columns.
#pragma once

#include <cstdint>

#include "tolvek/core/ops_table.h"
#include "tolvek/core/types.h"

namespace kit {

template <class T> constexpr uint32_t kTypeRow = 0;
template <> constexpr uint32_t kTypeRow<int8_t> = INT8;
template <> constexpr uint32_t kTypeRow<int16_t> = INT16;
template <> constexpr uint32_t kTypeRow<int32_t> = INT32;
template <> constexpr uint32_t kTypeRow<int64_t> = INT64;
template <> constexpr uint32_t kTypeRow<uint8_t> = UINT8;
template <> constexpr uint32_t kTypeRow<uint16_t> = UINT16;
template <> constexpr uint32_t kTypeRow<uint32_t> = UINT32;
template <> constexpr uint32_t kTypeRow<uint64_t> = UINT64;
template <> constexpr uint32_t kTypeRow<float> = FLOAT32;
template <> constexpr uint32_t kTypeRow<double> = FLOAT64;

template <class T>
const OpsRow& type_row() {
  return *g_ops_table().row(kTypeRow<T>);
}

}  // namespace kit
