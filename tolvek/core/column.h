// The column model: the non-owning view TolvekVector, and the owners through
// which batches travel: VectorOwner, CxxColumn, CxxMorsel. Their field order and
// widths are a binary interface with the sibling modules of the vector library;
// they are laid out in declaration order with natural alignment.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tolvek/core/logical_type.h"
#include "tolvek/core/types.h"
#include "tolvek/core/vector_alloc.h"

// A view of one column; owns nothing and is copied by value. Row i has the
// value data[selection[i]] and is null when bit i of `validity` is 0.
struct TolvekVector {
  const void* data = nullptr;
  const uint32_t* selection = nullptr;  // never null when length > 0
  uint32_t data_length = 0;             // physical values
  uint32_t length = 0;                  // rows
  const uint8_t* validity = nullptr;    // LSB first, 1 = valid; null = all valid
  uint32_t type = 0;                    // TolvekType code
  uint8_t flags = 0;                    // SEL_IDENTITY, SEL_PERMUTATION, ...
};
static_assert(std::is_trivially_copyable_v<TolvekVector> && std::is_standard_layout_v<TolvekVector>,
              "TolvekVector crosses C interfaces by value");

// An owned buffer released through TolvekFree.
using TolvekBuffer = std::unique_ptr<uint8_t[], TolvekFree>;

// The owner of one column's buffers; `view` points into them. Members are
// destroyed in reverse order: keep_alive first, data_buf last.
struct VectorOwner {
  TolvekVector view;
  TolvekBuffer data_buf;       // values, array offsets or string block
  TolvekBuffer validity_buf;   // null when every row is valid
  TolvekBuffer selection_buf;  // null when the view uses a shared selection
  TolvekBuffer spare_buf;      // filled by other modules only
  const LogicalType* logical = nullptr;  // interned, not owned
  std::unique_ptr<VectorOwner> child;    // element column of an ARRAY column
  TolvekBuffer spare_buf2;               // filled by other modules only
  std::shared_ptr<void> keep_alive;      // filled by other modules only

  VectorOwner() = default;
  VectorOwner(VectorOwner&&) noexcept = default;
  VectorOwner& operator=(VectorOwner&&) noexcept = default;
};

// A column as batches carry it.
struct CxxColumn {
  TolvekVector view;
  std::shared_ptr<VectorOwner> owner;  // may be null when the view's memory lives elsewhere
};

// A batch of rows. Destroys names first, then columns.
struct CxxMorsel {
  std::vector<CxxColumn> columns;
  std::vector<std::string> names;
  uint32_t row_count = 0;  // rows of a batch without columns
  uint8_t aux_flag = 0;    // set to 0 by the reader, never read here
};

// Adopts a block from tolvek_malloc as an owned buffer.
// Whether `row` is valid in a validity bitmap (least significant bit first,
// 1 = valid); a null bitmap means every row is valid.
inline bool tolvek_row_valid(const uint8_t* validity, uint32_t row) {
  return validity == nullptr || ((validity[row >> 3] >> (row & 7)) & 1) != 0;
}

inline TolvekBuffer tolvek_adopt(void* p) { return TolvekBuffer(static_cast<uint8_t*>(p)); }
