// The int64 and boolean kernels' messages, as literal text. Tests compare
// what() with these byte for byte; the dash is U+2014.
#pragma once

namespace int64_messages {

// The overflow texts share one tail and differ only in the operation name; tests choose among them
// by op and operands.
inline constexpr const char* kAddOverflow =
    "INT64 addition overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer";
inline constexpr const char* kSubOverflow =
    "INT64 subtraction overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer";
// This holds the negation text with INT64_MIN written out; the arithmetic tests expect it when 0 -
// INT64_MIN fails, in both the column and the scalar form.
inline constexpr const char* kSubFromZero =
    "INT64 negation overflow: -(-9223372036854775808) does not fit INT64 — fail loud, never a wrapped answer";
inline constexpr const char* kMulOverflow =
    "INT64 multiplication overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer";
inline constexpr const char* kNegOverflow =
    "INT64 negation overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer";
inline constexpr const char* kDivOverflow =
    "INT64 division overflow: exact integer result exceeds INT64 — fail loud, never a wrapped answer";
// Division and modulo by zero have their own texts, which tests expect with std::domain_error
// rather than std::overflow_error.
inline constexpr const char* kDivByZero = "INT64 division by zero: the divisor is 0 — fail loud, never a silent 0";
inline constexpr const char* kModByZero = "INT64 modulo by zero: the divisor is 0 — fail loud, never a silent 0";
// The INT16 and INT32 texts keep the same by-zero wording with only the type name changed.
inline constexpr const char* kInt16DivByZero = "INT16 division by zero: the divisor is 0 — fail loud, never a silent 0";
inline constexpr const char* kInt32ModByZero = "INT32 modulo by zero: the divisor is 0 — fail loud, never a silent 0";

// Each length-mismatch text names its kernel, and tests expect it with std::invalid_argument.
inline constexpr const char* kAddLengthMismatch = "i64_add: length mismatch";
inline constexpr const char* kSubLengthMismatch = "i64_sub: length mismatch";
inline constexpr const char* kMulLengthMismatch = "i64_mul: length mismatch";
inline constexpr const char* kDivLengthMismatch = "i64_div: length mismatch";
inline constexpr const char* kModLengthMismatch = "i64_mod: length mismatch";
inline constexpr const char* kCompareVectorLengthMismatch = "compare_vector: operand lengths must match";
inline constexpr const char* kBoolScalarLiteral =
    "bool_compare_scalar: BOOL column requires a boolean literal (scalar must be 0 or 1)";
// Tests expect this as std::runtime_error from in_list, for a default-constructed set and for one
// with resized control bytes.
inline constexpr const char* kBrokenSet = "KestrumSet probe exhausted table capacity";

}  // namespace int64_messages
