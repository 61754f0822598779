// Exact integer arithmetic never hands back a wrapped or silently zeroed
// answer: a row valid on every side that overflows or divides by zero ends the
// kernel here, after its half-built output buffer is released.
#pragma once
#include <cstdint>
#include <string>

namespace tolvek::ops {

// One tag per failing operation.
struct I64OvfAdd {};
struct I64OvfSub {};
struct I64OvfMul {};
struct I64OvfDiv {};
struct I64OvfMod {};
struct I64OvfNeg {};

// Releases `buffer` (from tolvek_malloc; may be null) and throws:
// std::overflow_error for an overflow, std::domain_error for a zero divisor.
// `a` is read by I64OvfSub only (the minuend: 0 prints the negation form);
// `b` by I64OvfSub (subtrahend) and I64OvfDiv / I64OvfMod (divisor); `bits`,
// the result width, by I64OvfDiv and I64OvfMod (the others always print 64).
template <class Tag>
[[noreturn]] void i64c_throw(void* buffer, int64_t a, int64_t b, uint64_t bits);

extern template void i64c_throw<I64OvfAdd>(void*, int64_t, int64_t, uint64_t);
extern template void i64c_throw<I64OvfSub>(void*, int64_t, int64_t, uint64_t);
extern template void i64c_throw<I64OvfMul>(void*, int64_t, int64_t, uint64_t);
extern template void i64c_throw<I64OvfDiv>(void*, int64_t, int64_t, uint64_t);
extern template void i64c_throw<I64OvfMod>(void*, int64_t, int64_t, uint64_t);
extern template void i64c_throw<I64OvfNeg>(void*, int64_t, int64_t, uint64_t);

// The message texts, for every integer family. `width` is the width word
// ("INT64", "UINT32", ...); `op` the operation word ("addition", ...).
// "<width> <op> overflow: exact integer result exceeds <width> — fail loud, never a wrapped answer"
// (unsigned widths: "... result is outside <width> ...").
std::string arith_overflow_message(const std::string& width, const char* op, bool is_unsigned = false);
// "<width> <op> by zero: the divisor is 0 — fail loud, never a silent 0"
std::string arith_zero_divisor_message(const std::string& width, const char* op);
// "<width> negation overflow: -(<value>) does not fit <width> — fail loud, never a wrapped answer"
std::string arith_negation_message(const std::string& width, int64_t value);

}  // namespace tolvek::ops
