// The kernel test kit: input columns of every shape the kernels tell apart,
// with buffers sized exactly (so AddressSanitizer catches any read past them),
// plus checks that compare a kernel's VecResult with a row-by-row oracle bit for
// bit, and a byte-exact message check.
//
// How a kernel family uses it
// ---------------------------
// 1. Write the row rule once, with no tricks, in tests/cpp/kernels/<family>_oracle.h
//    (namespace <family>_oracle), reading rows only through kit::row_valid and
//    kit::row_value<T>. Example for a scalar comparison:
//
//      inline kit::BoolRows compare_scalar(const TolvekVector& v, int64_t s, int op) {
//        kit::BoolRows want(v.length);
//        for (uint32_t i = 0; i < v.length; ++i)
//          if (kit::row_valid(v, i)) want.set(i, kit::compare_rows(kit::row_value<int64_t>(v, i), s, op));
//          else want.set_null(i);
//        return want;
//      }
//
// 2. In tests/cpp/kernels/<family>_*_test.cc, run every kernel over the shape x validity x
//    length table and check it against the oracle:
//
//      for (const kit::Case& c : kit::all_cases()) {
//        kit::Column<int64_t> col(c);                 // or kit::Column<T>(c, my_value_source)
//        SCOPED_TRACE(c.name());
//        kit::Result r(g_ops_table().row(INT64)->compare_scalar_i64(col.view, 3, GT));
//        kit::expect_bool_result(r, oracle::compare_scalar(col.view, 3, GT), kit::kCopiedValidity);
//      }
//
//    For a kernel with a vector fast path, wrap the loop in kit::for_each_simd_path so
//    the portable path runs too, and both are checked against the same oracle.
//    Other checks: kit::expect_bool_result_exact (a validity that must be given
//    bytes, e.g. the AND of two inputs), kit::expect_value_rows (any shape, row by
//    row), kit::expect_dense_bytes (dense results byte for byte). Columns of other
//    element types: kit::Column<T>(case, value_source); a small dictionary:
//    kit::Case{Shape::kDictionary, validity, length, seed, /*dict_size=*/2}.
// 3. Messages: put the literal texts in a table in the family's test file and check
//    them with kit::expect_throw<std::overflow_error>(fn, kMyMessage); the check is
//    byte for byte (the em dash is U+2014, "\xE2\x80\x94" in UTF-8).
// 4. Failure paths: kit::expect_alloc_failures_clean(fn) makes each allocation in
//    turn fail and expects std::bad_alloc with nothing leaked (the ASan build's leak
//    check sees any block a kernel forgets).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/core/types.h"
#include "tolvek/core/vec_result.h"
#include "tolvek/core/vector_alloc.h"
#include "tolvek/kernels/simd_dispatch.h"

namespace kit {

// ---------------------------------------------------------------- the table

enum class Shape : uint8_t {
  kDense,             // identity selection, data_length = length, flags 0x03
  kConstant,          // data_length 1, all-zero selection, flags 0
  kDictionary,        // 0 < data_length < length (when length allows), random codes, flags 0
  kSortedDictionary,  // ascending distinct values; flags 0x0C only where true of the rows
  kPermutation,       // data_length = length, a shuffled selection, flags 0x02
  kWide,              // data_length above length, random codes, flags 0
};
enum class Validity : uint8_t {
  kNone,       // no bitmap
  kAllValid,   // a bitmap of ones
  kAllNull,    // a bitmap of zeros
  kRandom,     // about half valid
  kRuns64,     // 64-row words in turn all valid, all null, mixed
  kStrayBits,  // random, with the bits past the last row set
};

inline const std::vector<uint32_t>& lengths() {
  static const std::vector<uint32_t> l = {0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 129, 1023, 1024, 1025};
  return l;
}
inline const std::vector<Shape>& shapes() {
  static const std::vector<Shape> s = {Shape::kDense,           Shape::kConstant,    Shape::kDictionary,
                                       Shape::kSortedDictionary, Shape::kPermutation, Shape::kWide};
  return s;
}
inline const std::vector<Validity>& validities() {
  static const std::vector<Validity> v = {Validity::kNone,   Validity::kAllValid, Validity::kAllNull,
                                          Validity::kRandom, Validity::kRuns64,   Validity::kStrayBits};
  return v;
}

inline const char* shape_name(Shape s) {
  switch (s) {
    case Shape::kDense: return "dense";
    case Shape::kConstant: return "constant";
    case Shape::kDictionary: return "dictionary";
    case Shape::kSortedDictionary: return "sorted-dictionary";
    case Shape::kPermutation: return "permutation";
    case Shape::kWide: return "wide";
  }
  return "?";
}
inline const char* validity_name(Validity v) {
  switch (v) {
    case Validity::kNone: return "no-validity";
    case Validity::kAllValid: return "all-valid";
    case Validity::kAllNull: return "all-null";
    case Validity::kRandom: return "random";
    case Validity::kRuns64: return "runs64";
    case Validity::kStrayBits: return "stray-bits";
  }
  return "?";
}

struct Case {
  Shape shape = Shape::kDense;
  Validity validity = Validity::kNone;
  uint32_t length = 0;
  uint64_t seed = 1;
  uint32_t dict_size = 0;  // physical values of a dictionary shape; 0: about length / 4
  std::string name() const {
    return std::string(shape_name(shape)) + "/" + validity_name(validity) + "/n=" + std::to_string(length) +
           "/seed=" + std::to_string(seed) + (dict_size ? "/d=" + std::to_string(dict_size) : "");
  }
};

// Every shape x validity x length, one seed each.
inline std::vector<Case> all_cases(uint64_t seed = 1) {
  std::vector<Case> out;
  for (Shape s : shapes())
    for (Validity v : validities())
      for (uint32_t n : lengths()) out.push_back(Case{s, v, n, seed++});
  return out;
}

using Rng = std::mt19937_64;

// ---------------------------------------------------------------- values

// Values for a column: mostly a small range (so equal values and repeats are
// common), sometimes an extreme of the type.
template <class T>
using ValueSource = std::function<T(Rng&)>;

template <class T>
ValueSource<T> default_values() {
  return [](Rng& rng) -> T {
    const uint64_t pick = rng() % 16;
    if constexpr (std::is_floating_point_v<T>) {
      switch (pick) {
        case 0: return std::numeric_limits<T>::quiet_NaN();
        case 1: return std::numeric_limits<T>::infinity();
        case 2: return -std::numeric_limits<T>::infinity();
        case 3: return static_cast<T>(-0.0);
        case 4: return std::numeric_limits<T>::max();
        case 5: return std::numeric_limits<T>::lowest();
        default: return static_cast<T>(static_cast<int64_t>(rng() % 101) - 50) / static_cast<T>(4);
      }
    } else {
      switch (pick) {
        case 0: return std::numeric_limits<T>::min();
        case 1: return std::numeric_limits<T>::max();
        case 2: return static_cast<T>(0);
        case 3: return static_cast<T>(rng());  // anything at all
        default:
          if constexpr (std::is_signed_v<T>) return static_cast<T>(static_cast<int64_t>(rng() % 101) - 50);
          else return static_cast<T>(rng() % 101);
      }
    }
  };
}

// ---------------------------------------------------------------- columns

// A validity bitmap of exactly ceil(n / 8) bytes (null for kNone).
inline std::unique_ptr<uint8_t[]> make_validity(Validity kind, uint32_t n, Rng& rng) {
  if (kind == Validity::kNone) return nullptr;
  const size_t bytes = (static_cast<size_t>(n) + 7) / 8;
  std::unique_ptr<uint8_t[]> b(new uint8_t[bytes]);
  for (size_t j = 0; j < bytes; ++j) {
    uint8_t x = 0;
    switch (kind) {
      case Validity::kAllValid: x = 0xFF; break;
      case Validity::kAllNull: x = 0; break;
      case Validity::kRandom:
      case Validity::kStrayBits: x = static_cast<uint8_t>(rng()); break;
      case Validity::kRuns64: {
        const size_t word = j / 8;
        x = word % 3 == 0 ? 0xFF : word % 3 == 1 ? 0x00 : static_cast<uint8_t>(rng());
        break;
      }
      case Validity::kNone: break;
    }
    b[j] = x;
  }
  if (bytes > 0 && (n & 7) != 0) {
    const uint8_t tail = static_cast<uint8_t>((1u << (n & 7)) - 1);
    if (kind == Validity::kStrayBits) b[bytes - 1] |= static_cast<uint8_t>(~tail);
    else b[bytes - 1] &= tail;
  }
  return b;
}

// One input column. Every buffer is a new[] block of exactly the size the
// vector model promises (data_length values, length codes, ceil(length / 8)
// validity bytes); `view` points into them.
template <class T>
struct Column {
  std::unique_ptr<T[]> data;
  std::unique_ptr<uint32_t[]> selection;
  std::unique_ptr<uint8_t[]> validity;
  TolvekVector view;
  Case c;

  explicit Column(const Case& kase, ValueSource<T> values = default_values<T>(), uint32_t type = 0) : c(kase) {
    Rng rng(kase.seed * 0x9E3779B97F4A7C15ULL + 7);
    const uint32_t n = kase.length;
    uint32_t d = n;
    uint8_t flags = 0;
    switch (kase.shape) {
      case Shape::kDense: flags = SEL_IDENTITY | SEL_PERMUTATION; break;
      case Shape::kConstant: d = 1; break;
      case Shape::kDictionary:
      case Shape::kSortedDictionary:
        d = n < 3 ? 1 : std::max<uint32_t>(2, std::min<uint32_t>(n - 1, n / 4 + 1));
        if (kase.dict_size != 0) d = kase.dict_size;
        break;
      case Shape::kPermutation: flags = SEL_PERMUTATION; break;
      case Shape::kWide: d = n + 1 + n / 2; break;
    }
    data.reset(new T[d]);
    for (uint32_t k = 0; k < d; ++k) data[k] = values(rng);
    if (kase.shape == Shape::kSortedDictionary) make_ascending_distinct(d, rng);
    selection.reset(new uint32_t[n]);
    for (uint32_t i = 0; i < n; ++i) {
      switch (kase.shape) {
        case Shape::kDense: selection[i] = i; break;
        case Shape::kConstant: selection[i] = 0; break;
        case Shape::kPermutation: selection[i] = i; break;
        default: selection[i] = static_cast<uint32_t>(rng() % d);
      }
    }
    if (kase.shape == Shape::kPermutation) std::shuffle(selection.get(), selection.get() + n, rng);
    validity = make_validity(kase.validity, n, rng);
    if (kase.shape == Shape::kSortedDictionary) {
      // Point one valid row at each value where there are enough valid rows,
      // then claim the flags only when they are true of the rows.
      uint32_t next = 0;
      for (uint32_t i = 0; i < n && next < d; ++i)
        if (validity == nullptr || ((validity[i / 8] >> (i % 8)) & 1)) selection[i] = next++;
      std::vector<bool> seen(d, false);
      for (uint32_t i = 0; i < n; ++i)
        if (validity == nullptr || ((validity[i / 8] >> (i % 8)) & 1)) seen[selection[i]] = true;
      bool all = d > 0;
      for (uint32_t k = 0; k < d; ++k) all = all && seen[k];
      flags = DATA_ASCENDING | (all ? DATA_ALL_REFERENCED : 0);
    }
    view.data = data.get();
    view.selection = selection.get();
    view.data_length = d;
    view.length = n;
    view.validity = validity.get();
    view.type = type;
    view.flags = flags;
  }

 private:
  void make_ascending_distinct(uint32_t d, Rng& rng) {
    if constexpr (std::is_arithmetic_v<T>) {
      if constexpr (std::is_floating_point_v<T>) {
        for (uint32_t k = 0; k < d; ++k)
          if (data[k] != data[k]) data[k] = 0;  // NaN has no place in an ascending order
      }
      std::sort(data.get(), data.get() + d, [](T a, T b) { return a < b; });
      // Distinct and ascending: step past repeats; when a step cannot be made
      // (the top of the type, NaN, infinities), fall back to 0, 1, 2, ...
      for (uint32_t k = 1; k < d; ++k) {
        if (data[k - 1] < data[k]) continue;
        const bool room = data[k - 1] < std::numeric_limits<T>::max() &&
                          static_cast<T>(data[k - 1] + static_cast<T>(1)) > data[k - 1];
        if (!room) {
          for (uint32_t m = 0; m < d; ++m) data[m] = static_cast<T>(m);
          break;
        }
        data[k] = static_cast<T>(data[k - 1] + static_cast<T>(1));
      }
      (void)rng;
    }
  }
};

// ---------------------------------------------------------------- oracle reads

inline bool row_valid(const TolvekVector& v, uint32_t i) {
  return v.validity == nullptr || ((v.validity[i / 8] >> (i % 8)) & 1) != 0;
}
template <class T>
T row_value(const TolvekVector& v, uint32_t i) {
  T x;
  std::memcpy(&x, static_cast<const uint8_t*>(v.data) + static_cast<size_t>(v.selection[i]) * sizeof(T), sizeof(T));
  return x;
}
// The CompareOp rule on two values: 0 EQ, 1 NE, 2 GT, 3 GE, 4 LT, else LE.
template <class L, class R>
bool compare_rows(L l, R r, int op) {
  switch (static_cast<uint32_t>(op)) {
    case 0: return l == r;
    case 1: return l != r;
    case 2: return l > r;
    case 3: return l >= r;
    case 4: return l < r;
    default: return l <= r;
  }
}

// ---------------------------------------------------------------- results

// Owns a kernel result for the length of a test.
struct Result {
  VecResult r;
  explicit Result(VecResult x) : r(x) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { vec_result_free(r); }
  const VecResult* operator->() const { return &r; }
  TolvekVector view() const { return vec_result_view(r); }
};

// The reserved fields every kernel leaves at their defaults.
inline void expect_reserved_defaults(const VecResult& r) {
  const VecResult fresh{};
  EXPECT_EQ(r.reserved_a, fresh.reserved_a);
  EXPECT_EQ(r.reserved_b, fresh.reserved_b);
  EXPECT_EQ(r.reserved_c, fresh.reserved_c);
  EXPECT_EQ(r.reserved_d, fresh.reserved_d);
}

// Bitmap bytes of a boolean result: ceil(n / 8) rounded up to 8, at least 8.
inline size_t bool_bitmap_bytes(uint32_t n) {
  const size_t b = ((static_cast<size_t>(n) + 7) / 8 + 7) / 8 * 8;
  return b == 0 ? 8 : b;
}

// The rows an oracle expects of a boolean result.
struct BoolRows {
  std::vector<bool> outcome;  // true only where valid and true
  std::vector<bool> valid;
  explicit BoolRows(uint32_t n = 0) : outcome(n, false), valid(n, true) {}
  void set(uint32_t i, bool value) { outcome[i] = value; valid[i] = true; }
  void set_null(uint32_t i) { outcome[i] = false; valid[i] = false; }
  uint32_t size() const { return static_cast<uint32_t>(outcome.size()); }
  bool all_valid() const { for (bool b : valid) if (!b) return false; return true; }
};

// Whether the result's validity may be null.
enum class BoolValidity {
  kCopiedValidity,  // null exactly when the input had none (a masked copy otherwise)
  kNullWhenAllValid,  // null exactly when every row is valid
  kEither,            // null when every row is valid, or a bitmap that matches the rows
};
inline constexpr BoolValidity kCopiedValidity = BoolValidity::kCopiedValidity;
inline constexpr BoolValidity kNullWhenAllValid = BoolValidity::kNullWhenAllValid;

inline std::vector<uint8_t> pack_bits(const std::vector<bool>& bits, size_t bytes) {
  std::vector<uint8_t> out(bytes, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
    s += (i % 8 == 7) ? '|' : ' ';
  }
  return s;
}

// A boolean result whose validity must be exactly `want_validity` (all
// bool_bitmap_bytes of it), or null when that is null; outcome bits and fixed
// fields as expect_bool_result checks them.
inline void expect_bool_result_exact(const VecResult& r, const BoolRows& want,
                                     const std::vector<uint8_t>* want_validity);

// A boolean result compared with the oracle bit for bit: every byte of the
// outcome bitmap (padding included), the validity bitmap or its absence, and
// the fixed fields. `input_had_validity` decides kCopiedValidity.
inline void expect_bool_result(const VecResult& r, const BoolRows& want, bool input_had_validity,
                               BoolValidity rule = kCopiedValidity) {
  const uint32_t n = want.size();
  const size_t bytes = bool_bitmap_bytes(n);
  ASSERT_NE(r.data, nullptr);
  EXPECT_EQ(r.type, static_cast<uint32_t>(BOOL));
  EXPECT_EQ(r.length, n);
  EXPECT_EQ(r.data_length, n);
  EXPECT_EQ(r.flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(r.owns_selection, 0);
  ASSERT_NE(r.selection, nullptr);
  for (uint32_t i = 0; i < n; ++i)
    if (r.selection[i] != i) { ADD_FAILURE() << "selection is not the identity at row " << i; break; }
  expect_reserved_defaults(r);
  const std::vector<uint8_t> bits = pack_bits(want.outcome, bytes);
  EXPECT_EQ(hex(static_cast<const uint8_t*>(r.data), bytes), hex(bits.data(), bytes)) << "outcome bitmap";
  bool want_null = false;
  switch (rule) {
    case BoolValidity::kCopiedValidity: want_null = !input_had_validity; break;
    case BoolValidity::kNullWhenAllValid: want_null = want.all_valid(); break;
    case BoolValidity::kEither:
      want_null = r.validity == nullptr;
      if (want_null) {
        EXPECT_TRUE(want.all_valid()) << "validity null but some row is null";
      }
      break;
  }
  if (want_null) {
    EXPECT_EQ(r.validity, nullptr) << "validity should be null";
  } else {
    ASSERT_NE(r.validity, nullptr) << "validity should be a bitmap";
    const std::vector<uint8_t> valid = pack_bits(want.valid, bytes);
    EXPECT_EQ(hex(r.validity, bytes), hex(valid.data(), bytes)) << "validity bitmap";
  }
}

inline void expect_bool_result_exact(const VecResult& r, const BoolRows& want,
                                     const std::vector<uint8_t>* want_validity) {
  const uint32_t n = want.size();
  const size_t bytes = bool_bitmap_bytes(n);
  ASSERT_NE(r.data, nullptr);
  EXPECT_EQ(r.type, static_cast<uint32_t>(BOOL));
  EXPECT_EQ(r.length, n);
  EXPECT_EQ(r.data_length, n);
  EXPECT_EQ(r.flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(r.owns_selection, 0);
  expect_reserved_defaults(r);
  for (uint32_t i = 0; i < n; ++i)
    if (r.selection[i] != i) { ADD_FAILURE() << "selection is not the identity at row " << i; break; }
  const std::vector<uint8_t> bits = pack_bits(want.outcome, bytes);
  EXPECT_EQ(hex(static_cast<const uint8_t*>(r.data), bytes), hex(bits.data(), bytes)) << "outcome bitmap";
  if (want_validity == nullptr) {
    EXPECT_EQ(r.validity, nullptr) << "validity should be null";
  } else {
    ASSERT_NE(r.validity, nullptr) << "validity should be a bitmap";
    EXPECT_EQ(hex(r.validity, bytes), hex(want_validity->data(), bytes)) << "validity bitmap";
  }
}

// The rows an oracle expects of a value result (nullopt: null row).
template <class T>
using ValueRows = std::vector<std::optional<T>>;

// A value result compared row by row through its own selection: each row's
// validity and, for a valid row, its value (bytes compared, so NaN and -0.0
// count). Shape fields are the family test's to check.
template <class T>
void expect_value_rows(const VecResult& r, const ValueRows<T>& want, uint32_t type) {
  const uint32_t n = static_cast<uint32_t>(want.size());
  EXPECT_EQ(r.type, type);
  ASSERT_EQ(r.length, n);
  ASSERT_NE(r.data, nullptr);
  expect_reserved_defaults(r);
  if (n > 0) {
    ASSERT_NE(r.selection, nullptr);
  }
  const TolvekVector v = vec_result_view(r);
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_LT(r.selection[i], std::max<uint32_t>(r.data_length, 1)) << "row " << i;
    const bool valid = row_valid(v, i);
    if (valid != want[i].has_value()) {
      ADD_FAILURE() << "row " << i << " valid=" << valid << " want " << want[i].has_value();
      return;
    }
    if (valid) {
      const T got = row_value<T>(v, i);
      if (std::memcmp(&got, &*want[i], sizeof(T)) != 0) {
        if constexpr (std::is_arithmetic_v<T>) {
          ADD_FAILURE() << "row " << i << " got " << +got << " want " << +*want[i];
        } else {
          ADD_FAILURE() << "row " << i << " differs";
        }
        return;
      }
    }
  }
}

// A dense result compared byte for byte: identity selection, flags 0x03,
// `values` (null rows' stored values included) and the validity bytes
// (ceil(n / 8) of them) or their absence.
template <class T>
void expect_dense_bytes(const VecResult& r, const std::vector<T>& values, const std::vector<uint8_t>* validity,
                        uint32_t type) {
  const uint32_t n = static_cast<uint32_t>(values.size());
  EXPECT_EQ(r.type, type);
  EXPECT_EQ(r.length, n);
  EXPECT_EQ(r.data_length, n);
  EXPECT_EQ(r.flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(r.owns_selection, 0);
  expect_reserved_defaults(r);
  ASSERT_NE(r.data, nullptr);
  if (n > 0) {
    EXPECT_EQ(hex(static_cast<const uint8_t*>(r.data), n * sizeof(T)),
              hex(reinterpret_cast<const uint8_t*>(values.data()), n * sizeof(T)));
  }
  for (uint32_t i = 0; i < n; ++i)
    if (r.selection[i] != i) { ADD_FAILURE() << "selection is not the identity at row " << i; break; }
  if (validity == nullptr) {
    EXPECT_EQ(r.validity, nullptr);
  } else {
    ASSERT_NE(r.validity, nullptr);
    EXPECT_EQ(hex(r.validity, validity->size()), hex(validity->data(), validity->size()));
  }
}

// ---------------------------------------------------------------- messages

// U+2014 EM DASH in UTF-8.
inline constexpr const char* kEmDash = "\xE2\x80\x94";

// fn must throw exactly E (not a subclass or a base) whose what() equals
// `message` byte for byte.
template <class E, class Fn>
void expect_throw(Fn&& fn, const std::string& message) {
  try {
    fn();
  } catch (const E& e) {
    EXPECT_EQ(typeid(e), typeid(E)) << "threw a subclass: " << e.what();
    EXPECT_EQ(std::string(e.what()), message);
    return;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw " << typeid(e).name() << ": " << e.what();
    return;
  }
  ADD_FAILURE() << "did not throw; expected: " << message;
}

// ---------------------------------------------------------------- failure paths

// Runs fn with allocation k failing, for k = 0, 1, ... until fn succeeds:
// each failing run must leave through std::bad_alloc (the leak check of the
// sanitizer build sees any block left behind). fn owns and frees its result.
// The shared selections grow on first use and end the process when they
// cannot; they are grown here first, so only the kernel's own blocks fail.
template <class Fn>
void expect_alloc_failures_clean(Fn&& fn, int max_allocations = 16) {
  (void)tolvek_identity_sel(1u << 16);
  (void)tolvek_zero_sel(1u << 16);
  (void)tolvek_zero_validity(1u << 16);
  for (int k = 0; k < max_allocations; ++k) {
    tolvek_testing_set_alloc_failure(k);
    bool threw = false;
    try {
      fn();
    } catch (const std::bad_alloc&) {
      threw = true;
    } catch (...) {
      tolvek_testing_set_alloc_failure(-1);
      throw;
    }
    tolvek_testing_set_alloc_failure(-1);
    if (!threw) return;
  }
  ADD_FAILURE() << "still failing after " << max_allocations << " allocations";
}

// ---------------------------------------------------------------- SIMD paths

// Runs body once on the processor's own paths (AVX2 where it has it) and once
// with the portable paths forced; `portable` tells the body which run it is.
template <class Body>
void for_each_simd_path(Body&& body) {
  for (bool portable : {false, true}) {
    tolvek::ops::kernels_force_portable(portable);
    SCOPED_TRACE(portable ? "portable path" : "processor path");
    body(portable);
  }
  tolvek::ops::kernels_force_portable(false);
}

}  // namespace kit
