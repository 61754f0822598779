#include "vinlo/src/write/statistics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "tolvek/core/string_layout.h"

namespace vinlo {
namespace {

// Microseconds of the 30-day month by which intervals are ordered.
constexpr uint64_t kIntervalMonthMicros = 2592000000000ULL;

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

int64_t interval_ordinal(const void* values, uint64_t index) {
  int64_t months = load<int64_t>(values, index * 2);
  int64_t micros = load<int64_t>(values, index * 2 + 1);
  return static_cast<int64_t>(static_cast<uint64_t>(months) * kIntervalMonthMicros +
                              static_cast<uint64_t>(micros));
}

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
  return (a > b) - (a < b);
}

// Numeric order with every NaN equal to every other and above every number;
// -0.0 equals +0.0.
template <class T>
int compare_float(const void* values, uint32_t i, uint32_t j) {
  T a = load<T>(values, i), b = load<T>(values, j);
  bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return static_cast<int>(an) - static_cast<int>(bn);
  return (a > b) - (a < b);
}

int compare_interval(const void* values, uint32_t i, uint32_t j) {
  int64_t a = interval_ordinal(values, i), b = interval_ordinal(values, j);
  return (a > b) - (a < b);
}

int compare_int128(const void* values, uint32_t i, uint32_t j) {
  int64_t ahi = load<int64_t>(values, uint64_t{i} * 2 + 1);
  int64_t bhi = load<int64_t>(values, uint64_t{j} * 2 + 1);
  if (ahi != bhi) return ahi < bhi ? -1 : 1;
  uint64_t alo = load<uint64_t>(values, uint64_t{i} * 2);
  uint64_t blo = load<uint64_t>(values, uint64_t{j} * 2);
  return (alo > blo) - (alo < blo);
}

uint64_t count_nulls(const uint8_t* validity, uint32_t length) {
  if (validity == nullptr || length == 0) return 0;
  uint64_t valid = 0;
  uint32_t full = length / 8;
  for (uint32_t b = 0; b < full; ++b) valid += std::popcount(validity[b]);
  uint32_t rest = length % 8;
  if (rest != 0) valid += std::popcount(static_cast<uint8_t>(validity[full] & ((1u << rest) - 1)));
  return length - valid;
}

// The value of a signed sum type, sign-extended to 64 bits.
int64_t signed_sum_value(const TolvekVector& v, uint32_t index) {
  switch (v.type) {
    case INT8: return load<int8_t>(v.data, index);
    case INT16: return load<int16_t>(v.data, index);
    case INT32: return load<int32_t>(v.data, index);
    case INT64:
    case INT64_ALIAS_5: return load<int64_t>(v.data, index);
    default: return 0;
  }
}

// The value of an unsigned sum type, zero-extended to 64 bits.
uint64_t unsigned_sum_value(const TolvekVector& v, uint32_t index) {
  switch (v.type) {
    case UINT8: return load<uint8_t>(v.data, index);
    case UINT16: return load<uint16_t>(v.data, index);
    case UINT32: return load<uint32_t>(v.data, index);
    case UINT64: return load<uint64_t>(v.data, index);
    default: return 0;
  }
}

}  // namespace

bool ordinal_of_impl(const TolvekVector& v, const LogicalType* /*logical*/, uint32_t index,
                     int64_t* out) {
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
  return (type >= INT8 && type <= INT64_ALIAS_5) || (type >= UINT8 && type <= UINT64);
}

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
  out->null_count = v.type == NULL_TYPE ? v.length : count_nulls(v.validity, v.length);
  out->flags |= STAT_NULL_COUNT;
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
    TolvekVector d = v;
    d.data = dict;
    d.data_length = dict_size;
    int64_t a = 0, b = 0;
    if (v.type == FLOAT32 || v.type == FLOAT64) {
      // The dictionary sorts -0.0 with +0.0 and every NaN above every number,
      // which is not the ordinal order: its ends need not be the extremes.
      have_range = true;
      for (uint32_t i = 0; i < dict_size && have_range; ++i) {
        have_range = ordinal_of_impl(d, logical, i, &a);
        lo = std::min(lo, a);
        hi = std::max(hi, a);
      }
    } else {
      have_range = ordinal_of_impl(d, logical, 0, &a) &&
                   ordinal_of_impl(d, logical, dict_size - 1, &b);
      lo = a;
      hi = b;
    }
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

  const bool is_unsigned = v.type >= UINT8 && v.type <= UINT64;
  bool walk_ordinals = has_ordinals && !have_range;
  bool ordinals_ok = true;
  uint64_t valid_rows = 0;
  uint64_t sum_lo = 0;
  int64_t sum_hi = 0;
  for (uint32_t row = 0; row < v.length; ++row) {
    if (!tolvek_row_valid(v.validity, row)) continue;
    ++valid_rows;
    uint32_t index = v.selection[row];
    if (walk_ordinals) {
      int64_t o = 0;
      if (ordinal_of_impl(v, logical, index, &o)) {
        lo = std::min(lo, o);
        hi = std::max(hi, o);
      } else {
        walk_ordinals = false;
        ordinals_ok = false;
      }
    }
    if (has_sum) {
      bool negative = false;
      uint64_t x = 0;
      if (is_unsigned) {
        x = unsigned_sum_value(v, index);
      } else {
        int64_t sx = signed_sum_value(v, index);
        x = static_cast<uint64_t>(sx);
        negative = sx < 0;
      }
      uint64_t before = sum_lo;
      sum_lo += x;
      sum_hi += static_cast<int64_t>(sum_lo < before);
      if (negative) sum_hi -= 1;
    } else if (!walk_ordinals) {
      break;  // nothing left to compute
    }
  }

  if (has_ordinals && (have_range || (valid_rows > 0 && ordinals_ok))) {
    out->min_ordinal = lo;
    out->max_ordinal = hi;
    out->flags |= STAT_MIN | STAT_MAX;
  }
  if (has_sum) {
    out->sum_lo = sum_lo;
    out->sum_hi = sum_hi;
    out->flags |= STAT_SUM;
  }
  return Status::Ok();
}

}  // namespace vinlo
