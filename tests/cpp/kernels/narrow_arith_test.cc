// Exact arithmetic of the int8, int16 and int32 rows against the row rules,
// over the shape x validity x length table, with the guarded divisions, the
// first failing valid row, the messages byte for byte and clean failure paths.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kernels/kit.h"
#include "kernels/narrow_oracle.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/narrow_kernels.h"

using narrow_oracle::Op;

namespace {

// Maps each element type to W, the wider type its results take, and to its row and result type
// ids; the primary template has no body, so an unlisted element type fails to compile.
template <class T>
struct Width;
template <>
struct Width<int8_t> {
  using W = int16_t;
  // Results widen one step, so int8 sums such as 127 + 127 = 254 land in INT16 without wrapping.
  static constexpr uint32_t kRow = INT8, kResult = INT16;
};
template <>
struct Width<int16_t> {
  using W = int32_t;
  static constexpr uint32_t kRow = INT16, kResult = INT32;
};
template <>
struct Width<int32_t> {
  using W = int64_t;
  static constexpr uint32_t kRow = INT32, kResult = INT64;
};

// Shorthand through which every table check reaches the kernels of a type's row.
const OpsRow& row(uint32_t type) { return *g_ops_table().row(type); }


// Checks one call against its outcome: the values and validity, or the
// exception and its message.
template <class W, class Fn>
void expect_outcome(Fn&& call, const narrow_oracle::Outcome<W>& want,
                    const std::optional<narrow_oracle::Bytes>& validity, uint32_t type) {
  using Kind = typename narrow_oracle::Outcome<W>::Kind;
  // Failing outcomes must throw the exception kind with the oracle's message byte for byte; the
  // call is still wrapped in kit::Result as in the value case.
  if (want.kind == Kind::kOverflow) {
    kit::expect_throw<std::overflow_error>([&] { kit::Result r(call()); }, want.message);
  } else if (want.kind == Kind::kZeroDivisor) {
    kit::expect_throw<std::domain_error>([&] { kit::Result r(call()); }, want.message);
  } else {
    // On the value path the result is compared as a dense column: the stored values of null rows
    // and the validity form are checked too.
    kit::Result r(call());
    narrow_oracle::expect_dense(r.r, want.values, validity, type);
  }
}

// Divisors without 0, so the division paths give values; -1 and the
// extremes stay in.
template <class T>
kit::ValueSource<T> nonzero_values() {
  // The default source is captured by value, so each returned lambda owns its copy; a drawn 0
  // becomes -1, which keeps MIN / -1 among the cases.
  return [src = kit::default_values<T>()](kit::Rng& rng) {
    const T x = src(rng);
    return x == 0 ? static_cast<T>(-1) : x;
  };
}

// Runs every arithmetic op of a row over the shape x validity x length table, on each SIMD path,
// against the oracle.
template <class T>
void check_binary_table(uint32_t type) {
  using W = typename Width<T>::W;
  for (Op op : kit::kArithOps) {
    SCOPED_TRACE(narrow_oracle::op_word(op));
    for (bool zeros : {true, false}) {
      // The pass with zeros uses the default values for b, so division and modulo mostly expect
      // the zero-divisor throw; a second pass, for those two ops only, draws no zero divisors so
      // their quotients and remainders are compared as values.
      if (!zeros && op != Op::kDiv && op != Op::kMod) continue;
      kit::for_each_simd_path([&](bool) {
        for (const kit::Case& c : kit::all_cases(zeros ? 1 : 7)) {
          SCOPED_TRACE(c.name());
          kit::Column<T> a(c);
          // The partner has the same length but another shape, validity and seed, so the two
          // operands take different read paths.
          kit::Column<T> b(narrow_oracle::partner(c), zeros ? kit::default_values<T>() : nonzero_values<T>());
          const auto want = narrow_oracle::binary<T, W>(a.view, b.view, op);
          // Two-operand results drop the bitmap when every row is valid, hence the combined form
          // with that flag set.
          expect_outcome<W>([&] { return kit::binary_slot(row(type), op)(a.view, b.view); }, want,
                            narrow_oracle::combined(a.view, b.view, true), Width<T>::kResult);
        }
      });
    }
  }
}

// Scalars at the width edges: 127 + 32640 = 32767 just fits INT16 and 32641 does not; -32768 x
// 65536 = INT32_MIN fits, x -65536 does not; 2^62 and the int64 extremes push products and sums
// out of 64 bits.
const int64_t kScalars[] = {0,      1,           -1,          2,         -3,        7,
                            127,    128,         -129,        32640,     32641,     -65536,
                            65536,  INT32_MAX,   INT32_MIN,   int64_t{1} << 40,     int64_t{1} << 62,
                            INT64_MAX, INT64_MIN};

template <class T>
void check_scalar_table(uint32_t type) {
  using W = typename Width<T>::W;
  // Built once and reused for every op and SIMD path.
  const std::vector<kit::Case> cases = kit::all_cases(3);
  for (Op op : kit::kArithOps) {
    SCOPED_TRACE(narrow_oracle::op_word(op));
    kit::for_each_simd_path([&](bool) {
      for (size_t k = 0; k < cases.size(); ++k) {
        const kit::Case& c = cases[k];
        // Every scalar meets every shape and validity; the lengths rotate.
        const int64_t s = kScalars[k % std::size(kScalars)];
        SCOPED_TRACE(c.name() + " scalar=" + std::to_string(s));
        kit::Column<T> v(c);
        const auto want = narrow_oracle::with_scalar<T, W>(v.view, s, op);
        // One-operand results keep the input bitmap bytes unchanged, even when every row is valid.
        expect_outcome<W>([&] { return kit::scalar_i64_slot(row(type), op)(v.view, s); }, want, narrow_oracle::copied(v.view),
                          Width<T>::kResult);
      }
    });
  }
}

template <class T>
void check_negation_table(uint32_t type) {
  using W = typename Width<T>::W;
  for (const kit::Case& c : kit::all_cases(5)) {
    SCOPED_TRACE(c.name());
    kit::Column<T> v(c);
    std::vector<W> want;
    // Negation is computed in W, so -128 becomes 128 in int16; it cannot leave the wider range, so
    // no throw is expected.
    for (uint32_t i = 0; i < c.length; ++i) want.push_back(static_cast<W>(-W{kit::row_value<T>(v.view, i)}));
    kit::Result r(row(type).neg(v.view));
    narrow_oracle::expect_dense(r.r, want, narrow_oracle::copied(v.view), Width<T>::kResult);
  }
}

}  // namespace

TEST(NarrowArith, TwoColumnsMatchTheRowRules) {
  check_binary_table<int8_t>(INT8);
  check_binary_table<int16_t>(INT16);
  check_binary_table<int32_t>(INT32);
}

TEST(NarrowArith, ScalarsMatchTheRowRules) {
  check_scalar_table<int8_t>(INT8);
  check_scalar_table<int16_t>(INT16);
  check_scalar_table<int32_t>(INT32);
}

// Here the SIMD-path loop wraps all three widths, rather than sitting inside each table check.
TEST(NarrowArith, NegationMatchesTheRowRule) {
  kit::for_each_simd_path([](bool) {
    check_negation_table<int8_t>(INT8);
    check_negation_table<int16_t>(INT16);
    check_negation_table<int32_t>(INT32);
  });
}

// The rows that share the int32 row's kernels give INT64 results like it.
TEST(NarrowArith, SharedInt32RowsWidenToInt64) {
  for (uint32_t type : {INT32_ALIAS_30, INT32_ALIAS_41}) {
    kit::Column<int32_t> a(kit::Case{kit::Shape::kDense, kit::Validity::kRandom, 65, 11});
    kit::Column<int32_t> b(kit::Case{kit::Shape::kDictionary, kit::Validity::kNone, 65, 12}, nonzero_values<int32_t>());
    // The views carry the alias id, and the expected result type is still INT64.
    a.view.type = b.view.type = type;
    const auto want = narrow_oracle::binary<int32_t, int64_t>(a.view, b.view, Op::kDiv);
    kit::Result r(row(type).div(a.view, b.view));
    narrow_oracle::expect_dense(r.r, want.values, narrow_oracle::combined(a.view, b.view, true), INT64);
  }
}

// ---------------------------------------------------------------- worked examples

namespace {
// A dense column of the given values; `nulls` lists null rows.
template <class T>
struct Fixed {
  // The view points into data, sel and validity, so a copied Fixed would hold a view into the
  // original's buffers; temporaries such as Fixed<int8_t>({127}).view stay alive until the end of
  // the call's full expression.
  std::vector<T> data;
  std::vector<uint32_t> sel;
  std::vector<uint8_t> validity;
  TolvekVector view;
  Fixed(std::vector<T> values, std::vector<uint32_t> nulls = {}) : data(std::move(values)) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (uint32_t i = 0; i < n; ++i) sel.push_back(i);
    view.data = data.data();
    view.selection = sel.data();
    view.data_length = n;
    view.length = n;
    // The selection is 0..n-1, so the identity and permutation flags both hold.
    view.flags = SEL_IDENTITY | SEL_PERMUTATION;
    if (!nulls.empty()) {
      // A bitmap exists only when nulls are listed; bit i % 8 of byte i / 8 is row i. For n = 2
      // with nulls {0}, byte 0 becomes 0x03, then 0x02.
      validity.assign((n + 7) / 8, 0);
      for (uint32_t i = 0; i < n; ++i) validity[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      for (uint32_t i : nulls) validity[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
      view.validity = validity.data();
    }
  }
};

// Copies r.length values read as W; W must match the result's type.
template <class W>
std::vector<W> values_of(const VecResult& r) {
  const W* d = static_cast<const W*>(r.data);
  return std::vector<W>(d, d + r.length);
}

// The test builds its expected messages from the kit's dash constant, while the oracle writes the
// same dash as raw bytes.
const std::string kEm = kit::kEmDash;
}  // namespace

TEST(NarrowArith, WorkedExamples) {
  using tolvek::ops::i16_div;
  using tolvek::ops::i8_add;
  using tolvek::ops::i8_div;
  using tolvek::ops::i8_mod;
  using tolvek::ops::i8_mul;
  {
    Fixed<int8_t> a({127}), b({127});
    kit::Result r(i8_add(a.view, b.view));
    EXPECT_EQ(values_of<int16_t>(r.r), std::vector<int16_t>{254});
    EXPECT_EQ(r->type, static_cast<uint32_t>(INT16));
  }
  {
    // -128 x -128 = 16384 needs the int16 result.
    Fixed<int8_t> a({-128}), b({-128});
    kit::Result r(i8_mul(a.view, b.view));
    EXPECT_EQ(values_of<int16_t>(r.r), std::vector<int16_t>{16384});
  }
  {
    // Truncation toward zero: -7 / 3 = -2 remainder -1, and 7 / -3 = -2 remainder 1, the remainder
    // taking the dividend's sign.
    Fixed<int8_t> a({-7, 7}), b({3, -3});
    kit::Result q(i8_div(a.view, b.view)), m(i8_mod(a.view, b.view));
    EXPECT_EQ(values_of<int16_t>(q.r), (std::vector<int16_t>{-2, -2}));
    EXPECT_EQ(values_of<int16_t>(m.r), (std::vector<int16_t>{-1, 1}));
  }
  {
    // A constant divisor of 7 takes the multiply-and-shift path.
    Fixed<int16_t> a({-7, -6, 6, 7, -32768});
    // A one-element buffer with an all-zero selection makes every row read 7; -32768 / 7 =
    // -4681.14 truncates to -4681 and -6 / 7 to 0.
    const int16_t seven = 7;
    const uint32_t zero_sel[5] = {0, 0, 0, 0, 0};
    TolvekVector b;
    b.data = &seven;
    b.selection = zero_sel;
    b.data_length = 1;
    b.length = 5;
    kit::Result r(i16_div(a.view, b));
    EXPECT_EQ(values_of<int32_t>(r.r), (std::vector<int32_t>{-1, 0, 0, 1, -4681}));
  }
}

// x86 traps on a zero divisor and on MIN / -1: both are guarded on every row
// that is computed, null rows included, and only a row valid on both sides
// raises.
TEST(NarrowArith, DivisionGuardsEveryComputedRow) {
  using namespace tolvek::ops;
  {
    // Row 0 is null with divisor 0: it is guarded, stores 0 and raises nothing; row 1 gives 6 / 2
    // = 3 and 6 % 2 = 0.
    Fixed<int8_t> a({5, 6}, {0}), b({0, 2});
    kit::Result q(i8_div(a.view, b.view)), m(i8_mod(a.view, b.view));
    EXPECT_EQ(values_of<int16_t>(q.r), (std::vector<int16_t>{0, 3}));
    EXPECT_EQ(values_of<int16_t>(m.r), (std::vector<int16_t>{0, 0}));
  }
  {
    // With row 0 valid the same divisor raises, and the message names the result width, INT16.
    Fixed<int8_t> a({5, 6}), b({0, 2});
    kit::expect_throw<std::domain_error>([&] { kit::Result r(i8_div(a.view, b.view)); },
                                         "INT16 division by zero: the divisor is 0 " + kEm + " fail loud, never a silent 0");
    kit::expect_throw<std::domain_error>([&] { kit::Result r(i8_mod(a.view, b.view)); },
                                         "INT16 modulo by zero: the divisor is 0 " + kEm + " fail loud, never a silent 0");
  }
  {
    // The minimum by -1, valid and null, in every width: no trap, the positive magnitude.
    Fixed<int8_t> a8({-128, -128}, {1}), m8({-1, -1});
    // -128 / -1 = 128 fits int16 and the remainder is 0; null row 1 stores the same values.
    kit::Result q8(i8_div(a8.view, m8.view)), r8(i8_mod(a8.view, m8.view));
    EXPECT_EQ(values_of<int16_t>(q8.r), (std::vector<int16_t>{128, 128}));
    EXPECT_EQ(values_of<int16_t>(r8.r), (std::vector<int16_t>{0, 0}));
    // INT32_MIN / -1 = 2^31, representable only in the INT64 result.
    Fixed<int32_t> a32({INT32_MIN, INT32_MIN}, {0}), m32({-1, -1});
    kit::Result q32(i32_div(a32.view, m32.view)), r32(i32_mod(a32.view, m32.view));
    EXPECT_EQ(values_of<int64_t>(q32.r), (std::vector<int64_t>{2147483648LL, 2147483648LL}));
    EXPECT_EQ(values_of<int64_t>(r32.r), (std::vector<int64_t>{0, 0}));
    kit::Result s16(i16_div_scalar(Fixed<int16_t>({-32768}).view, -1));
    EXPECT_EQ(values_of<int32_t>(s16.r), std::vector<int32_t>{32768});
  }
  {
    // A zero scalar: all-null rows keep zeros; one valid row raises.
    Fixed<int8_t> nulls({3, 4}, {0, 1});
    // Every row is null, so a zero scalar stores zeros and raises nothing.
    kit::Result r(i8_div_scalar(nulls.view, 0));
    EXPECT_EQ(values_of<int16_t>(r.r), (std::vector<int16_t>{0, 0}));
    // One valid row is enough to raise; the int32 row names INT64.
    kit::expect_throw<std::domain_error>([] { kit::Result x(i32_mod_scalar(Fixed<int32_t>({3}).view, 0)); },
                                         "INT64 modulo by zero: the divisor is 0 " + kEm + " fail loud, never a silent 0");
    // Scalars beyond the element's range are used unchanged.
    kit::Result q(i8_div_scalar(Fixed<int8_t>({100, -100}).view, 1000));
    // 100 / 1000 truncates to 0 in both signs.
    EXPECT_EQ(values_of<int16_t>(q.r), (std::vector<int16_t>{0, 0}));
    // No int8 value reaches the magnitude of INT64_MIN, so the remainder is the dividend itself
    // and the quotient is 0.
    kit::Result m(i8_mod_scalar(Fixed<int8_t>({100, -128}).view, INT64_MIN));
    EXPECT_EQ(values_of<int16_t>(m.r), (std::vector<int16_t>{100, -128}));
    kit::Result z(i8_div_scalar(Fixed<int8_t>({100, -128}).view, INT64_MIN));
    EXPECT_EQ(values_of<int16_t>(z.r), (std::vector<int16_t>{0, 0}));
  }
}

// Every pair of 8-bit values, signed and unsigned, through both paths: the
// vector step divides in floats, so each quotient and remainder is checked
// against integer division. Rows whose divisor is 0 are null (they store 0);
// five rows past the 2^16 pairs leave a tail shorter than a step.
template <class T>
void check_every_byte_pair(uint32_t type) {
  using W = std::conditional_t<std::is_signed_v<T>, int16_t, uint16_t>;
  std::vector<T> xs, ys;
  std::vector<uint32_t> nulls;
  // x is i >> 8 and y is the low byte; the five rows past 2^16 wrap x to 0 and give y = 0..4.
  for (uint32_t i = 0; i < (1u << 16) + 5; ++i) {
    xs.push_back(static_cast<T>(i >> 8));
    ys.push_back(static_cast<T>(i));
    // y == 0 occurs at i = 0, 256, ..., 65280 and 65536: 257 null rows, all on b.
    if (ys.back() == 0) nulls.push_back(i);
  }
  Fixed<T> a(xs), b(ys, nulls);
  for (Op op : {Op::kDiv, Op::kMod}) {
    kit::for_each_simd_path([&](bool portable) {
      kit::Result r(kit::binary_slot(row(type), op)(a.view, b.view));
      const std::vector<W> got = values_of<W>(r.r);
      for (size_t i = 0; i < xs.size(); ++i) {
        // Both sides are widened to int32, so -128 by -1 yields 128 and the unsigned case never
        // sees y == -1.
        const int32_t x = xs[i], y = ys[i];
        const int32_t want = y == 0 ? 0 : y == -1 ? (op == Op::kMod ? 0 : -x) : op == Op::kMod ? x % y : x / y;
        // Stops at the first wrong row per op and path, keeping the report to one line.
        if (got[i] != static_cast<W>(want)) {
          ADD_FAILURE() << narrow_oracle::op_word(op) << (portable ? " portable" : " vector") << ": " << x << " by "
                        << y << " gave " << got[i] << ", not " << want;
          break;
        }
      }
    });
  }
}

TEST(NarrowArith, EveryPairOfBytesDividesExactly) {
  check_every_byte_pair<int8_t>(INT8);
  check_every_byte_pair<uint8_t>(UINT8);
}

// The scalar kernels raise for the first valid row out of range; a null row
// out of range keeps its reduced value.
TEST(NarrowArith, ScalarOverflowNamesTheWidthAndSkipsNullRows) {
  using namespace tolvek::ops;
  // Builds the expected overflow message, which names the result width twice.
  const auto overflow = [](const char* w, const char* op) {
    return std::string(w) + " " + op + " overflow: exact integer result exceeds " + w + " " + kEm +
           " fail loud, never a wrapped answer";
  };
  // 127 + 32640 = 32767 is exactly INT16 max; 32641 exceeds it by one.
  kit::Result ok(i8_add_scalar(Fixed<int8_t>({127}).view, 32640));
  EXPECT_EQ(values_of<int16_t>(ok.r), std::vector<int16_t>{32767});
  kit::expect_throw<std::overflow_error>([] { kit::Result r(i8_add_scalar(Fixed<int8_t>({127}).view, 32641)); },
                                         overflow("INT16", "addition"));
  // The null row keeps 32768 reduced modulo 2^16 and read as signed: -32768.
  kit::Result null_row(i8_add_scalar(Fixed<int8_t>({127}, {0}).view, 32641));
  EXPECT_EQ(values_of<int16_t>(null_row.r), std::vector<int16_t>{-32768});
  kit::Result wide(i16_mul_scalar(Fixed<int16_t>({-32768}).view, 65536));
  EXPECT_EQ(values_of<int32_t>(wide.r), std::vector<int32_t>{INT32_MIN});
  kit::expect_throw<std::overflow_error>(
      [] { kit::Result r(i16_mul_scalar(Fixed<int16_t>({-32768}).view, -65536)); }, overflow("INT32", "multiplication"));
  // 0 + INT64_MAX fits; in the next call row 1 gives 1 + INT64_MAX, which leaves int64 after row 0
  // passes.
  kit::Result top(i32_add_scalar(Fixed<int32_t>({0}).view, INT64_MAX));
  EXPECT_EQ(values_of<int64_t>(top.r), std::vector<int64_t>{INT64_MAX});
  kit::expect_throw<std::overflow_error>([] { kit::Result r(i32_add_scalar(Fixed<int32_t>({0, 1}).view, INT64_MAX)); },
                                         overflow("INT64", "addition"));
  // -2 - INT64_MAX = -2^63 - 1, one below INT64_MIN.
  kit::expect_throw<std::overflow_error>([] { kit::Result r(i32_sub_scalar(Fixed<int32_t>({-2}).view, INT64_MAX)); },
                                         overflow("INT64", "subtraction"));
  // 2^62 times 2 leaves 64 bits: still the INT16 overflow.
  kit::Result zero(i8_mul_scalar(Fixed<int8_t>({0}).view, int64_t{1} << 62));
  // 0 x 2^62 = 0, so the huge scalar alone raises nothing.
  EXPECT_EQ(values_of<int16_t>(zero.r), std::vector<int16_t>{0});
  // 1 x 2^62 fits int64 but not int16; 2 x 2^62 = 2^63 leaves int64; both report the INT16
  // overflow.
  for (int8_t x : {1, 2}) {
    kit::expect_throw<std::overflow_error>(
        [x] { kit::Result r(i8_mul_scalar(Fixed<int8_t>({x}).view, int64_t{1} << 62)); }, overflow("INT16", "multiplication"));
  }
  // Only the valid row counts: null rows 0 and 2 are out of range, row 1 fits.
  kit::Result mixed(i8_sub_scalar(Fixed<int8_t>({-128, 0, 127}, {0, 2}).view, 32700));
  // Row 1 gives 0 - 32700 = -32700; null row 0 gives -128 - 32700 = -32828, out of range yet
  // silent.
  EXPECT_EQ(values_of<int16_t>(mixed.r)[1], -32700);
}

TEST(NarrowArith, LengthMismatchAndEmptyInputs) {
  using namespace tolvek::ops;
  Fixed<int16_t> three({1, 2, 3}), four({1, 2, 3, 4});
  // The messages name the shared fixed_int_ kernel rather than the width, so i8, i16 and i32
  // entries share a text.
  const struct {
    BinaryFn fn;
    const char* message;
  } cases[] = {{i16_add, "fixed_int_add: length mismatch"}, {i16_sub, "fixed_int_sub: length mismatch"},
               {i16_mul, "fixed_int_mul: length mismatch"}, {i16_div, "fixed_int_div: length mismatch"},
               {i16_mod, "fixed_int_mod: length mismatch"}, {i8_mul, "fixed_int_mul: length mismatch"},
               {i32_mod, "fixed_int_mod: length mismatch"}};
  for (const auto& c : cases) {
    kit::expect_throw<std::invalid_argument>([&] { kit::Result r(c.fn(three.view, four.view)); }, c.message);
  }
  // 0 rows: a one-element buffer; two operands never keep a bitmap, one operand copies one byte.
  const uint8_t bits = 0xFF;
  // Non-null data and an all-set bitmap show which validity form each arity keeps at 0 rows.
  TolvekVector empty;
  empty.selection = tolvek_identity_sel(0);
  int32_t spare = 0;
  empty.data = &spare;
  empty.validity = &bits;
  kit::Result sum(i32_add(empty, empty));
  EXPECT_EQ(sum->validity, nullptr);
  EXPECT_EQ(sum->length, 0u);
  EXPECT_NE(sum->data, nullptr);
  kit::Result neg(i32_neg(empty));
  ASSERT_NE(neg->validity, nullptr);
  // Negation widens int32 to INT64 even for 0 rows.
  EXPECT_EQ(neg->type, static_cast<uint32_t>(INT64));
}

// Each kernel kind, two-column, division, scalar and negation, runs under the kit's
// allocation-failure check.
TEST(NarrowArith, AllocationFailuresLeaveNothing) {
  using namespace tolvek::ops;
  kit::Column<int16_t> a(kit::Case{kit::Shape::kDense, kit::Validity::kRandom, 100, 3});
  kit::Column<int16_t> b(kit::Case{kit::Shape::kWide, kit::Validity::kRandom, 100, 4}, nonzero_values<int16_t>());
  kit::expect_alloc_failures_clean([&] { kit::Result r(i16_add(a.view, b.view)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(i16_div(a.view, b.view)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(i16_mul_scalar(a.view, 3)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(i16_neg(a.view)); });
}
