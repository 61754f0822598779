// Physical type codes and vector flag bits of the column model.
#pragma once
#include <cstddef>
#include <cstdint>

struct LogicalType;

// The physical type of a column's values. The code is also the row of the
// kernel table, so it travels as a plain u32 everywhere (TolvekVector::type);
// the enum is unscoped so a code converts to and from uint32_t freely.
enum TolvekType : uint32_t {
  INT8 = 1,
  INT16 = 2,
  INT32 = 3,
  INT64 = 4,
  INT64_ALIAS_5 = 5,
  FLOAT32 = 20,
  FLOAT64 = 21,
  INT32_ALIAS_30 = 30,
  INT64_ALIAS_40 = 40,
  INT32_ALIAS_41 = 41,
  INT64_ALIAS_42 = 42,
  INTERVAL = 43,
  BOOL = 50,
  VARCHAR = 60,
  STRING_ALIAS_63 = 63,
  VARBINARY = 64,
  STRING_ALIAS_65 = 65,
  ARRAY = 80,
  NULL_TYPE = 101,
  FIXED_DIM_102 = 102,
  DECIMAL128 = 103,
  UINT8 = 104,
  UINT16 = 105,
  UINT32 = 106,
  UINT64 = 107,
  UUID = 108,
};

// Number of type codes the kernel table has rows for (0 to 108).
inline constexpr uint32_t kTolvekTypeCount = 109;

// TolvekVector::flags bits.
inline constexpr uint8_t SEL_IDENTITY = 0x01;
inline constexpr uint8_t SEL_PERMUTATION = 0x02;
inline constexpr uint8_t DATA_ASCENDING = 0x04;
inline constexpr uint8_t DATA_ALL_REFERENCED = 0x08;
inline constexpr uint8_t VECTOR_BIT4 = 0x10;
inline constexpr uint8_t VECTOR_BIT5 = 0x20;

// True for the four codes whose data is a string block.
inline constexpr bool tolvek_is_string_type(uint32_t type) {
  return type == VARCHAR || type == STRING_ALIAS_63 || type == VARBINARY ||
         type == STRING_ALIAS_65;
}

// True for the codes that cannot be stored without an interned descriptor.
inline constexpr bool tolvek_type_needs_logical(uint32_t type) {
  return type == INT64_ALIAS_5 || type == INT64_ALIAS_40 || type == INT32_ALIAS_41 ||
         type == INT64_ALIAS_42 || type == FIXED_DIM_102 || type == DECIMAL128;
}

extern "C" {
// Item width in bytes of one physical value: 1, 2, 4, 8 or 16, 2 x dimension
// for FIXED_DIM_102 (0 without a descriptor or with dimension 0), and 0 for
// every code without a fixed width (strings, BOOL, ARRAY, NULL_TYPE, unknown).
uint64_t tolvek_type_itemsize(uint32_t type, const LogicalType* logical);
}
