// The shared records are a binary interface with other modules: sizes and
// field offsets are fixed.
#include <gtest/gtest.h>

#include <cstddef>

#include "tolvek/core/column.h"
#include "tolvek/core/logical_type.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "tolvek/core/vec_result.h"
#include "tolvek/core/vector_constructors.h"
#include "tolvek/core/sentinels.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// Each record is compared against fixed numbers, so a reordered or resized field fails here. In
// TolvekVector, two pointers come first, then the two 4-byte counts at 16 and 20, the validity
// pointer at 24, and type and flags at 32 and 36, for a total of 40 bytes.
TEST(CoreLayout, SharedRecordsHaveFixedSizesAndOffsets) {
  EXPECT_EQ(sizeof(TolvekVector), 40u);
  EXPECT_EQ(offsetof(TolvekVector, data), 0u);
  EXPECT_EQ(offsetof(TolvekVector, selection), 8u);
  EXPECT_EQ(offsetof(TolvekVector, data_length), 16u);
  EXPECT_EQ(offsetof(TolvekVector, length), 20u);
  EXPECT_EQ(offsetof(TolvekVector, validity), 24u);
  EXPECT_EQ(offsetof(TolvekVector, type), 32u);
  EXPECT_EQ(offsetof(TolvekVector, flags), 36u);

  // VectorOwner begins with its 40-byte view, followed by 8-byte fields up to offset 96.
  // keep_alive at 96 in a record of 112 bytes takes the last 16 bytes, two pointers wide.
  EXPECT_EQ(sizeof(VectorOwner), 112u);
  EXPECT_EQ(offsetof(VectorOwner, view), 0u);
  EXPECT_EQ(offsetof(VectorOwner, data_buf), 40u);
  EXPECT_EQ(offsetof(VectorOwner, validity_buf), 48u);
  EXPECT_EQ(offsetof(VectorOwner, selection_buf), 56u);
  EXPECT_EQ(offsetof(VectorOwner, spare_buf), 64u);
  EXPECT_EQ(offsetof(VectorOwner, logical), 72u);
  EXPECT_EQ(offsetof(VectorOwner, child), 80u);
  EXPECT_EQ(offsetof(VectorOwner, spare_buf2), 88u);
  EXPECT_EQ(offsetof(VectorOwner, keep_alive), 96u);

  // The view fills the first 40 bytes, so owner at 40 in 56 bytes is 16 wide.
  EXPECT_EQ(sizeof(CxxColumn), 56u);
  EXPECT_EQ(offsetof(CxxColumn, owner), 40u);
  // columns and names take 24 bytes each, and the two 4-byte fields follow at 48 and 52.
  EXPECT_EQ(sizeof(CxxMorsel), 56u);
  EXPECT_EQ(offsetof(CxxMorsel, columns), 0u);
  EXPECT_EQ(offsetof(CxxMorsel, names), 24u);
  EXPECT_EQ(offsetof(CxxMorsel, row_count), 48u);
  EXPECT_EQ(offsetof(CxxMorsel, aux_flag), 52u);

  // An alignment of 1 means the record is packed: dimension sits at offset 8 with no padding
  // before it, and the whole record is 12 bytes.
  EXPECT_EQ(sizeof(LogicalType), 12u);
  EXPECT_EQ(alignof(LogicalType), 1u);
  EXPECT_EQ(offsetof(LogicalType, unit), 1u);
  EXPECT_EQ(offsetof(LogicalType, offset_minutes), 2u);
  EXPECT_EQ(offsetof(LogicalType, precision), 4u);
  EXPECT_EQ(offsetof(LogicalType, scale), 5u);
  EXPECT_EQ(offsetof(LogicalType, reserved), 6u);
  EXPECT_EQ(offsetof(LogicalType, dimension), 8u);

  EXPECT_EQ(sizeof(TolvekStringSlot), 16u);
  // inline_bytes and prefix share offset 4, so they overlay the same bytes of a slot.
  EXPECT_EQ(offsetof(TolvekStringSlot, inline_bytes), 4u);
  EXPECT_EQ(offsetof(TolvekStringSlot, prefix), 4u);
  EXPECT_EQ(offsetof(TolvekStringSlot, lane2), 8u);
  EXPECT_EQ(offsetof(TolvekStringSlot, offset), 12u);
  EXPECT_EQ(sizeof(TolvekStringBuffer), 56u);
  EXPECT_EQ(offsetof(TolvekStringBuffer, arena), 8u);
  EXPECT_EQ(offsetof(TolvekStringBuffer, slot_count), 16u);
  EXPECT_EQ(offsetof(TolvekStringBuffer, arena_used), 24u);
  EXPECT_EQ(offsetof(TolvekStringBuffer, arena_capacity), 32u);
  EXPECT_EQ(offsetof(TolvekStringBuffer, validity), 40u);
  EXPECT_EQ(offsetof(TolvekStringBuffer, reserved_flag), 48u);
  EXPECT_EQ(offsetof(TolvekStringBuffer, payloads_elided), 49u);
  EXPECT_EQ(offsetof(TolvekStringBuffer, type), 52u);

  EXPECT_EQ(offsetof(VecResult, validity), 8u);
  EXPECT_EQ(offsetof(VecResult, selection), 16u);
  EXPECT_EQ(offsetof(VecResult, owns_selection), 24u);
  EXPECT_EQ(offsetof(VecResult, data_length), 28u);
  EXPECT_EQ(offsetof(VecResult, length), 32u);
  EXPECT_EQ(offsetof(VecResult, type), 36u);
  EXPECT_EQ(offsetof(VecResult, flags), 40u);
}

TEST(CoreLayout, VecResultReservedDefaults) {
  VecResult r;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
  // Default construction puts these fixed values in the bytes right after flags; they are read
  // through the object's raw storage.
  EXPECT_EQ(bytes[offsetof(VecResult, flags) + 1], 0x00);
  EXPECT_EQ(bytes[offsetof(VecResult, flags) + 2], 0xFF);
  EXPECT_EQ(r.reserved_c, 0);
  EXPECT_EQ(r.reserved_d, 0u);
}

// The table gives each code's byte width, and 0 for any code not listed. Each code is checked with
// and without a LogicalType whose dimension, 5, must change no width except that of FIXED_DIM_102.
TEST(CoreLayout, ItemsizeOfEveryCode) {
  std::vector<uint64_t> expected(256, 0);
  for (uint32_t c : {1u, 104u}) expected[c] = 1;
  for (uint32_t c : {2u, 105u}) expected[c] = 2;
  for (uint32_t c : {3u, 20u, 30u, 41u, 106u}) expected[c] = 4;
  for (uint32_t c : {4u, 5u, 21u, 40u, 42u, 107u}) expected[c] = 8;
  for (uint32_t c : {43u, 103u, 108u}) expected[c] = 16;
  LogicalType lt;
  lt.dimension = 5;
  for (uint32_t code = 0; code < expected.size(); ++code) {
    if (code == FIXED_DIM_102) continue;
    EXPECT_EQ(tolvek_type_itemsize(code, nullptr), expected[code]) << "code " << code;
    EXPECT_EQ(tolvek_type_itemsize(code, &lt), expected[code]) << "code " << code;
  }
  // A code far past the 256 listed gives 0.
  EXPECT_EQ(tolvek_type_itemsize(UINT32_MAX, nullptr), 0u);

  struct Case {
    const LogicalType* logical;
    uint32_t dimension;
    uint64_t width;
  } cases[] = {{nullptr, 0, 0}, {&lt, 0, 0}, {&lt, 7, 14}, {&lt, 0xFFFFFFFFu, 0x1FFFFFFFEull}};
  for (const Case& c : cases) {
    lt.dimension = c.dimension;
    EXPECT_EQ(tolvek_type_itemsize(FIXED_DIM_102, c.logical), c.width) << c.dimension;
  }
}

TEST(CoreConstructors, FieldsOfEachShape) {
  const int64_t values[3] = {7, 8, 9};
  const uint32_t codes[5] = {2, 0, 1, 1, 2};
  const uint8_t valid[8] = {0x05};

  TolvekVector d = tolvek_vector_from_dense(values, 3, INT64, valid);
  EXPECT_EQ(d.data, values);
  EXPECT_EQ(d.data_length, 3u);
  EXPECT_EQ(d.length, 3u);
  EXPECT_EQ(d.validity, valid);
  EXPECT_EQ(d.type, uint32_t{INT64});
  // A dense vector gets flags 0x03 and a selection that lists rows 0, 1, 2 in order.
  EXPECT_EQ(d.flags, 0x03);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(d.selection[i], i);

  TolvekVector c = tolvek_vector_from_constant(values, 5, UINT64, nullptr);
  EXPECT_EQ(c.data_length, 1u);
  EXPECT_EQ(c.length, 5u);
  EXPECT_EQ(c.flags, 0);
  EXPECT_EQ(c.validity, nullptr);
  // A constant points every row's selection entry at index 0, the one stored value, and sets flags
  // to 0.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(c.selection[i], 0u);

  TolvekVector k = tolvek_vector_from_dict(values, 3, codes, 5, INT64_ALIAS_40, valid);
  EXPECT_EQ(k.data, values);
  // A dictionary vector uses the codes array itself as its selection; data_length counts the
  // dictionary's values and length counts the rows.
  EXPECT_EQ(k.selection, codes);
  EXPECT_EQ(k.data_length, 3u);
  EXPECT_EQ(k.length, 5u);
  EXPECT_EQ(k.type, uint32_t{INT64_ALIAS_40});
  EXPECT_EQ(k.flags, 0);

  // Zero rows: still a non-null selection; a constant keeps data_length 1.
  TolvekVector d0 = tolvek_vector_from_dense(nullptr, 0, INT32, nullptr);
  EXPECT_NE(d0.selection, nullptr);
  EXPECT_EQ(d0.data_length, 0u);
  EXPECT_EQ(d0.flags, 0x03);
  TolvekVector c0 = tolvek_vector_from_constant(values, 0, INT64, nullptr);
  EXPECT_NE(c0.selection, nullptr);
  EXPECT_EQ(c0.data_length, 1u);
}
