/*
 * Checks unsigned add, sub, mul, div and mod against unsigned_oracle. Results of uint8, uint16 and
 * uint32 rows are one width wider, and uint64 results stay uint64. Each table sweep pairs kit
 * cases in both operand orders, with small or extreme values and a fixed list of int64 scalars.
 * When the oracle reports a failure, expect_failure_or_run requires the matching exception and
 * message; otherwise the result is compared row by row. Narrow results must always be dense. A
 * uint64 result keeps the shape of one side when the other side is a constant and no value fails.
 * Fixed tests then pin the dropped flags, zero divisors, messages, scalar edges and allocation
 * failures.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/kit.h"
#include "kernels/unsigned_oracle.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/unsigned_kernels.h"

using unsigned_oracle::Failure;
using unsigned_oracle::Op;

namespace {

// Maps by width alone, like the aggregate tests; only unsigned types reach it.
template <class T>
constexpr uint32_t type_of() {
  return sizeof(T) == 1 ? UINT8 : sizeof(T) == 2 ? UINT16 : sizeof(T) == 4 ? UINT32 : UINT64;
}
// The result element of each row: one width up, uint64 stays.
template <class T> struct Result { using type = uint64_t; };
// Any type without its own specialisation, uint32 included, falls to the primary template and
// widens to uint64.
template <> struct Result<uint8_t> { using type = uint16_t; };
template <> struct Result<uint16_t> { using type = uint32_t; };


// Small values, never 0 when they divide: the paths without failures.
template <class T>
kit::ValueSource<T> small(bool nonzero) {
  // Values lie in 0..40; for a divisor a drawn 0 becomes 3, so this source never gives a zero
  // divisor.
  return [nonzero](kit::Rng& rng) -> T {
    T x = static_cast<T>(rng() % 41);
    if (nonzero && x == 0) x = 3;
    return x;
  };
}

// Returns true when the oracle predicts no failure, so the caller goes on to compare the result.
// Otherwise it checks that run() throws domain_error for a zero divisor or overflow_error for any
// other failure, with the oracle's message, and returns false so the caller skips the comparison.
template <class R, class Run>
bool expect_failure_or_run(const unsigned_oracle::Outcome<R>& want, Run run) {
  if (!want.first_failure) return true;
  if (want.failure == Failure::kZeroDivisor) kit::expect_throw<std::domain_error>([&] { kit::Result r(run()); }, want.message);
  else kit::expect_throw<std::overflow_error>([&] { kit::Result r(run()); }, want.message);
  return false;
}

// A dense result: rows, every stored value (null rows too), flags 3.
template <class R>
void expect_dense(const VecResult& r, const unsigned_oracle::Outcome<R>& want, uint32_t type) {
  // Beyond the rows, every stored value is compared byte for byte, including those under null
  // rows, because dense results are computed for every row.
  kit::expect_value_rows<R>(r, want.rows, type);
  EXPECT_EQ(r.flags, SEL_IDENTITY | SEL_PERMUTATION);
  EXPECT_EQ(r.data_length, r.length);
  EXPECT_EQ(r.owns_selection, 0);
  if (!want.stored.empty()) {
    EXPECT_EQ(std::memcmp(r.data, want.stored.data(), want.stored.size() * sizeof(R)), 0) << "stored values";
  }
}

// The one-operand validity: the input's bytes unchanged (stray bits too), or
// null when it had none.
void expect_validity_copy(const VecResult& r, const TolvekVector& v) {
  if (v.validity == nullptr) {
    EXPECT_EQ(r.validity, nullptr);
    return;
  }
  ASSERT_NE(r.validity, nullptr);
  // Only the bytes covering length are compared; for example, length 10 gives 2 bytes.
  const size_t bytes = (static_cast<size_t>(v.length) + 7) / 8;
  EXPECT_EQ(kit::hex(r.validity, bytes), kit::hex(v.validity, bytes));
}

// The scalars sit around the uint8, uint16, uint32 and int64 limits and include negatives, so both
// failures and successes are reached for every width.
const int64_t kScalars[] = {0, 1, -1, 2, -3, 7, 255, 256, 65280, 65281, 65536, -65536, 4294967295, 4294967296,
                            4294967297, int64_t{1} << 62, INT64_MAX, INT64_MIN};

// ---------------------------------------------------------------- narrow rows

template <class T>
void narrow_over_the_table() {
  using R = typename Result<T>::type;
  constexpr uint32_t kType = type_of<T>();
  constexpr uint32_t kResultType = type_of<R>();
  const std::vector<kit::Case> cases = kit::all_cases(sizeof(T) * 100);
  for (size_t k = 0; k < cases.size(); ++k) {
    const kit::Case& ca = cases[k];
    // Each case is paired with another chosen by (k × 7 + 3) mod the case count; for example, case
    // 0 pairs with case 3. The length is forced equal so the two columns can be combined.
    kit::Case cb = cases[(k * 7 + 3) % cases.size()];
    cb.length = ca.length;
    for (bool extremes : {false, true}) {
      for (Op op : kit::kArithOps) {
        const bool divides = op == Op::kDiv || op == Op::kMod;
        kit::Column<T> a(ca, extremes ? kit::default_values<T>() : small<T>(false), kType);
        // Only in small mode is the divisor side made nonzero; extreme values are left to reach
        // the zero-divisor path.
        kit::Column<T> b(cb, extremes ? kit::default_values<T>() : small<T>(divides), kType);
        SCOPED_TRACE(std::string(unsigned_oracle::op_word(op)) + " " + ca.name() + " with " + cb.name());
        // Both operand orders run, since sub, div and mod are not symmetric and the two sides have
        // different shapes.
        for (bool swap : {false, true}) {
          const TolvekVector& l = swap ? b.view : a.view;
          const TolvekVector& r = swap ? a.view : b.view;
          const auto want = unsigned_oracle::binary<T, R>(op, l, r);
          // One lambda serves both the exception check and the real run, so both make the same
          // call.
          auto run = [&] { return kit::binary_slot(*g_ops_table().row(kType), op)(l, r); };
          if (!expect_failure_or_run(want, run)) continue;
          kit::Result got(run());
          expect_dense(got.r, want, kResultType);
        }
      }
      // Scalar runs skip the permutation and wide shapes, which keeps the case × op × scalar
      // product smaller.
      if (ca.shape == kit::Shape::kPermutation || ca.shape == kit::Shape::kWide) continue;  // scalars: fewer shapes
      for (Op op : kit::kArithOps) {
        kit::Column<T> a(ca, extremes ? kit::default_values<T>() : small<T>(false), kType);
        for (int64_t s : kScalars) {
          SCOPED_TRACE(std::string(unsigned_oracle::op_word(op)) + " scalar " + std::to_string(s) + " " + ca.name());
          const auto want = unsigned_oracle::scalar<T, R>(op, a.view, s);
          auto run = [&] { return kit::scalar_i64_slot(*g_ops_table().row(kType), op)(a.view, s); };
          if (!expect_failure_or_run(want, run)) continue;
          kit::Result got(run());
          expect_dense(got.r, want, kResultType);
          // A one-operand result carries the input's validity bytes as they are.
          expect_validity_copy(got.r, a.view);
        }
      }
    }
  }
}

TEST(UnsignedNarrowArith, AgreeWithTheOracleOverTheTable) {
  kit::for_each_simd_path([](bool) {
    narrow_over_the_table<uint8_t>();
    narrow_over_the_table<uint16_t>();
    narrow_over_the_table<uint32_t>();
  });
}

// ---------------------------------------------------------------- uint64 row

// A uint64 result keeps the shape of S: its selection kind, a copy of its
// validity bytes, its data_length, and of its flags only 0x0B.
void expect_shaped_like(const VecResult& r, const TolvekVector& S) {
  EXPECT_EQ(r.type, static_cast<uint32_t>(UINT64));
  EXPECT_EQ(r.data_length, S.data_length);
  EXPECT_EQ(r.length, S.length);
  EXPECT_EQ(r.flags, S.flags & 0x0B);
  // There are three selection outcomes: the shared identity buffer when S claims identity, the
  // shared zero selection when S has one physical value, and otherwise an owned copy of S's
  // selection compared over S.length × 4 bytes.
  if (S.flags & SEL_IDENTITY) {
    EXPECT_EQ(r.selection, tolvek_identity_sel(S.length));
    EXPECT_EQ(r.owns_selection, 0);
  } else if (S.data_length == 1) {
    EXPECT_EQ(r.selection, tolvek_zero_sel(S.length));
    EXPECT_EQ(r.owns_selection, 0);
  } else {
    EXPECT_EQ(r.owns_selection, 1);
    if (S.length > 0) {
      EXPECT_EQ(std::memcmp(r.selection, S.selection, S.length * 4ull), 0);
    }
  }
  expect_validity_copy(r, S);
}

// The value stored for each physical value of S with the constant c.
std::vector<uint64_t> physical(Op op, const TolvekVector& S, uint64_t c, bool const_left, bool* any_failed) {
  // Computes each physical value of S with the constant, including values no row references, and
  // reports whether any of them fails. A failure anywhere rules out the shaped result.
  std::vector<uint64_t> out;
  const uint64_t* d = static_cast<const uint64_t*>(S.data);
  *any_failed = false;
  for (uint32_t j = 0; j < S.data_length; ++j) {
    // Working in __int128 keeps any sum, difference or product of two uint64 values exact before
    // the range check.
    const __int128 x = const_left ? c : d[j], y = const_left ? d[j] : c;
    const auto e = unsigned_oracle::exact(op, x, y, static_cast<__int128>(UINT64_MAX));
    *any_failed |= e.failure != Failure::kNone;
    out.push_back(unsigned_oracle::stored<uint64_t>(e));
  }
  return out;
}

void uint64_pairs_over_the_table() {
  // Uses a different case list and pairing stride from the narrow sweep: (k × 5 + 1) mod the case
  // count.
  const std::vector<kit::Case> cases = kit::all_cases(64);
  for (size_t k = 0; k < cases.size(); ++k) {
    const kit::Case& ca = cases[k];
    kit::Case cb = cases[(k * 5 + 1) % cases.size()];
    cb.length = ca.length;
    for (bool extremes : {false, true}) {
      for (Op op : kit::kArithOps) {
        const bool divides = op == Op::kDiv || op == Op::kMod;
        kit::Column<uint64_t> a(ca, extremes ? kit::default_values<uint64_t>() : small<uint64_t>(false), UINT64);
        kit::Column<uint64_t> b(cb, extremes ? kit::default_values<uint64_t>() : small<uint64_t>(divides), UINT64);
        SCOPED_TRACE(std::string(unsigned_oracle::op_word(op)) + " " + ca.name() + " with " + cb.name());
        for (bool swap : {false, true}) {
          const TolvekVector& l = swap ? b.view : a.view;
          const TolvekVector& r = swap ? a.view : b.view;
          const auto want = unsigned_oracle::binary<uint64_t, uint64_t>(op, l, r);
          auto run = [&] { return kit::binary_slot(*g_ops_table().row(UINT64), op)(l, r); };
          if (!expect_failure_or_run(want, run)) continue;
          kit::Result got(run());
          kit::expect_value_rows<uint64_t>(got.r, want.rows, UINT64);
          // Which shape: a constant side (one value, no bitmap) applied to the
          // other side's values when none of them fails.
          const bool r_const = r.data_length == 1 && r.validity == nullptr;
          const bool l_const = !r_const && l.data_length == 1 && l.validity == nullptr;
          bool shaped = false;
          if (r_const || l_const) {
            const TolvekVector& S = r_const ? l : r;
            const uint64_t c = static_cast<const uint64_t*>((r_const ? r : l).data)[0];
            bool failed = false;
            const std::vector<uint64_t> values = physical(op, S, c, l_const, &failed);
            // A constant zero divisor on the right still gives a dense result, as
            // ZeroDivisorsNeverDivide expects of zero_const.
            shaped = !failed && !(divides && r_const && c == 0);
            if (shaped) {
              expect_shaped_like(got.r, S);
              if (!values.empty()) {
            EXPECT_EQ(std::memcmp(got->data, values.data(), values.size() * 8), 0);
          }
            }
          }
          // Every other combination, including a failed physical value, must give a dense result.
          if (!shaped) expect_dense(got.r, want, UINT64);
        }
      }
    }
  }
}

TEST(Uint64Arith, TwoColumnsAgreeWithTheOracleOverTheTable) {
  kit::for_each_simd_path([](bool) { uint64_pairs_over_the_table(); });
}

void uint64_scalars_over_the_table() {
  for (const kit::Case& c : kit::all_cases(640)) {
    for (bool extremes : {false, true}) {
      kit::Column<uint64_t> a(c, extremes ? kit::default_values<uint64_t>() : small<uint64_t>(false), UINT64);
      for (Op op : kit::kArithOps) {
        for (int64_t s : kScalars) {
          SCOPED_TRACE(std::string(unsigned_oracle::op_word(op)) + " scalar " + std::to_string(s) + " " + c.name());
          const auto want = unsigned_oracle::scalar<uint64_t, uint64_t>(op, a.view, s);
          auto run = [&] { return kit::scalar_i64_slot(*g_ops_table().row(UINT64), op)(a.view, s); };
          if (!expect_failure_or_run(want, run)) continue;
          kit::Result got(run());
          kit::expect_value_rows<uint64_t>(got.r, want.rows, UINT64);
          // With no oracle failure, a uint64 scalar result always keeps the input's shape.
          expect_shaped_like(got.r, a.view);
          bool failed = false;
          // The scalar is reinterpreted as its 64 bits, so -1 acts as 2^64 - 1.
          const std::vector<uint64_t> values = physical(op, a.view, static_cast<uint64_t>(s), false, &failed);
          if (!values.empty()) {
            EXPECT_EQ(std::memcmp(got->data, values.data(), values.size() * 8), 0);
          }
        }
      }
    }
  }
}

TEST(Uint64Arith, ScalarsAgreeWithTheOracleOverTheTable) {
  kit::for_each_simd_path([](bool) { uint64_scalars_over_the_table(); });
}

// ---------------------------------------------------------------- mended faults

// A shaped result keeps only the flags that stay true after arithmetic. An
// input claiming ascending, all-referenced values (0x0F) must not hand the
// claim on: x mod 3, or x * 0, is not ascending, and a reader trusting the flag
// would take min/max from the ends of the dictionary.
TEST(Uint64Arith, ShapedResultsDropTheOrderFlags) {
  const uint64_t d[4] = {1, 2, 3, 4};
  const uint32_t sel[4] = {0, 1, 2, 3};
  TolvekVector v{};
  v.data = d;
  v.selection = sel;
  v.data_length = 4;
  v.length = 4;
  v.type = UINT64;
  // The input claims every flag bit in 0x0F and 0x30; each result below must keep only 0x0B.
  v.flags = 0x0F | 0x30;
  const OpsRow& row = *g_ops_table().row(UINT64);
  {
    // 1, 2, 3, 4 mod 3 gives 1, 2, 0, 1, so an ascending claim would be false.
    kit::Result r(row.mod_scalar_i64(v, 3));
    EXPECT_EQ(r->flags, 0x0B);
    const uint64_t* out = static_cast<const uint64_t*>(r->data);
    EXPECT_EQ(out[2], 0u);  // 1, 2, 0, 1: not ascending
  }
  {
    kit::Result r(row.mul_scalar_i64(v, 0));
    EXPECT_EQ(r->flags, 0x0B);
  }
  {
    // The left side is a constant 9 over a zero selection with one physical value. The result is
    // shaped like v, with four values 8, 7, 6, 5.
    const uint64_t nine[1] = {9};
    const uint32_t zero[4] = {0, 0, 0, 0};
    TolvekVector c{};
    c.data = nine;
    c.selection = zero;
    c.data_length = 1;
    c.length = 4;
    c.type = UINT64;
    kit::Result r(row.sub(c, v));  // 9 - x descends
    EXPECT_EQ(r->flags, 0x0B);
    EXPECT_EQ(r->data_length, 4u);
  }
}

// Every computed row with a zero divisor stores 0 instead of dividing (x86
// traps), null rows and unreferenced values included, whatever the path.
TEST(UnsignedArith, ZeroDivisorsNeverDivide) {
  const uint32_t sel[4] = {0, 1, 2, 3};
  const uint8_t all_null[1] = {0};
  // 0x0E makes rows 1 to 3 valid and row 0 null.
  const uint8_t first_null[1] = {0x0E};
  {
    const uint64_t a[4] = {7, 8, 9, 10};
    const uint64_t b[4] = {0, 0, 0, 0};
    TolvekVector va{}, vb{};
    // Every row of va is null, so no zero divisor is on a valid row and nothing raises; all four
    // stored values are 0.
    va = {a, sel, 4, 4, all_null, UINT64, 0x03};
    vb = {b, sel, 4, 4, nullptr, UINT64, 0x03};
    for (Op op : {Op::kDiv, Op::kMod}) {
      kit::Result r(kit::binary_slot(*g_ops_table().row(UINT64), op)(va, vb));
      EXPECT_EQ(std::vector<uint64_t>(static_cast<const uint64_t*>(r->data), static_cast<const uint64_t*>(r->data) + 4),
                std::vector<uint64_t>(4, 0));
      kit::Result s(kit::scalar_i64_slot(*g_ops_table().row(UINT64), op)(va, 0));
      EXPECT_EQ(static_cast<const uint64_t*>(s->data)[3], 0u);
    }
    // A constant divisor 0 over an all-null column: dense zeros, a's validity.
    const uint32_t zsel[4] = {0, 0, 0, 0};
    // A constant zero divisor on the right: the result is dense with four rows, flags 0x03, and
    // a's all-null validity byte.
    const TolvekVector zero_const{b, zsel, 1, 4, nullptr, UINT64, 0};
    kit::Result r(kit::binary_slot(*g_ops_table().row(UINT64), Op::kDiv)(va, zero_const));
    EXPECT_EQ(r->data_length, 4u);
    EXPECT_EQ(r->flags, 0x03);
    ASSERT_NE(r->validity, nullptr);
    EXPECT_EQ(r->validity[0], 0);
  }
  {
    const uint16_t a[4] = {10, 11, 12, 13};
    // Row 2 (12 / 0) is valid, so the uint16 division raises; its message names UINT32, the result
    // width.
    const uint16_t b[4] = {0, 2, 0, 4};
    const TolvekVector va{a, sel, 4, 4, first_null, UINT16, 0x03};
    const TolvekVector vb{b, sel, 4, 4, nullptr, UINT16, 0x03};
    // Row 2 is valid with divisor 0: it raises, though row 0 (null) came first.
    kit::expect_throw<std::domain_error>([&] { kit::Result r(kit::binary_slot(*g_ops_table().row(UINT16), Op::kDiv)(va, vb)); },
                                         std::string("UINT32 division by zero: the divisor is 0 ") + kit::kEmDash +
                                             " fail loud, never a silent 0");
    // Now the only zero divisor is on null row 0, so mod succeeds: row 0 stores 0, and row 1 is 11
    // mod 2 = 1.
    const uint16_t b2[4] = {0, 2, 3, 4};
    const TolvekVector vb2{b2, sel, 4, 4, nullptr, UINT16, 0x03};
    kit::Result r(kit::binary_slot(*g_ops_table().row(UINT16), Op::kMod)(va, vb2));
    const uint32_t* out = static_cast<const uint32_t*>(r->data);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 1u);
  }
}

// ---------------------------------------------------------------- messages and edges

TEST(UnsignedArith, MessagesNameTheResultWidth) {
  // Each message names the widened result type. uint8 3 - 5 = -2, 5 + (-6) = -1 and 1 / -1 = -1
  // all fall outside UINT16. 4294967295 × 4294967298 exceeds UINT64.
  const std::string dash = kit::kEmDash;
  const uint32_t sel[2] = {0, 1};
  const uint8_t u8a[1] = {3}, u8b[1] = {5}, u8five[1] = {5}, u8one[1] = {1};
  const TolvekVector a8{u8a, sel, 1, 1, nullptr, UINT8, 3}, b8{u8b, sel, 1, 1, nullptr, UINT8, 3};
  kit::expect_throw<std::overflow_error>(
      [&] { kit::Result r(tolvek::ops::u8_sub(a8, b8)); },
      "UINT16 subtraction overflow: exact integer result is outside UINT16 " + dash + " fail loud, never a wrapped answer");
  const TolvekVector five{u8five, sel, 1, 1, nullptr, UINT8, 3};
  kit::expect_throw<std::overflow_error>(
      [&] { kit::Result r(tolvek::ops::u8_add_scalar(five, -6)); },
      "UINT16 addition overflow: exact integer result is outside UINT16 " + dash + " fail loud, never a wrapped answer");
  const TolvekVector one{u8one, sel, 1, 1, nullptr, UINT8, 3};
  kit::expect_throw<std::overflow_error>(
      [&] { kit::Result r(tolvek::ops::u8_div_scalar(one, -1)); },
      "UINT16 division overflow: exact integer result is outside UINT16 " + dash + " fail loud, never a wrapped answer");
  const uint32_t u32top[1] = {4294967295u};
  const TolvekVector top{u32top, sel, 1, 1, nullptr, UINT32, 3};
  kit::expect_throw<std::overflow_error>([&] { kit::Result r(tolvek::ops::u32_mul_scalar(top, 4294967298)); },
                                         "UINT64 multiplication overflow: exact integer result is outside UINT64 " +
                                             dash + " fail loud, never a wrapped answer");
  const uint64_t big[1] = {UINT64_MAX}, onev[1] = {1};
  const TolvekVector va{big, sel, 1, 1, nullptr, UINT64, 3}, vb{onev, sel, 1, 1, nullptr, UINT64, 3};
  kit::expect_throw<std::overflow_error>([&] { kit::Result r(tolvek::ops::u64_add(va, vb)); },
                                         "UINT64 addition overflow: exact integer result is outside UINT64 " + dash +
                                             " fail loud, never a wrapped answer");
  kit::expect_throw<std::domain_error>([&] { kit::Result r(tolvek::ops::u64_mod_scalar(va, 0)); },
                                       "UINT64 modulo by zero: the divisor is 0 " + dash + " fail loud, never a silent 0");
  const uint64_t four[4] = {1, 2, 3, 4};
  const uint32_t sel5[5] = {0, 1, 2, 3, 3};
  // l4 has 4 rows and l5 has 5, so the lengths disagree; u16_mul given a one-row a8 fails the same
  // check under the name fixed_int_mul.
  const TolvekVector l4{four, sel5, 4, 4, nullptr, UINT64, 3}, l5{four, sel5, 4, 5, nullptr, UINT64, 0};
  kit::expect_throw<std::invalid_argument>([&] { kit::Result r(tolvek::ops::u64_mod(l4, l5)); },
                                           "u64_mod: length mismatch");
  kit::expect_throw<std::invalid_argument>([&] { kit::Result r(tolvek::ops::u16_mul(a8, l5)); },
                                           "fixed_int_mul: length mismatch");
}

TEST(UnsignedArith, ScalarEdges) {
  const uint32_t sel[2] = {0, 1};
  {
    const uint16_t d[2] = {7, 2};
    const uint8_t row0_null[1] = {0x02};
    const TolvekVector v{d, sel, 2, 2, row0_null, UINT16, 3};
    // 7 / -3 truncates to -2, stored modulo 2^32 as 4294967294 even though row 0 is null; 2 / -3
    // truncates to 0.
    kit::Result r(tolvek::ops::u16_div_scalar(v, -3));
    const uint32_t* out = static_cast<const uint32_t*>(r->data);
    EXPECT_EQ(out[0], 4294967294u);  // -2 reduced, on a null row
    EXPECT_EQ(out[1], 0u);
  }
  {
    const uint8_t d[1] = {7};
    const TolvekVector v{d, sel, 1, 1, nullptr, UINT8, 3};
    // The remainder takes the dividend's sign: 7 mod -3 = 1 and 7 mod -1 = 0. A divisor larger in
    // size than 7, such as 1000 or INT64_MIN, leaves 7.
    for (auto [s, want] : {std::pair<int64_t, uint16_t>{-3, 1}, {-1, 0}, {1000, 7}, {INT64_MIN, 7}}) {
      kit::Result r(tolvek::ops::u8_mod_scalar(v, s));
      EXPECT_EQ(static_cast<const uint16_t*>(r->data)[0], want) << s;
    }
  }
  {
    const uint32_t d[1] = {0};
    const TolvekVector v{d, sel, 1, 1, nullptr, UINT32, 3};
    // 0 - INT64_MIN = 2^63, which fits the uint64 result.
    kit::Result r(tolvek::ops::u32_sub_scalar(v, INT64_MIN));
    EXPECT_EQ(static_cast<const uint64_t*>(r->data)[0], uint64_t{1} << 63);
  }
  {
    // uint64 scalars are their 64 bits: -1 is 2^64 - 1.
    const uint64_t d[2] = {0, 1};
    const uint8_t row1_null[1] = {0x01};
    // 0x01 makes only row 0 valid, so 1 + (2^64 - 1) wraps on null row 1 without raising.
    const TolvekVector v{d, sel, 2, 2, row1_null, UINT64, 3};
    kit::Result r(tolvek::ops::u64_add_scalar(v, -1));
    EXPECT_EQ(static_cast<const uint64_t*>(r->data)[0], UINT64_MAX);
    EXPECT_EQ(static_cast<const uint64_t*>(r->data)[1], 0u);  // wrapped, on a null row
  }
}

TEST(UnsignedArith, AllocationFailuresLeaveNothing) {
  const uint64_t d[3] = {1, 2, 3};
  // The selection is not identity and the flags are 0, so shaped uint64 results copy the selection
  // into an owned buffer. Validity 0x05 makes rows 0 and 2 valid, so the validity is copied too.
  const uint32_t sel[3] = {2, 0, 1};
  const uint8_t valid[1] = {0x05};
  const TolvekVector v{d, sel, 3, 3, valid, UINT64, 0};
  const uint8_t n8[3] = {1, 2, 3};
  const TolvekVector v8{n8, sel, 3, 3, valid, UINT8, 0};
  kit::expect_alloc_failures_clean([&] { kit::Result r(tolvek::ops::u64_mul_scalar(v, 3)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(tolvek::ops::u64_add(v, v)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(tolvek::ops::u8_sub(v8, v8)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(tolvek::ops::u8_add_scalar(v8, 2)); });
}

}  // namespace
