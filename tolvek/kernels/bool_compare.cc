// The boolean row's scalar comparison: every row through its selection, one
// at a time, false ordered before true. Unlike the comparison results built
// from a copied validity, a validity in which every row is valid comes back
// as null.
//
// Against a fixed literal every outcome is the row's bit itself, its
// negation, always false or always true; where row i is bit i of the data
// (the shared identity selection) and every such bit may be read, whole bytes
// of rows are answered at once, which gives the same bits and validity.
#include <cstring>
#include <stdexcept>

#include "tolvek/kernels/compare_fill.h"
#include "tolvek/kernels/compare_results.h"
#include "tolvek/kernels/int64_kernels.h"
#include "tolvek/kernels/kernel_results.h"

namespace tolvek::ops {
namespace {

template <class Outcome>
VecResult compare_rows(const TolvekVector& v, Outcome outcome) {
  const uint32_t n = v.length;
  const uint8_t* data = static_cast<const uint8_t*>(v.data);
  const uint32_t* sel = v.selection;
  KernelBuf<uint8_t> bits = cmp_bitmap(n);
  if (v.validity == nullptr) {
    for (uint32_t i = 0; i < n; ++i) {
      if (outcome(bit_at(data, sel[i]))) set_bit(bits.get(), i);
    }
    return cmp_bool_result(std::move(bits), nullptr, n);
  }
  KernelBuf<uint8_t> valid = cmp_bitmap(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (!bit_at(v.validity, i)) continue;
    set_bit(valid.get(), i);
    if (outcome(bit_at(data, sel[i]))) set_bit(bits.get(), i);
  }
  if (bitmap_all_rows_set(valid.get(), n)) valid.reset();
  return cmp_bool_result(std::move(bits), std::move(valid), n);
}

// The outcome of 64 rows from their 64 bits b: ((b ^ flip) & keep) | set.
struct WordForm {
  uint64_t flip, keep, set;
  uint64_t apply(uint64_t b) const { return ((b ^ flip) & keep) | set; }
};

VecResult compare_words(const TolvekVector& v, WordForm form) {
  const uint32_t n = v.length;
  const uint8_t* data = static_cast<const uint8_t*>(v.data);
  KernelBuf<uint8_t> bits = cmp_bitmap_for_rows(n);  // every row byte written below
  KernelBuf<uint8_t> valid = cmp_validity_copy(v.validity, n);  // the bits past the rows cleared
  uint8_t* out = bits.get();
  const uint8_t* q = valid.get();
  const uint64_t bytes = bitmap_bytes(n), whole = n / 8;
  // 16 whole bytes (128 rows) at a time in the compiler's vectors, then bytes.
  typedef uint8_t Chunk __attribute__((vector_size(16)));
  auto load = [](const uint8_t* p) {
    Chunk c;
    std::memcpy(&c, p, 16);
    return c;
  };
  const Chunk flip = static_cast<uint8_t>(form.flip) + Chunk{}, keep = static_cast<uint8_t>(form.keep) + Chunk{},
              set = static_cast<uint8_t>(form.set) + Chunk{};
  uint64_t j = 0;
  if (q == nullptr) {
    for (; j + 16 <= whole; j += 16) {
      const Chunk w = ((load(data + j) ^ flip) & keep) | set;
      std::memcpy(out + j, &w, 16);
    }
  } else {
    for (; j + 16 <= whole; j += 16) {
      const Chunk w = (((load(data + j) ^ flip) & keep) | set) & load(q + j);
      std::memcpy(out + j, &w, 16);
    }
  }
  for (; j < bytes; ++j) {
    uint8_t w = static_cast<uint8_t>(form.apply(data[j]));
    if (j == whole) w &= tail_mask(n);
    out[j] = q != nullptr ? static_cast<uint8_t>(w & q[j]) : w;
  }
  if (q != nullptr && bitmap_all_rows_set(q, n)) valid.reset();
  return cmp_bool_result(std::move(bits), std::move(valid), n);
}

// The word form of op against the literal s (0 or 1).
WordForm word_form(uint32_t op, bool s) {
  constexpr uint64_t kAll = ~uint64_t{0};
  const WordForm same{0, kAll, 0}, negated{kAll, kAll, 0}, never{0, 0, 0}, always{0, 0, kAll};
  switch (op) {
    case 0: return s ? same : negated;     // b == s
    case 1: return s ? negated : same;     // b != s
    case 2: return s ? never : same;       // b && !s
    case 3: return s ? same : always;      // b || !s
    case 4: return s ? negated : never;    // !b && s
    default: return s ? always : negated;  // !b || s
  }
}

}  // namespace

VecResult bool_compare_scalar(const TolvekVector& v, int64_t scalar, int op) {
  if (static_cast<uint64_t>(scalar) >= 2) {
    throw std::invalid_argument(
        "bool_compare_scalar: BOOL column requires a boolean literal (scalar must be 0 or 1)");
  }
  const bool s = scalar == 1;
  if (cmpfill::reads_every_row_directly(v, v.validity)) return compare_words(v, word_form(static_cast<uint32_t>(op), s));
  switch (static_cast<uint32_t>(op)) {
    case 0: return compare_rows(v, [s](bool b) { return b == s; });
    case 1: return compare_rows(v, [s](bool b) { return b != s; });
    case 2: return compare_rows(v, [s](bool b) { return b && !s; });
    case 3: return compare_rows(v, [s](bool b) { return b || !s; });
    case 4: return compare_rows(v, [s](bool b) { return !b && s; });
    default: return compare_rows(v, [s](bool b) { return !b || s; });
  }
}

}  // namespace tolvek::ops
