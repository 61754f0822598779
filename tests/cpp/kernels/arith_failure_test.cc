/*
 * Checks the integer arithmetic failure reports: i64c_throw, chosen by a tag per failure kind,
 * takes a buffer from kernel_alloc, the two operands and a width, and kit::expect_throw confirms
 * both the exception type and the exact message from int64_messages. The operands and width steer
 * which message a tag gives, so each form is exercised. A second case checks the shared message
 * builders for type names other than INT64.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kernels/int64_messages.h"
#include "kernels/kit.h"
#include "tolvek/kernels/arith_failure.h"
#include "tolvek/kernels/kernel_results.h"

using namespace tolvek::ops;
using namespace int64_messages;

// Each report releases the buffer it is given (the leak check of the
// sanitizer build would see it otherwise) and throws the literal message.
TEST(ArithFailure, EveryTagThrowsItsMessage) {
  // A lambda, so each report gets an allocation of its own to release.
  auto buf = [] { return kernel_alloc(64); };
  kit::expect_throw<std::overflow_error>([&] { i64c_throw<I64OvfAdd>(buf(), 0, 0, 64); }, kAddOverflow);
  kit::expect_throw<std::overflow_error>([&] { i64c_throw<I64OvfMul>(buf(), 0, 0, 64); }, kMulOverflow);
  kit::expect_throw<std::overflow_error>([&] { i64c_throw<I64OvfNeg>(buf(), 0, 0, 64); }, kNegOverflow);
  // The subtraction tag reads its first operand: 1 minus INT64_MIN gives the general overflow
  // message, 0 minus INT64_MIN the from-zero one.
  kit::expect_throw<std::overflow_error>([&] { i64c_throw<I64OvfSub>(buf(), 1, INT64_MIN, 64); }, kSubOverflow);
  kit::expect_throw<std::overflow_error>([&] { i64c_throw<I64OvfSub>(buf(), 0, INT64_MIN, 64); }, kSubFromZero);
  // A divisor of 0 is a domain_error, while a divisor of -1 yields the division overflow message
  // even with 0 as the dividend.
  kit::expect_throw<std::domain_error>([&] { i64c_throw<I64OvfDiv>(buf(), 0, 0, 64); }, kDivByZero);
  kit::expect_throw<std::overflow_error>([&] { i64c_throw<I64OvfDiv>(buf(), 0, -1, 64); }, kDivOverflow);
  kit::expect_throw<std::domain_error>([&] { i64c_throw<I64OvfMod>(buf(), 0, 0, 64); }, kModByZero);
  // The narrow rows report their widened width; the overflow forms always say 64.
  kit::expect_throw<std::domain_error>([&] { i64c_throw<I64OvfDiv>(buf(), 0, 0, 16); }, kInt16DivByZero);
  // Width 32 selects the INT32 wording for a zero modulus, as 16 does for division above.
  kit::expect_throw<std::domain_error>([&] { i64c_throw<I64OvfMod>(buf(), 0, 0, 32); }, kInt32ModByZero);
  kit::expect_throw<std::overflow_error>([&] { i64c_throw<I64OvfAdd>(buf(), 0, 0, 16); }, kAddOverflow);
  // A null buffer still yields the message.
  kit::expect_throw<std::overflow_error>([&] { i64c_throw<I64OvfAdd>(nullptr, 0, 0, 64); }, kAddOverflow);
}

// Builders take the type name and the operation word and return the whole message text, checked
// literally.
TEST(ArithFailure, SharedMessageBuildersForOtherWidths) {
  EXPECT_EQ(arith_overflow_message("UINT32", "addition", true),
            "UINT32 addition overflow: exact integer result is outside UINT32 \xE2\x80\x94 fail loud, never a wrapped answer");
  EXPECT_EQ(arith_zero_divisor_message("UINT8", "modulo"),
            "UINT8 modulo by zero: the divisor is 0 \xE2\x80\x94 fail loud, never a silent 0");
}
