/*
 * Builds the error texts of exact integer arithmetic and, per operation tag, releases a kernel's
 * half-built buffer and throws the matching exception; the six tag instantiations are compiled
 * here once.
 */
#include "tolvek/kernels/arith_failure.h"

#include <stdexcept>
#include <type_traits>

#include "tolvek/core/vector_alloc.h"

namespace tolvek::ops {
namespace {
// U+2014 with one blank on each side.
constexpr const char* kEmDash = " \xE2\x80\x94 ";

// Width word for a bit count: 32 gives "INT32"; only signed words are built here.
std::string width_word(uint64_t bits) { return "INT" + std::to_string(bits); }
}  // namespace

std::string arith_overflow_message(const std::string& width, const char* op, bool is_unsigned) {
  // is_unsigned changes only the middle phrase, "is outside" in place of "exceeds"; the width word
  // appears twice.
  return width + " " + op +
         (is_unsigned ? " overflow: exact integer result is outside " : " overflow: exact integer result exceeds ") +
         width + kEmDash + "fail loud, never a wrapped answer";
}

std::string arith_zero_divisor_message(const std::string& width, const char* op) {
  return width + " " + op + " by zero: the divisor is 0" + kEmDash + "fail loud, never a silent 0";
}

std::string arith_negation_message(const std::string& width, int64_t value) {
  return width + " negation overflow: -(" + std::to_string(value) + ") does not fit " + width + kEmDash +
         "fail loud, never a wrapped answer";
}

template <class Tag>
void i64c_throw(void* buffer, int64_t a, int64_t b, uint64_t bits) {
  // The buffer is released before the throw because the exception leaves the function and the
  // caller never sees the buffer again; a null buffer is passed to tolvek_free as well.
  tolvek_free(buffer);
  const std::string w64 = width_word(64);
  if constexpr (std::is_same_v<Tag, I64OvfAdd>) {
    throw std::overflow_error(arith_overflow_message(w64, "addition"));
  } else if constexpr (std::is_same_v<Tag, I64OvfMul>) {
    throw std::overflow_error(arith_overflow_message(w64, "multiplication"));
  } else if constexpr (std::is_same_v<Tag, I64OvfNeg>) {
    throw std::overflow_error(arith_overflow_message(w64, "negation"));
  } else if constexpr (std::is_same_v<Tag, I64OvfSub>) {
    // With a zero minuend, 0 - b overflows only for b = INT64_MIN, so it is reported as the
    // negation -(b) not fitting INT64.
    if (a == 0) throw std::overflow_error(arith_negation_message(w64, b));
    throw std::overflow_error(arith_overflow_message(w64, "subtraction"));
  } else if constexpr (std::is_same_v<Tag, I64OvfDiv>) {
    // Division uses the caller's width; a zero divisor is a domain error, and any other failure is
    // an overflow.
    if (b == 0) throw std::domain_error(arith_zero_divisor_message(width_word(bits), "division"));
    throw std::overflow_error(arith_overflow_message(width_word(bits), "division"));
  } else {
    static_assert(std::is_same_v<Tag, I64OvfMod>);
    // Every modulo failure is reported as a zero divisor, through domain_error.
    throw std::domain_error(arith_zero_divisor_message(width_word(bits), "modulo"));
  }
}

template void i64c_throw<I64OvfAdd>(void*, int64_t, int64_t, uint64_t);
template void i64c_throw<I64OvfSub>(void*, int64_t, int64_t, uint64_t);
template void i64c_throw<I64OvfMul>(void*, int64_t, int64_t, uint64_t);
template void i64c_throw<I64OvfDiv>(void*, int64_t, int64_t, uint64_t);
template void i64c_throw<I64OvfMod>(void*, int64_t, int64_t, uint64_t);
template void i64c_throw<I64OvfNeg>(void*, int64_t, int64_t, uint64_t);

}  // namespace tolvek::ops
