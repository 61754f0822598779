// String list membership against a set built from the row hashes of wanted
// strings, and the ordinal keys.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kernels/kit.h"
#include "kernels/string_columns.h"
#include "kernels/string_oracle.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/core/row_hash.h"
#include "tolvek/kernels/string_kernels.h"

using namespace tolvek::ops;
using namespace std::string_literals;

namespace {
// The set of the row hashes of `wanted`, as an engine builds it.
KestrumSet set_of(const std::vector<std::string>& wanted) {
  CxxColumn col = builders::strings(VARCHAR, std::vector<std::optional<std::string>>(wanted.begin(), wanted.end()));
  std::vector<uint64_t> h(wanted.size());
  tolvek_hash(col.view, h.data(), static_cast<uint32_t>(h.size()));
  KestrumSet set(wanted.size());
  for (uint64_t x : h) set.insert(x);
  return set;
}
}  // namespace

TEST(StringInList, MatchesOracleOverEveryShape) {
  std::vector<std::string> wanted;
  for (size_t k = 0; k < strcol::pool().size(); k += 3) wanted.push_back(strcol::pool()[k]);
  const std::set<std::string> members(wanted.begin(), wanted.end());
  const KestrumSet set = set_of(wanted);
  for (const kit::Case& c : kit::all_cases()) {
    strcol::Column col(c, STRING_ALIAS_63);
    SCOPED_TRACE(c.name());
    kit::BoolRows want(c.length);
    for (uint32_t i = 0; i < c.length; ++i) {
      if (kit::row_valid(col.view, i)) want.set(i, members.count(string_oracle::row_string(col.view, i)) != 0);
      else want.set_null(i);
    }
    kit::Result r(g_ops_table().row(STRING_ALIAS_63)->in_list(col.view, set));
    kit::expect_bool_result(r.r, want, col.view.validity != nullptr);
    if (HasFailure()) return;
  }
}

TEST(StringInList, DecidesByHashAndProbesOnlyWhatItMust) {
  // A null row is never a member, though its string is.
  CxxColumn col = builders::strings(VARCHAR, {"abcdefghijklmnopq"s, std::nullopt, "x"s});
  auto* h = reinterpret_cast<TolvekStringBuffer*>(const_cast<void*>(col.view.data));
  h->slots[1] = h->slots[0];
  kit::Result r(str_in_list(col.view, set_of({"abcdefghijklmnopq"s})));
  EXPECT_EQ(static_cast<const uint8_t*>(r->data)[0], 0b001);

  // Membership is the hash: a set holding nothing but a row's hash finds the row.
  std::vector<uint64_t> hashes(3);
  tolvek_hash(col.view, hashes.data(), 3);
  KestrumSet by_hash(4);
  by_hash.insert(hashes[2]);
  kit::Result byh(str_in_list(col.view, by_hash));
  EXPECT_EQ(static_cast<const uint8_t*>(byh->data)[0], 0b100);

  // A set without slots: the row path with no valid row never probes it, the
  // constant path always probes once.
  const KestrumSet empty;
  CxxColumn nulls = builders::strings(VARCHAR, {std::nullopt, std::nullopt});
  kit::Result none(str_in_list(nulls.view, empty));
  EXPECT_EQ(static_cast<const uint8_t*>(none->data)[0], 0);
  CxxColumn zero = builders::strings(VARCHAR, {});
  kit::Result z(str_in_list(zero.view, empty));
  EXPECT_EQ(z->length, 0u);
  CxxColumn constant = builders::strings_constant(VARCHAR, "a", 0);
  kit::expect_throw<std::runtime_error>([&] { str_in_list(constant.view, empty); },
                                        "KestrumSet probe exhausted table capacity");
  kit::expect_throw<std::runtime_error>([&] { str_in_list(col.view, empty); },
                                        "KestrumSet probe exhausted table capacity");
}

TEST(StringInList, FailedAllocationsLeaveNothingBehind) {
  const KestrumSet set = set_of({"abcd"s, "abcdefghijklmnopqrstuvwxyz"s});
  for (kit::Shape shape : {kit::Shape::kDense, kit::Shape::kConstant, kit::Shape::kDictionary}) {
    strcol::Column col(kit::Case{shape, kit::Validity::kRandom, 100, 4});
    kit::expect_alloc_failures_clean([&] { kit::Result r(str_in_list(col.view, set)); });
  }
}

TEST(StringOrdinalize, KeysOverEveryShapeAndFixedValues) {
  for (const kit::Case& c : kit::all_cases()) {
    strcol::Column col(c, STRING_ALIAS_65);
    std::vector<int64_t> out(c.length + 1, 0x5A5A);
    g_ops_table().row(STRING_ALIAS_65)->ordinalize(col.view, out.data(), c.length);
    for (uint32_t i = 0; i < c.length; ++i) {
      ASSERT_EQ(out[i], string_oracle::ordinal(string_oracle::row(col.view, i))) << c.name() << " row " << i;
    }
    ASSERT_EQ(out[c.length], 0x5A5A) << "wrote past n";
  }
  CxxColumn col = builders::strings(VARCHAR, {""s, "AB"s, "abcdefgh"s, "abcdefgh\0\0"s, "abcdefgi"s,
                                              "abcdefghijklmnopqrstu"s, std::nullopt, std::string(8, '\xff')});
  std::vector<int64_t> out(8);
  ordinalize_string(col.view, out.data(), 8);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0x20A1000000000000);
  EXPECT_EQ(out[2], 0x30B131B232B333B4);
  EXPECT_EQ(out[3], out[2]);  // trailing zero bytes
  EXPECT_EQ(out[4], out[2]);  // differs only in the lowest bit of byte 8
  EXPECT_EQ(out[5], out[2]);  // equal first eight bytes
  EXPECT_EQ(out[6], INT64_MIN);
  EXPECT_EQ(out[7], INT64_MAX);
}
