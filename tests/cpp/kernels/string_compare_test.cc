// String comparison with a scalar, between vectors, and the range predicate,
// against the memcmp oracle over every shape, validity and length of the kit,
// and over columns large enough for the rows to be requested ahead, on the
// processor's paths and the portable ones.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kernels/kit.h"
#include "kernels/shared_identity.h"
#include "kernels/string_columns.h"
#include "kernels/string_oracle.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/string_kernels.h"

using namespace tolvek::ops;
using namespace std::string_literals;

namespace {

// Scalars and bounds around the pool: empty, zero bytes, equal 4- and 12-byte
// prefixes, exactly 12 and 13 bytes, bytes above 0x7F.
const std::vector<std::string> kScalars = {
    ""s, "\0"s, "ab\0"s, "abcd"s, "abcdefghijkl"s, "abcdefghijkl\0"s, "abcdefghijklm"s,
    "abcdefghijklmnopqrstuvwxyz"s, "abcd\xff"s, "\xc3\xa9"s, "\xff\xff\xff\xff\xff"s,
};
// Every code, and three that act as LE.
const int kOps[] = {0, 1, 2, 3, 4, 5, 6, 255, -1};

kit::Result compare_scalar(const TolvekVector& v, const strcol::Scalar& s, int op) {
  return kit::Result(g_ops_table().row(v.type)->compare_scalar_str(v, s.slot, s.bytes(), op));
}

}  // namespace

// Dense cases also through the shared identity selection; the order keys
// of eight rows at once (AVX2) and the portable row-by-row path alike.
TEST(StringCompareScalar, MatchesOracleOverEveryShapeValidityAndLength) {
  kit::for_each_simd_path([](bool) {
    for (const kit::Case& c : kit::all_cases()) {
      strcol::Column col(c);
      SCOPED_TRACE(c.name());
      const string_oracle::Rows rows = string_oracle::rows(col.view);
      std::vector<TolvekVector> views = {col.view};
      if (shared_identity::has_twin(c)) views.push_back(shared_identity::twin(col.view));
      for (const TolvekVector& view : views) {
        for (const std::string& s : kScalars) {
          strcol::Scalar scalar(s, 3);
          for (int op : kOps) {
            SCOPED_TRACE("op " + std::to_string(op) + " scalar size " + std::to_string(s.size()));
            kit::Result r = compare_scalar(view, scalar, op);
            kit::expect_bool_result(r.r, string_oracle::compare_scalar(rows, s, op), view.validity != nullptr);
            if (HasFailure()) return;
          }
        }
      }
    }
  });
}

TEST(StringCompareScalar, OrderEdgeCases) {
  struct Case {
    std::string row, scalar;
    int sign;  // row against scalar
  } cases[] = {
      {"ab"s, "ab\0"s, -1},                 // equal order keys and bytes; the shorter is smaller
      {""s, "\0"s, -1},                     // both keys 0, no common bytes
      {""s, ""s, 0},
      {"\xc3\xa9"s, "z"s, 1},               // bytes above 0x7F sort high
      {"abcdefghijklmnopqrst"s, "abcdefghijklmnopqrst"s, 0},
      {"abcdefghijklmnopqrst"s, "abcdefghijklmnopqrsu"s, -1},  // differ in the last byte only
      {"abcdefghijkl"s, "abcdefghijkl\0"s, -1},                // 12 against 13 bytes
      {"abcd\x80"s, "abcd\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f"s, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(kit::hex(reinterpret_cast<const uint8_t*>(k.row.data()), k.row.size()));
    CxxColumn col = builders::strings(VARCHAR, {k.row});
    // Long strings that match get different lane2 and offset lanes on each side.
    builders::set_long_lane2(col, 0x12345678u);
    strcol::Scalar scalar(k.scalar, 11);
    for (int op = 0; op <= 5; ++op) {
      kit::Result r = compare_scalar(col.view, scalar, op);
      const bool want = string_oracle::holds(k.sign, op);
      EXPECT_EQ(static_cast<const uint8_t*>(r->data)[0], want ? 1 : 0) << "op " << op;
    }
  }
}

TEST(StringCompareScalar, ConstantInputAnswersOnceUnderItsValidity) {
  std::vector<bool> valid(1000);
  for (size_t i = 0; i < valid.size(); ++i) valid[i] = i % 3 != 0;
  CxxColumn with = builders::strings_constant(VARCHAR, "abcdefghijklmnop", 1000, valid);
  CxxColumn without = builders::strings_constant(VARCHAR, "abcdefghijklmnop", 1000);
  strcol::Scalar scalar("abcdefghijklmnop", 7);

  kit::Result yes = compare_scalar(with.view, scalar, EQ);
  ASSERT_NE(yes->validity, nullptr);
  EXPECT_EQ(0, std::memcmp(yes->data, yes->validity, 128));
  EXPECT_EQ(0, std::memcmp(yes->validity, with.view.validity, 125));
  kit::Result no = compare_scalar(with.view, scalar, NE);
  EXPECT_EQ(std::vector<uint8_t>(128, 0),
            std::vector<uint8_t>(static_cast<const uint8_t*>(no->data), static_cast<const uint8_t*>(no->data) + 128));
  kit::Result all = compare_scalar(without.view, scalar, GE);
  EXPECT_EQ(all->validity, nullptr);
  const auto* bits = static_cast<const uint8_t*>(all->data);
  for (int j = 0; j < 125; ++j) ASSERT_EQ(bits[j], 0xFF) << j;
  for (int j = 125; j < 128; ++j) ASSERT_EQ(bits[j], 0x00) << j;
}

// A word of 64 null rows is never compared: here its rows select slots far
// outside the block, so reading one would fault.
TEST(StringCompareScalar, SkipsWordsOfSixtyFourNullRows) {
  for (bool dictionary : {false, true}) {
    SCOPED_TRACE(dictionary ? "dictionary path" : "row path");
    const uint32_t n = 70;
    std::vector<std::string> dict = {"abcdefghijklmnopq", "abcdefghijklmnopr", "b"};
    std::vector<uint32_t> codes(n, 0x40000000u);
    std::vector<bool> valid(n, false);
    for (uint32_t i = 64; i < n; ++i) {
      codes[i] = i % 3;
      valid[i] = true;
    }
    if (!dictionary) {
      while (dict.size() < n) dict.push_back("x");
    }
    CxxColumn col = builders::strings_dictionary(VARCHAR, dict, codes, valid);
    strcol::Scalar scalar("abcdefghijklmnopr", 2);
    // The dictionary path computes every physical value's answer, then
    // expands through the selection, skipping the null word as the row path does.
    for (int op = 0; op <= 5; ++op) {
      kit::Result r = compare_scalar(col.view, scalar, op);
      const auto* bits = static_cast<const uint8_t*>(r->data);
      for (int j = 0; j < 8; ++j) EXPECT_EQ(bits[j], 0) << j;
      uint8_t want = 0;
      for (uint32_t i = 64; i < n; ++i) {
        if (string_oracle::holds(string_oracle::compare(dict[codes[i]], scalar.value), op)) {
          want |= static_cast<uint8_t>(1u << (i - 64));
        }
      }
      EXPECT_EQ(bits[8], want) << "op " << op;
    }
  }
}

TEST(StringCompareScalar, FailedAllocationsLeaveNothingBehind) {
  for (kit::Shape shape : {kit::Shape::kDense, kit::Shape::kConstant, kit::Shape::kDictionary}) {
    strcol::Column col(kit::Case{shape, kit::Validity::kRandom, 129, 5});
    strcol::Scalar scalar("abcdefghijklm", 0);
    kit::expect_alloc_failures_clean([&] {
      kit::Result r = compare_scalar(col.view, scalar, LT);
    });
  }
}

// ---------------------------------------------------------------- vectors

TEST(StringCompareVector, MatchesOracleOverPairsOfShapes) {
  kit::for_each_simd_path([](bool) {
    const std::vector<kit::Case> cases = kit::all_cases();
    for (size_t a = 0; a < cases.size(); ++a) {
      // Pair each case with three others of the same length.
      for (size_t step : {1u, 7u, 13u}) {
        const kit::Case& ca = cases[a];
        const size_t per_length = kit::lengths().size();
        const kit::Case& cb = cases[(a + step * per_length) % cases.size()];
        ASSERT_EQ(ca.length, cb.length);
        strcol::Column lhs(ca), rhs(cb, VARBINARY);
        SCOPED_TRACE(ca.name() + " vs " + cb.name());
        const string_oracle::Rows lr = string_oracle::rows(lhs.view), rr = string_oracle::rows(rhs.view);
        const bool lv = lhs.view.validity != nullptr, rv = rhs.view.validity != nullptr;
        // Two dense sides also through the shared identity selection.
        std::vector<std::pair<TolvekVector, TolvekVector>> views = {{lhs.view, rhs.view}};
        if (shared_identity::has_twin(ca) && shared_identity::has_twin(cb)) {
          views.emplace_back(shared_identity::twin(lhs.view), shared_identity::twin(rhs.view));
        }
        for (const auto& [l, rv_view] : views) {
          for (int op : kOps) {
            kit::Result r(g_ops_table().row(VARCHAR)->compare_vector(l, rv_view, op));
            const kit::BoolRows want = string_oracle::compare_vector(lr, rr, op);
            // A constant side without validity goes to the scalar kernel, which
            // copies the other side's validity; otherwise one validity is copied
            // and two are ANDed, null when every row is valid.
            if (lv && rv) {
              kit::expect_bool_result(r.r, want, true, kit::kNullWhenAllValid);
            } else {
              kit::expect_bool_result(r.r, want, lv || rv);
            }
            if (HasFailure()) return;
          }
        }
      }
    }
  });
}

TEST(StringCompareVector, ConstantSidesWithoutValidityGoToTheScalarKernel) {
  strcol::Column rows(kit::Case{kit::Shape::kDense, kit::Validity::kRandom, 200, 9});
  CxxColumn constant = builders::strings_constant(VARCHAR, "abcdefghijklmnopqrstuvwxyz", 200);
  const TolvekStringBuffer* cb = static_cast<const TolvekStringBuffer*>(constant.view.data);
  for (int op : kOps) {
    kit::Result right(str_compare_vector(rows.view, constant.view, op));
    kit::Result scalar(str_compare_scalar(rows.view, cb->slots[0], cb->arena, op));
    EXPECT_EQ(0, std::memcmp(right->data, scalar->data, 32)) << op;
    // With the constant on the left the op is mirrored: lhs GT row is row LT lhs.
    kit::Result left(str_compare_vector(constant.view, rows.view, op));
    const int mirrored[] = {0, 1, 4, 5, 2, 3};
    const int m = static_cast<uint32_t>(op) <= 5 ? mirrored[op] : 3;
    kit::Result mirror(str_compare_scalar(rows.view, cb->slots[0], cb->arena, m));
    EXPECT_EQ(0, std::memcmp(left->data, mirror->data, 32)) << op;
  }
}

TEST(StringCompareVector, LengthMismatchAndEmptyOperands) {
  CxxColumn three = builders::strings(VARCHAR, {"a", "b", "c"});
  CxxColumn four = builders::strings(VARCHAR, {"a", "b", "c", "d"});
  kit::expect_throw<std::invalid_argument>([&] { str_compare_vector(three.view, four.view, EQ); },
                                           "str_compare_vector: operand lengths must match");
  CxxColumn empty = builders::strings(VARCHAR, {});
  kit::Result r(str_compare_vector(empty.view, empty.view, EQ));
  EXPECT_EQ(r->length, 0u);
  EXPECT_EQ(0, std::memcmp(r->data, "\0\0\0\0\0\0\0\0", 8));
}

TEST(StringCompareVector, SkipsWordsNullOnEitherSide) {
  const uint32_t n = 72;
  std::vector<std::string> dict;
  for (uint32_t k = 0; k < n; ++k) dict.push_back("abcdefghijklmn" + std::to_string(k % 4));
  std::vector<uint32_t> poisoned(n), plain(n);
  std::vector<bool> left_valid(n, true), right_valid(n, true);
  for (uint32_t i = 0; i < n; ++i) {
    plain[i] = i;
    poisoned[i] = i < 64 ? 0x40000000u : i;
    if (i < 64) right_valid[i] = false;  // null on the right only
  }
  CxxColumn lhs = builders::strings_dictionary(VARCHAR, dict, poisoned, left_valid);
  CxxColumn rhs = builders::strings_dictionary(VARCHAR, dict, plain, right_valid);
  kit::Result r(str_compare_vector(lhs.view, rhs.view, EQ));
  const auto* bits = static_cast<const uint8_t*>(r->data);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(bits[j], 0);
  EXPECT_EQ(bits[8], 0xFF);
  ASSERT_NE(r->validity, nullptr);
  EXPECT_EQ(r->validity[7], 0);
  EXPECT_EQ(r->validity[8], 0xFF);
}

TEST(StringCompareVector, FailedAllocationsLeaveNothingBehind) {
  // Table path (2 x 3 values over 6 rows) and row path, with validity on both sides.
  CxxColumn l = builders::strings_dictionary(VARCHAR, {"abcdefghijklmnop", "b"}, {0, 1, 0, 1, 0, 1},
                                             {true, true, false, true, true, true});
  CxxColumn r = builders::strings_dictionary(VARCHAR, {"a", "abcdefghijklmnop", "c"}, {0, 1, 2, 0, 1, 2},
                                             {true, false, true, true, true, true});
  kit::expect_alloc_failures_clean([&] { kit::Result x(str_compare_vector(l.view, r.view, LE)); });
  strcol::Column a(kit::Case{kit::Shape::kWide, kit::Validity::kRandom, 65, 3});
  strcol::Column b(kit::Case{kit::Shape::kPermutation, kit::Validity::kRuns64, 65, 4});
  kit::expect_alloc_failures_clean([&] { kit::Result x(str_compare_vector(a.view, b.view, GT)); });
}

// ---------------------------------------------------------------- range

TEST(StringBetween, MatchesOracleOverEveryShapeValidityAndLength) {
  const std::vector<std::pair<std::string, std::string>> bounds = {
      {"abc"s, "abc"s},
      {"abc"s, "z"s},
      {""s, "abcdefghijkl\0"s},
      {"abcdefghijklm"s, "abcdefghijklmnopqrstuvwxyz"s},
      {"\x7f"s, "\xff\xff\xff\xff\xff"s},
      {"z"s, "a"s},  // lower above upper
  };
  kit::for_each_simd_path([&](bool) {
    for (const kit::Case& c : kit::all_cases()) {
      strcol::Column col(c, STRING_ALIAS_63);
      SCOPED_TRACE(c.name());
      const string_oracle::Rows rows = string_oracle::rows(col.view);
      std::vector<TolvekVector> views = {col.view};
      if (shared_identity::has_twin(c)) views.push_back(shared_identity::twin(col.view));
      for (const TolvekVector& view : views) {
        for (const auto& [lo, hi] : bounds) {
          strcol::Scalar lower(lo, 1), upper(hi, 9);
          for (bool li : {true, false}) {
            for (bool ui : {true, false}) {
              kit::Result r(g_ops_table().row(STRING_ALIAS_63)->between_str(view, lower.slot, lower.bytes(),
                                                                            upper.slot, upper.bytes(), li, ui));
              kit::expect_bool_result(r.r, string_oracle::between(rows, lo, hi, li, ui), view.validity != nullptr);
              if (HasFailure()) return;
            }
          }
        }
      }
    }
  });
}

TEST(StringBetween, BoundEdgeCases) {
  CxxColumn col = builders::strings(VARCHAR, {"abc"s, "abc\0"s, "z"s, ""s, "ab"s, "abd"s});
  strcol::Scalar abc("abc"), z("z"), empty("");
  auto bits = [&](const strcol::Scalar& lo, const strcol::Scalar& hi, bool li, bool ui) {
    kit::Result r(str_between(col.view, lo.slot, lo.bytes(), hi.slot, hi.bytes(), li, ui));
    return static_cast<const uint8_t*>(r->data)[0];
  };
  EXPECT_EQ(bits(abc, abc, true, true), 0b000001);
  EXPECT_EQ(bits(abc, abc, true, false), 0);
  EXPECT_EQ(bits(abc, abc, false, true), 0);
  EXPECT_EQ(bits(abc, z, false, true), 0b100110);  // "abc\0", "z" and "abd", not "abc"
  EXPECT_EQ(bits(empty, z, true, true), 0b111111);
  EXPECT_EQ(bits(empty, z, false, true), 0b110111);
  EXPECT_EQ(bits(z, abc, true, true), 0);
}

TEST(StringBetween, BinaryRowsHaveNoRangeKernel) {
  EXPECT_NE(g_ops_table().row(VARCHAR)->between_str, nullptr);
  EXPECT_NE(g_ops_table().row(STRING_ALIAS_63)->between_str, nullptr);
  EXPECT_EQ(g_ops_table().row(VARBINARY)->between_str, nullptr);
  EXPECT_EQ(g_ops_table().row(STRING_ALIAS_65)->between_str, nullptr);
}

TEST(StringBetween, FailedAllocationsLeaveNothingBehind) {
  strcol::Column col(kit::Case{kit::Shape::kDense, kit::Validity::kRandom, 77, 2});
  strcol::Scalar lo("abcd"), hi("abcdefghijklmnop", 4);
  kit::expect_alloc_failures_clean([&] {
    kit::Result r(str_between(col.view, lo.slot, lo.bytes(), hi.slot, hi.bytes(), true, false));
  });
}

// The order keys of eight rows at once decide most rows when few keys tie;
// when the first 64 rows mostly tie, the call goes on row by row. Both, with
// ties and non-ties on either side of row 64, against the oracle.
TEST(StringCompareScalar, OrderKeysThatTieAndThatDecide) {
  kit::for_each_simd_path([](bool) {
    for (bool ties_first : {true, false}) {
      SCOPED_TRACE(ties_first ? "ties first" : "ties later");
      std::vector<std::optional<std::string>> values;
      for (uint32_t i = 0; i < 200; ++i) {
        const bool tie = (i < 64) == ties_first;
        values.push_back(tie ? "abcd" + std::string(i % 17, static_cast<char>('a' + i % 5))
                             : std::string(1 + i % 9, static_cast<char>('A' + i % 50)));
      }
      CxxColumn col = builders::strings(VARCHAR, values);
      const string_oracle::Rows rows = string_oracle::rows(col.view);
      for (const std::string& s : {"abcdc"s, "abcdefghijklmnop"s}) {
        strcol::Scalar scalar(s, 2);
        for (int op : {GT, GE, LT, LE}) {
          kit::Result r = compare_scalar(col.view, scalar, op);
          kit::expect_bool_result(r.r, string_oracle::compare_scalar(rows, s, op), false);
        }
        kit::Result v(str_compare_vector(col.view, col.view, LT));
        kit::expect_bool_result(v.r, string_oracle::compare_vector(rows, rows, LT), false);
        strcol::Scalar upper("abcdz");
        kit::Result b(str_between(col.view, scalar.slot, scalar.bytes(), upper.slot, upper.bytes(), true, false));
        kit::expect_bool_result(b.r, string_oracle::between(rows, s, "abcdz", true, false), false);
      }
    }
  });
}

// ---------------------------------------------------------------- large inputs

// Columns past the size from which the row paths request slots and bytes
// ahead (1 MiB of slots), read directly and through selections, with and
// without nulls; bounds and scalars that share their first bytes with many
// rows, so the bytes are compared.
TEST(StringCompareLarge, RowPathsMatchTheOracle) {
  kit::for_each_simd_path([](bool) {
    const uint32_t n = 70000;
    uint64_t seed = 3300;
    for (kit::Shape shape : {kit::Shape::kDense, kit::Shape::kPermutation, kit::Shape::kWide}) {
      for (kit::Validity val : {kit::Validity::kNone, kit::Validity::kRandom}) {
        const kit::Case c{shape, val, n, ++seed}, d{shape, val, n, ++seed};
        SCOPED_TRACE(c.name());
        strcol::Column col(c), other(d);
        const string_oracle::Rows rows = string_oracle::rows(col.view), others = string_oracle::rows(other.view);
        std::vector<std::pair<TolvekVector, TolvekVector>> views = {{col.view, other.view}};
        if (shared_identity::has_twin(c)) {
          views.emplace_back(shared_identity::twin(col.view), shared_identity::twin(other.view));
        }
        const bool nulls = col.view.validity != nullptr;
        for (const auto& [v, w] : views) {
          for (const std::string& s : {"abcd"s, "abcdefghijklm"s}) {
            strcol::Scalar scalar(s, 5);
            for (int op : {EQ, NE, LT, GE}) {
              SCOPED_TRACE("op " + std::to_string(op) + " against " + s);
              kit::Result r = compare_scalar(v, scalar, op);
              kit::expect_bool_result(r.r, string_oracle::compare_scalar(rows, s, op), nulls);
            }
          }
          for (int op : {EQ, GT, LE}) {
            SCOPED_TRACE("vectors, op " + std::to_string(op));
            kit::Result r(str_compare_vector(v, w, op));
            kit::expect_bool_result(r.r, string_oracle::compare_vector(rows, others, op), nulls,
                                    kit::kNullWhenAllValid);
          }
          strcol::Scalar lower("abcd"), upper("abcdefghijklmnopqrstuvwxy", 2);
          kit::Result r(str_between(v, lower.slot, lower.bytes(), upper.slot, upper.bytes(), false, true));
          kit::expect_bool_result(r.r, string_oracle::between(rows, "abcd", "abcdefghijklmnopqrstuvwxy", false, true),
                                  nulls);
          if (HasFailure()) return;
        }
      }
    }
  });
}
