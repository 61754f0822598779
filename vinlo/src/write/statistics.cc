/*
 * Maps each supported physical value to a signed 64-bit ordinal and builds the writer's per-chunk
 * ordinal ranges, dictionary comparators and column statistics from those ordinals. Integers are
 * widened, UINT64 has its top bit flipped, floats go through float64_ordinal, intervals are
 * converted to microseconds, and strings use their first eight bytes. with_ordinal picks a typed
 * functor once per column, and for_each_valid_row drives it over the valid rows, reaching each
 * physical value through v.selection. compute_statistics takes the minimum and maximum from an
 * ascending dictionary when one is given, and otherwise from a row walk; for integer types the
 * same walk also keeps a 128-bit sum.
 */
#include "vinlo/src/write/statistics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tolvek/core/string_layout.h"
#include "tolvek/kernels/kernel_results.h"

namespace vinlo {
namespace {

// Microseconds of the 30-day month by which intervals are ordered.
constexpr uint64_t kIntervalMonthMicros = 2592000000000ULL;

// Reads element `index` through memcpy, so `values` need not be aligned for T.
template <class T>
T load(const void* values, uint64_t index) {
  T x;
  std::memcpy(&x, static_cast<const uint8_t*>(values) + index * sizeof(T), sizeof(T));
  return x;
}

bool is_ordinal_string_type(uint32_t type) {
  return type == VARCHAR || type == STRING_ALIAS_63 || type == VARBINARY;
}

// Flips the magnitude bits of negative doubles, so that the bit patterns read
// as signed integers follow the IEEE total order: -NaN < -inf < ... < -0.0 <
// +0.0 < ... < +inf < +NaN.
int64_t float64_ordinal(double d) {
  int64_t b = std::bit_cast<int64_t>(d);
  return b < 0 ? (b ^ std::numeric_limits<int64_t>::max()) : b;
}

// An interval occupies two int64 slots: months at element 2*index and microseconds at 2*index+1.
// The arithmetic is unsigned so that overflow wraps instead of being undefined. For example, 1
// month and 5 micros gives 2592000000005, and 1 month ties with 0 months plus 2592000000000
// micros.
int64_t interval_ordinal(const void* values, uint64_t index) {
  int64_t months = load<int64_t>(values, index * 2);
  int64_t micros = load<int64_t>(values, index * 2 + 1);
  return static_cast<int64_t>(static_cast<uint64_t>(months) * kIntervalMonthMicros +
                              static_cast<uint64_t>(micros));
}

// Packs up to eight bytes big-endian, padding with zeros, so unsigned order matches byte order.
// Shifting right once clears the sign bit, so signed comparison keeps that order, but strings that
// differ only in the eighth byte's low bit share an ordinal. Bytes are read only below
// slot.length, so a short string is never overread.
bool string_ordinal(const TolvekVector& v, uint32_t index, int64_t* out) {
  const auto* sb = static_cast<const TolvekStringBuffer*>(v.data);
  if (sb == nullptr || sb->payloads_elided || sb->slots == nullptr) return false;
  const TolvekStringSlot& slot = sb->slots[index];
  const uint8_t* bytes = slot.inline_bytes;
  if (slot.length > kStringInlineMax) {
    if (sb->arena == nullptr) return false;
    bytes = sb->arena + slot.offset;
  }
  uint64_t be = 0;
  for (uint32_t k = 0; k < 8; ++k) be = (be << 8) | (k < slot.length ? bytes[k] : 0u);
  *out = static_cast<int64_t>(be >> 1);
  return true;
}

template <class T>
int compare_scalar(const void* values, uint32_t i, uint32_t j) {
  T a = load<T>(values, i), b = load<T>(values, j);
  // Returns -1, 0 or 1 without subtracting, so wide or unsigned values cannot overflow the result.
  return (a > b) - (a < b);
}

// Numeric order with every NaN equal to every other and above every number;
// -0.0 equals +0.0.
template <class T>
int compare_float(const void* values, uint32_t i, uint32_t j) {
  T a = load<T>(values, i), b = load<T>(values, j);
  bool an = std::isnan(a), bn = std::isnan(b);
  // Returns 1 when only a is NaN, -1 when only b is NaN, and 0 when both are.
  if (an || bn) return static_cast<int>(an) - static_cast<int>(bn);
  return (a > b) - (a < b);
}

int compare_interval(const void* values, uint32_t i, uint32_t j) {
  int64_t a = interval_ordinal(values, i), b = interval_ordinal(values, j);
  return (a > b) - (a < b);
}

// Element i is two 64-bit words: the low half at 2i, unsigned, and the signed high half at 2i+1.
// The high halves decide unless they are equal.
int compare_int128(const void* values, uint32_t i, uint32_t j) {
  int64_t ahi = load<int64_t>(values, uint64_t{i} * 2 + 1);
  int64_t bhi = load<int64_t>(values, uint64_t{j} * 2 + 1);
  if (ahi != bhi) return ahi < bhi ? -1 : 1;
  uint64_t alo = load<uint64_t>(values, uint64_t{i} * 2);
  uint64_t blo = load<uint64_t>(values, uint64_t{j} * 2);
  return (alo > blo) - (alo < blo);
}

// Typed ordinals: ordinal(index, &o) is ordinal_of_impl for one type,
// chosen once per column instead of once per row.
template <class T>
struct IntegerOrdinal {
  const void* data;
  bool operator()(uint32_t index, int64_t* o) const {
    *o = static_cast<int64_t>(load<T>(data, index));
    return true;
  }
};
// Flipping the top bit maps 0..2^64-1 onto INT64_MIN..INT64_MAX in order: 0 becomes INT64_MIN and
// 2^63 becomes 0.
struct Uint64Ordinal {
  const void* data;
  bool operator()(uint32_t index, int64_t* o) const {
    *o = static_cast<int64_t>(load<uint64_t>(data, index) ^ (uint64_t{1} << 63));
    return true;
  }
};
template <class T>
struct FloatOrdinal {
  const void* data;
  bool operator()(uint32_t index, int64_t* o) const {
    *o = float64_ordinal(static_cast<double>(load<T>(data, index)));
    return true;
  }
};
struct IntervalOrdinal {
  const void* data;
  bool operator()(uint32_t index, int64_t* o) const {
    *o = interval_ordinal(data, index);
    return true;
  }
};
// Bits are least significant first: row 10 is bit 2 of byte 1.
struct BoolOrdinal {
  const uint8_t* bits;
  bool operator()(uint32_t index, int64_t* o) const {
    *o = (bits[index >> 3] >> (index & 7)) & 1;
    return true;
  }
};
// string_ordinal for a block whose slots are present: the first eight bytes,
// big-endian, bytes past the end 0, shifted right once.
struct StringOrdinal {
  const TolvekStringBuffer* sb;
  bool operator()(uint32_t index, int64_t* o) const {
    const TolvekStringSlot& slot = sb->slots[index];
    uint64_t word = 0;
    if (slot.length > kStringInlineMax) {
      if (sb->arena == nullptr) return false;
      // A memcpy then a byte swap yields the big-endian word in one load, which string_ordinal
      // builds byte by byte.
      std::memcpy(&word, sb->arena + slot.offset, 8);  // a long string has more than 8 bytes
      word = __builtin_bswap64(word);
    } else if (slot.length > 0) {
      std::memcpy(&word, slot.inline_bytes, 8);  // inside the slot's twelve inline bytes
      word = __builtin_bswap64(word);
      // Keeps only the string's own top `length` bytes and clears inline bytes past its end. For
      // length 3 the mask is 0xFFFFFF0000000000. Length 0 leaves word at 0.
      if (slot.length < 8) word &= ~(~uint64_t{0} >> (8 * slot.length));
    }
    *o = static_cast<int64_t>(word >> 1);
    return true;
  }
};
// Fails on every value, so any valid row stops a walk that uses it.
struct NoOrdinal {
  bool operator()(uint32_t, int64_t*) const { return false; }
};

// Calls fn with the typed ordinal of v's type: NoOrdinal where ordinal_of_impl
// fails for every value.
template <class Fn>
void with_ordinal(const TolvekVector& v, Fn&& fn) {
  // Each branch calls fn with a different functor type, so the caller's loop is compiled once per
  // type with no switch inside it. Null arenas are checked per string by StringOrdinal, and only
  // long strings read them.
  if (v.data == nullptr) return fn(NoOrdinal{});
  switch (v.type) {
    case INT8: return fn(IntegerOrdinal<int8_t>{v.data});
    case INT16: return fn(IntegerOrdinal<int16_t>{v.data});
    case INT32: case INT32_ALIAS_30: case INT32_ALIAS_41:
      return fn(IntegerOrdinal<int32_t>{v.data});
    case INT64: case INT64_ALIAS_5: case INT64_ALIAS_40: case INT64_ALIAS_42:
      return fn(IntegerOrdinal<int64_t>{v.data});
    case UINT8: return fn(IntegerOrdinal<uint8_t>{v.data});
    case UINT16: return fn(IntegerOrdinal<uint16_t>{v.data});
    case UINT32: return fn(IntegerOrdinal<uint32_t>{v.data});
    case UINT64: return fn(Uint64Ordinal{v.data});
    case FLOAT64: return fn(FloatOrdinal<double>{v.data});
    case FLOAT32: return fn(FloatOrdinal<float>{v.data});
    case INTERVAL: return fn(IntervalOrdinal{v.data});
    case BOOL: return fn(BoolOrdinal{static_cast<const uint8_t*>(v.data)});
    case VARCHAR: case STRING_ALIAS_63: case VARBINARY: {
      const auto* sb = static_cast<const TolvekStringBuffer*>(v.data);
      if (sb->payloads_elided || sb->slots == nullptr) return fn(NoOrdinal{});
      return fn(StringOrdinal{sb});
    }
    default: return fn(NoOrdinal{});
  }
}

// Calls fn(row) for each valid row of [first, end) in order, until it returns
// false; false then. Whole validity bytes of valid rows skip the bit tests.
template <class Fn>
bool for_each_valid_row(const uint8_t* validity, uint32_t first, uint32_t end, Fn&& fn) {
  uint32_t row = first;
  if (validity != nullptr) {
    while (row < end) {
      // The fast path needs a byte-aligned row, eight rows left before `end`, and all eight bits
      // set. For first = 3, rows 3 to 7 are tested bit by bit, and then row 8 onward can take
      // whole bytes.
      if ((row & 7) == 0 && end - row >= 8 && validity[row >> 3] == 0xFF) {
        for (uint32_t k = 0; k < 8; ++k) {
          if (!fn(row + k)) return false;
        }
        row += 8;
        continue;
      }
      if (((validity[row >> 3] >> (row & 7)) & 1) != 0 && !fn(row)) return false;
      ++row;
    }
    return true;
  }
  // A null validity means every row is valid.
  for (; row < end; ++row) {
    if (!fn(row)) return false;
  }
  return true;
}

}  // namespace

bool chunk_ordinal_ranges(const TolvekVector& v, uint32_t chunk_rows, ZoneMapEntry* entries) {
  // With 0, `first` would never advance.
  if (chunk_rows == 0) return false;
  bool ok = true;
  with_ordinal(v, [&](const auto& ordinal) {
    // `first` is 64-bit so that adding chunk_rows near the top of the uint32 range cannot wrap.
    for (uint64_t first = 0, c = 0; first < v.length; first += chunk_rows, ++c) {
      const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(v.length, first + chunk_rows));
      int64_t lo = std::numeric_limits<int64_t>::max();
      int64_t hi = std::numeric_limits<int64_t>::min();
      // A run without a valid row leaves lo at INT64_MAX and hi at INT64_MIN, which is what
      // entries receive.
      ok = for_each_valid_row(v.validity, static_cast<uint32_t>(first), end, [&](uint32_t row) {
        int64_t o;
        if (!ordinal(v.selection[row], &o)) return false;
        lo = std::min(lo, o);
        hi = std::max(hi, o);
        return true;
      });
      // Returns from the lambda only, and ok is false then, so later runs' entries are left as
      // they were.
      if (!ok) return;
      entries[c].min_ordinal = lo;
      entries[c].max_ordinal = hi;
    }
  });
  return ok;
}

bool ordinal_of_impl(const TolvekVector& v, const LogicalType* /*logical*/, uint32_t index,
                     int64_t* out) {
  // Every case reads v.data, strings through their buffer header, so null fails for all types.
  if (v.data == nullptr) return false;
  switch (v.type) {
    case INT8: *out = load<int8_t>(v.data, index); return true;
    case INT16: *out = load<int16_t>(v.data, index); return true;
    case INT32:
    case INT32_ALIAS_30:
    case INT32_ALIAS_41: *out = load<int32_t>(v.data, index); return true;
    case INT64:
    case INT64_ALIAS_5:
    case INT64_ALIAS_40:
    case INT64_ALIAS_42: *out = load<int64_t>(v.data, index); return true;
    case UINT8: *out = load<uint8_t>(v.data, index); return true;
    case UINT16: *out = load<uint16_t>(v.data, index); return true;
    case UINT32: *out = load<uint32_t>(v.data, index); return true;
    case UINT64:
      *out = static_cast<int64_t>(load<uint64_t>(v.data, index) ^ (uint64_t{1} << 63));
      return true;
    case FLOAT64: *out = float64_ordinal(load<double>(v.data, index)); return true;
    case FLOAT32:
      *out = float64_ordinal(static_cast<double>(load<float>(v.data, index)));
      return true;
    case INTERVAL: *out = interval_ordinal(v.data, index); return true;
    case BOOL:
      *out = (static_cast<const uint8_t*>(v.data)[index >> 3] >> (index & 7)) & 1;
      return true;
    case VARCHAR:
    case STRING_ALIAS_63:
    case VARBINARY: return string_ordinal(v, index, out);
    default: return false;
  }
}

bool column_ordinal_at(const TolvekVector& v, const LogicalType* logical, uint32_t index,
                       int64_t* out) {
  return ordinal_of_impl(v, logical, index, out);
}

bool type_has_min_max(uint32_t type) {
  switch (type) {
    case INT8: case INT16: case INT32: case INT64: case INT64_ALIAS_5:
    case FLOAT32: case FLOAT64: case INT32_ALIAS_30:
    case INT64_ALIAS_40: case INT32_ALIAS_41: case INT64_ALIAS_42: case INTERVAL:
    case BOOL: case VARCHAR: case STRING_ALIAS_63: case VARBINARY:
    case UINT8: case UINT16: case UINT32: case UINT64:
      return true;
    default:
      return false;
  }
}

bool type_has_sum(uint32_t type) {
  // Tests ranges of the numeric type codes rather than a list, so every code within 1-5 or 104-107
  // counts.
  return (type >= INT8 && type <= INT64_ALIAS_5) || (type >= UINT8 && type <= UINT64);
}

// DECIMAL128 has a comparator but no ordinal. String types have neither here, and BOOL has no
// comparator.
ValueComparator comparator_for(uint32_t type) {
  switch (type) {
    case INT8: return compare_scalar<signed char>;
    case INT16: return compare_scalar<short>;
    case INT32: case INT32_ALIAS_30: case INT32_ALIAS_41: return compare_scalar<int>;
    case INT64: case INT64_ALIAS_5: case INT64_ALIAS_40: case INT64_ALIAS_42:
      return compare_scalar<long long>;
    case UINT8: return compare_scalar<unsigned char>;
    case UINT16: return compare_scalar<unsigned short>;
    case UINT32: return compare_scalar<unsigned int>;
    case UINT64: return compare_scalar<unsigned long long>;
    case FLOAT32: return compare_float<float>;
    case FLOAT64: return compare_float<double>;
    case INTERVAL: return compare_interval;
    case DECIMAL128: return compare_int128;
    default: return nullptr;
  }
}

bool type_is_orderable(uint32_t type) {
  if (is_ordinal_string_type(type)) return true;
  // These codes are refused before the comparator lookup, whatever comparator_for would return for
  // them.
  if (type == 61 || type == 62 || type == STRING_ALIAS_65) return false;
  return comparator_for(type) != nullptr;
}

Status compute_statistics(const TolvekVector& v, const LogicalType* logical,
                          const std::string& /*name*/, ColumnStatistics* out, const void* dict,
                          uint32_t dict_size) {
  if (out == nullptr) {
    return fail<kWriteMessageBytes>(Code::Malformed, "compute_statistics: out is null");
  }
  *out = ColumnStatistics{};
  // A NULL_TYPE column counts every row as null, whatever its validity says.
  out->null_count =
      v.type == NULL_TYPE ? v.length : v.length - tolvek::ops::count_valid(v.validity, v.length);
  out->flags |= STAT_NULL_COUNT;
  // VECTOR_BIT5 is copied only together with VECTOR_BIT4.
  if (v.flags & VECTOR_BIT4) {
    out->flags |= STAT_VECTOR_BIT4;
    if (v.flags & VECTOR_BIT5) out->flags |= STAT_VECTOR_BIT5;
  }
  const bool has_ordinals = type_has_min_max(v.type);
  const bool has_sum = type_has_sum(v.type);
  if (!has_ordinals && !has_sum) return Status::Ok();

  int64_t lo = std::numeric_limits<int64_t>::max();
  int64_t hi = std::numeric_limits<int64_t>::min();
  bool have_range = false;
  if (has_ordinals && dict != nullptr && dict_size > 0) {
    // A copy of v that reads the dictionary as its data, so that ordinal_of_impl indexes
    // dictionary entries.
    TolvekVector d = v;
    d.data = dict;
    d.data_length = dict_size;
    int64_t a = 0, b = 0;
    if (v.type == FLOAT32 || v.type == FLOAT64) {
      // The dictionary sorts -0.0 with +0.0 and every NaN above every number,
      // which is not the ordinal order: its ends need not be the extremes.
      have_range = true;
      // The loop stops at the first entry without an ordinal; the range it collected is then reset
      // below.
      for (uint32_t i = 0; i < dict_size && have_range; ++i) {
        have_range = ordinal_of_impl(d, logical, i, &a);
        lo = std::min(lo, a);
        hi = std::max(hi, a);
      }
    } else {
      // The dictionary is ascending, so for non-float types its first and last entries are the
      // extremes.
      have_range = ordinal_of_impl(d, logical, 0, &a) &&
                   ordinal_of_impl(d, logical, dict_size - 1, &b);
      lo = a;
      hi = b;
    }
    // Without a sum nothing else needs the rows. With a sum they are still walked, but the range
    // is not recomputed.
    if (have_range && !has_sum) {
      out->min_ordinal = lo;
      out->max_ordinal = hi;
      out->flags |= STAT_MIN | STAT_MAX;
      return Status::Ok();
    }
    if (!have_range) {
      lo = std::numeric_limits<int64_t>::max();
      hi = std::numeric_limits<int64_t>::min();
    }
  }

  // The range comes from the rows only when no dictionary supplied it.
  bool walk_ordinals = has_ordinals && !have_range;
  bool ordinals_ok = true;
  uint64_t valid_rows = 0;
  // The sum is the 128-bit two's complement total of the values, signed ones
  // sign-extended. A sum type's ordinal is its value (sign-flipped for
  // UINT64) and never fails, so one pass ranges and sums.
  __int128 sum = 0;
  // `zero` only fixes T. `ranged` is std::true_type or std::false_type, so range tracking is
  // compiled in or out rather than tested per row.
  auto sum_rows = [&](auto zero) {
    using T = decltype(zero);
    const void* data = v.data;
    auto total = [&](auto ranged) {
      for_each_valid_row(v.validity, 0, v.length, [&](uint32_t row) {
        const T x = load<T>(data, v.selection[row]);
        // Signed values sign-extend and unsigned ones zero-extend into the 128-bit sum, which
        // cannot overflow for a column of at most 2^32 rows of at most 64 bits each.
        sum += x;
        if constexpr (decltype(ranged)::value) {
          ++valid_rows;
          int64_t o = static_cast<int64_t>(x);
          if constexpr (std::is_same_v<T, uint64_t>) {
            o = static_cast<int64_t>(x ^ (uint64_t{1} << 63));
          }
          lo = std::min(lo, o);
          hi = std::max(hi, o);
        }
        return true;
      });
    };
    if (walk_ordinals) {
      total(std::true_type{});
    } else {
      total(std::false_type{});
    }
    // The sum pass has already produced the range when one was needed, so the generic walk below
    // is skipped.
    walk_ordinals = false;
  };
  if (has_sum) {
    switch (v.type) {
      case INT8: sum_rows(int8_t{}); break;
      case INT16: sum_rows(int16_t{}); break;
      case INT32: sum_rows(int32_t{}); break;
      case INT64: case INT64_ALIAS_5: sum_rows(int64_t{}); break;
      case UINT8: sum_rows(uint8_t{}); break;
      case UINT16: sum_rows(uint16_t{}); break;
      case UINT32: sum_rows(uint32_t{}); break;
      case UINT64: sum_rows(uint64_t{}); break;
      default: break;
    }
  }
  if (walk_ordinals) {
    with_ordinal(v, [&](const auto& ordinal) {
      ordinals_ok = for_each_valid_row(v.validity, 0, v.length, [&](uint32_t row) {
        // Counted before the ordinal is read, so valid_rows stays above zero even when the walk
        // fails.
        ++valid_rows;
        int64_t o;
        if (!ordinal(v.selection[row], &o)) return false;
        lo = std::min(lo, o);
        hi = std::max(hi, o);
        return true;
      });
    });
  }
  // Splits the two's complement total: a sum of -1 gives sum_lo 0xFFFFFFFFFFFFFFFF and sum_hi -1,
  // and a sum of 2 gives 2 and 0.
  const uint64_t sum_lo = static_cast<uint64_t>(sum);
  const int64_t sum_hi = static_cast<int64_t>(static_cast<unsigned __int128>(sum) >> 64);

  // With no valid row the INT64_MAX/INT64_MIN sentinels are never published, and no min or max
  // flag is set.
  if (has_ordinals && (have_range || (valid_rows > 0 && ordinals_ok))) {
    out->min_ordinal = lo;
    out->max_ordinal = hi;
    out->flags |= STAT_MIN | STAT_MAX;
  }
  // A sum type always gets STAT_SUM, which is 0 when no row is valid.
  if (has_sum) {
    out->sum_lo = sum_lo;
    out->sum_hi = sum_hi;
    out->flags |= STAT_SUM;
  }
  return Status::Ok();
}

}  // namespace vinlo
