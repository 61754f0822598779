// Bitwise kernels of the four signed integer rows against the row rules over
// the shape x validity x length table: shifts by the width or more and on null
// rows, the first failing valid row, and the kept validity bitmaps.
#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

#include "kernels/kit.h"
#include "kernels/narrow_oracle.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/narrow_kernels.h"

namespace {

enum class Bit { kAnd, kOr, kXor, kShl, kShr };

// Any op other than AND or OR gives XOR, so only the three logical ops belong here; the cast
// undoes the promotion to int.
template <class T>
T logical(Bit op, T x, T y) {
  return static_cast<T>(op == Bit::kAnd ? (x & y) : op == Bit::kOr ? (x | y) : (x ^ y));
}

// The shift rule: null rows 0 without reading the count; a valid count below
// the width shifts; otherwise the call fails.
template <class T>
struct ShiftOutcome {
  bool fails = false;
  std::vector<T> values;
};
// Walks rows in order and stops at the first valid row whose count is out of range, as the kernel
// raises there; rows after it are never needed.
template <class T>
ShiftOutcome<T> shifts(const TolvekVector& a, const TolvekVector& b, bool left) {
  using U = std::make_unsigned_t<T>;
  ShiftOutcome<T> o;
  for (uint32_t i = 0; i < a.length; ++i) {
    if (!narrow_oracle::valid_both(a, b, i)) {
      o.values.push_back(0);
      continue;
    }
    // Read through the unsigned type of the same width, so a negative count is huge: an int8 count
    // of -1 becomes 255, which is 8 or more and fails.
    const uint64_t k = static_cast<U>(kit::row_value<T>(b, i));
    if (k >= sizeof(T) * 8) {
      o.fails = true;
      return o;
    }
    const T x = kit::row_value<T>(a, i);
    // Left: multiply by 2^k in 128 bits and keep the low bits; right: floor division by 2^k.
    if (left) {
      // For int8 127 shifted by 1: 254 in 128 bits, whose low eight bits read as -2, as
      // ShiftCountsAtAndBeyondTheWidth expects.
      o.values.push_back(narrow_oracle::reduced<T>(static_cast<__int128>(x) * (static_cast<__int128>(1) << k)));
    } else {
      const __int128 p = static_cast<__int128>(1) << k;
      __int128 q = x / p;
      // Division truncates toward zero, so a negative x with a remainder steps down to the floor:
      // -5 by 2 gives -2, then -3.
      if (x % p != 0 && x < 0) --q;
      o.values.push_back(static_cast<T>(q));
    }
  }
  return o;
}

// Counts mostly in range, sometimes the width, beyond it or negative.
template <class T>
kit::ValueSource<T> counts() {
  return [](kit::Rng& rng) -> T {
    // Picks 0, 1 and 2 each come up once in 40 draws; the rest are uniform in [0, width).
    const uint64_t pick = rng() % 40;
    if (pick == 0) return static_cast<T>(sizeof(T) * 8);
    if (pick == 1) return static_cast<T>(-1);
    if (pick == 2) return static_cast<T>(100);
    return static_cast<T>(rng() % (sizeof(T) * 8));
  };
}
// Counts always in range.
template <class T>
kit::ValueSource<T> good_counts() {
  // No row can fail, so every case also reaches the value path of both shifts.
  return [](kit::Rng& rng) -> T { return static_cast<T>(rng() % (sizeof(T) * 8)); };
}

const OpsRow& row(uint32_t type) { return *g_ops_table().row(type); }

template <class T>
void check_table(uint32_t type) {
  const OpsRow& r = row(type);
  // The body runs once for each path for_each_simd_path offers; its flag is not used here.
  kit::for_each_simd_path([&](bool) {
    for (const kit::Case& c : kit::all_cases(51)) {
      SCOPED_TRACE(c.name());
      kit::Column<T> a(c);
      // b and both count columns follow the partner case, so all take the same shape and validity
      // pattern.
      const kit::Case pc = narrow_oracle::partner(c);
      kit::Column<T> b(pc);
      const auto validity = narrow_oracle::combined(a.view, b.view, false);
      for (Bit op : {Bit::kAnd, Bit::kOr, Bit::kXor}) {
        std::vector<T> want;
        // Expected for every row, null ones included, since the kernels compute null rows too.
        for (uint32_t i = 0; i < c.length; ++i)
          want.push_back(logical(op, kit::row_value<T>(a.view, i), kit::row_value<T>(b.view, i)));
        auto fn = op == Bit::kAnd ? r.bitwise_and : op == Bit::kOr ? r.bitwise_or : r.bitwise_xor;
        kit::Result res(fn(a.view, b.view));
        narrow_oracle::expect_dense(res.r, want, validity, type);
      }
      std::vector<T> nots;
      for (uint32_t i = 0; i < c.length; ++i) nots.push_back(static_cast<T>(~kit::row_value<T>(a.view, i)));
      kit::Result res(r.bitwise_not(a.view));
      // NOT keeps the input's validity unchanged.
      narrow_oracle::expect_dense(res.r, nots, narrow_oracle::copied(a.view), type);

      for (bool any_count : {true, false}) {
        // The first pass may draw out-of-range counts and so expect a throw; the second keeps all
        // counts in range.
        kit::Column<T> k(pc, any_count ? counts<T>() : good_counts<T>());
        for (bool left : {true, false}) {
          SCOPED_TRACE(left ? "shl" : "shr");
          const auto want = shifts<T>(a.view, k.view, left);
          auto fn = left ? r.bitwise_shl : r.bitwise_shr;
          if (want.fails) {
            kit::expect_throw<std::invalid_argument>(
                [&] { kit::Result x(fn(a.view, k.view)); },
                left ? "bitwise_shl: shift count out of range" : "bitwise_shr: shift count out of range");
          } else {
            kit::Result x(fn(a.view, k.view));
            narrow_oracle::expect_dense(x.r, want.values, narrow_oracle::combined(a.view, k.view, false), type);
          }
        }
      }
    }
  });
}

// Owns a dense column and its view with an identity selection; the view points into data and
// validity, so a Fixed must not be copied or moved once built.
template <class T>
struct Fixed {
  std::vector<T> data;
  std::vector<uint8_t> validity;
  TolvekVector view;
  Fixed(std::vector<T> values, int null_row = -1) : data(std::move(values)) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    view.data = data.data();
    view.selection = tolvek_identity_sel(n);
    view.data_length = view.length = n;
    view.flags = SEL_IDENTITY | SEL_PERMUTATION;
    if (null_row >= 0) {
      validity.assign((n + 7) / 8, 0xFF);
      // Row bits run from the low bit of each byte: null_row 0 turns byte 0 into 0xFE.
      validity[null_row / 8] &= static_cast<uint8_t>(~(1u << (null_row % 8)));
      view.validity = validity.data();
    }
  }
};
template <class T>
std::vector<T> values_of(const VecResult& r) {
  const T* d = static_cast<const T*>(r.data);
  return std::vector<T>(d, d + r.length);
}

}  // namespace

TEST(Bitwise, MatchesTheRowRules) {
  check_table<int8_t>(INT8);
  check_table<int16_t>(INT16);
  check_table<int32_t>(INT32);
  check_table<int64_t>(INT64);
}

// Counts of the width or more never reach a shift instruction: they raise on a
// valid row and give 0 on a null row.
TEST(Bitwise, ShiftCountsAtAndBeyondTheWidth) {
  using namespace tolvek::ops;
  const std::string shl = "bitwise_shl: shift count out of range", shr = "bitwise_shr: shift count out of range";
  // 64 shifted by 1 is 128, which wraps to -128; 127 gives -2; 1 by 7 gives -128.
  kit::Result a(i8_bitwise_shl(Fixed<int8_t>({64, 127, 1}).view, Fixed<int8_t>({1, 1, 7}).view));
  EXPECT_EQ(values_of<int8_t>(a.r), (std::vector<int8_t>{-128, -2, -128}));
  // Shifts right round toward minus infinity: -128 by 7 is -1, -8 by 1 is -4, 64 by 6 is 1.
  kit::Result b(i8_bitwise_shr(Fixed<int8_t>({-128, -8, 64, -1}).view, Fixed<int8_t>({7, 1, 6, 7}).view));
  EXPECT_EQ(values_of<int8_t>(b.r), (std::vector<int8_t>{-1, -4, 1, -1}));
  kit::expect_throw<std::invalid_argument>(
      [] { kit::Result r(i8_bitwise_shl(Fixed<int8_t>({1}).view, Fixed<int8_t>({8}).view)); }, shl);
  // A count of 8 fails for int8 but is in range for int16.
  kit::Result wide(i16_bitwise_shl(Fixed<int16_t>({1}).view, Fixed<int16_t>({8}).view));
  EXPECT_EQ(values_of<int16_t>(wide.r), std::vector<int16_t>{256});
  kit::Result top(i32_bitwise_shl(Fixed<int32_t>({1}).view, Fixed<int32_t>({31}).view));
  EXPECT_EQ(values_of<int32_t>(top.r), std::vector<int32_t>{INT32_MIN});
  kit::expect_throw<std::invalid_argument>(
      [] { kit::Result r(i32_bitwise_shl(Fixed<int32_t>({1}).view, Fixed<int32_t>({32}).view)); }, shl);
  kit::expect_throw<std::invalid_argument>(
      [] { kit::Result r(i64_bitwise_shr(Fixed<int64_t>({1}).view, Fixed<int64_t>({64}).view)); }, shr);
  // Negative counts read as huge unsigned counts, in every width.
  kit::expect_throw<std::invalid_argument>(
      [] { kit::Result r(i16_bitwise_shr(Fixed<int16_t>({1}).view, Fixed<int16_t>({-1}).view)); }, shr);
  kit::expect_throw<std::invalid_argument>(
      [] { kit::Result r(i64_bitwise_shl(Fixed<int64_t>({1}).view, Fixed<int64_t>({-1}).view)); }, shl);
  // A count of 100 on a row null on either side: 0, no error; the validity keeps the null.
  kit::Result null_a(i8_bitwise_shl(Fixed<int8_t>({5, 3}, 0).view, Fixed<int8_t>({100, 2}).view));
  EXPECT_EQ(values_of<int8_t>(null_a.r), (std::vector<int8_t>{0, 12}));
  ASSERT_NE(null_a->validity, nullptr);
  // Bit 0 clear for the null row, bit 1 set: the low two bits read 0x02.
  EXPECT_EQ(null_a->validity[0] & 3, 0x02);
  kit::Result null_b(i64_bitwise_shr(Fixed<int64_t>({-5, -3}).view, Fixed<int64_t>({1, 100}, 1).view));
  EXPECT_EQ(values_of<int64_t>(null_b.r), (std::vector<int64_t>{-3, 0}));
  // The first valid bad row raises even after good rows.
  kit::expect_throw<std::invalid_argument>(
      [] { kit::Result r(i32_bitwise_shr(Fixed<int32_t>({8, 8, 8}, 0).view, Fixed<int32_t>({40, 1, 33}).view)); }, shr);
}

TEST(Bitwise, ValidityMessagesAndEmptyInputs) {
  using namespace tolvek::ops;
  // Null rows are computed all the same; the AND of two all-valid bitmaps stays a bitmap.
  Fixed<int8_t> a({12, 10}, 1), b({10, 6}, 0);
  kit::Result r(i8_bitwise_and(a.view, b.view));
  EXPECT_EQ(values_of<int8_t>(r.r), (std::vector<int8_t>{8, 2}));
  ASSERT_NE(r->validity, nullptr);
  EXPECT_EQ(r->validity[0] & 3, 0);
  // One all-ones byte covers both rows of each input.
  std::vector<uint8_t> ones = {0xFF};
  Fixed<int16_t> x({1, 2}), y({3, 4});
  x.view.validity = ones.data();
  y.view.validity = ones.data();
  kit::Result all_valid(i16_bitwise_or(x.view, y.view));
  ASSERT_NE(all_valid->validity, nullptr);
  EXPECT_EQ(all_valid->validity[0], 0xFF);
  kit::Result nots(i64_bitwise_not(Fixed<int64_t>({0, -1}).view));
  EXPECT_EQ(values_of<int64_t>(nots.r), (std::vector<int64_t>{-1, 0}));

  const struct {
    BinaryFn fn;
    const char* message;
  } mismatches[] = {{i8_bitwise_and, "bi_and_tmpl: length mismatch"}, {i16_bitwise_or, "bi_or_tmpl: length mismatch"},
                    {i32_bitwise_xor, "bi_xor_tmpl: length mismatch"}, {i64_bitwise_xor, "bi_xor_tmpl: length mismatch"},
                    {i8_bitwise_shl, "bitwise_shl: length mismatch"}, {i64_bitwise_shr, "bitwise_shr: length mismatch"}};
  // Both views share a selection built for 3 rows; only the lengths, 2 and 3, differ.
  std::vector<int64_t> two(2), three(3);
  TolvekVector v2, v3;
  v2.data = two.data();
  v3.data = three.data();
  v2.selection = v3.selection = tolvek_identity_sel(3);
  v2.length = v2.data_length = 2;
  v3.length = v3.data_length = 3;
  for (const auto& m : mismatches)
    kit::expect_throw<std::invalid_argument>([&] { kit::Result z(m.fn(v2, v3)); }, m.message);

  // 0 rows: a one-element buffer; a one-byte validity when an input has one.
  TolvekVector empty = v2;
  empty.length = empty.data_length = 0;
  kit::Result none(i32_bitwise_xor(empty, empty));
  EXPECT_EQ(none->validity, nullptr);
  EXPECT_NE(none->data, nullptr);
  empty.validity = ones.data();
  // With a validity on an input, even zero rows yield a bitmap.
  kit::Result one_byte(i32_bitwise_shl(empty, empty));
  EXPECT_NE(one_byte->validity, nullptr);

  kit::Column<int32_t> p(kit::Case{kit::Shape::kDense, kit::Validity::kRandom, 50, 1});
  // In-range counts, so an allocation failure is the only way the shift can fail.
  kit::Column<int32_t> q(kit::Case{kit::Shape::kDictionary, kit::Validity::kRandom, 50, 2}, good_counts<int32_t>());
  kit::expect_alloc_failures_clean([&] { kit::Result z(i32_bitwise_shl(p.view, q.view)); });
  kit::expect_alloc_failures_clean([&] { kit::Result z(i32_bitwise_and(p.view, q.view)); });
  kit::expect_alloc_failures_clean([&] { kit::Result z(i32_bitwise_not(p.view)); });
}
