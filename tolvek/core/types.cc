/*
 * Maps a physical type code to the byte width of one value; only FIXED_DIM_102 reads the
 * descriptor, and every other code ignores it.
 */
#include "tolvek/core/types.h"

#include "tolvek/core/logical_type.h"

uint64_t tolvek_type_itemsize(uint32_t type, const LogicalType* logical) {
  switch (type) {
    case INT8:
    case UINT8:
      return 1;
    case INT16:
    case UINT16:
      return 2;
    case INT32:
    case INT32_ALIAS_30:
    case INT32_ALIAS_41:
    case FLOAT32:
    case UINT32:
      return 4;
    case INT64:
    case INT64_ALIAS_5:
    case INT64_ALIAS_40:
    case INT64_ALIAS_42:
    case FLOAT64:
    case UINT64:
      return 8;
    case INTERVAL:
    case DECIMAL128:
    case UUID:
      return 16;
    case FIXED_DIM_102:
      // Two bytes per dimension, so a dimension of 3 gives 6; a null descriptor gives 0 instead of
      // a read through it.
      return logical == nullptr ? 0 : 2 * static_cast<uint64_t>(logical->dimension);
    default:
      return 0;
  }
}
