// Elided payloads (long slots carrying the trap offset, as lengths-only reads
// leave them). The kernels that need the bytes refuse them before allocating
// anything; a block marked elided that holds only short strings still works;
// take, slice and materialise carry the trap offset through.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernels/kit.h"
#include "kernels/string_columns.h"
#include "kernels/string_oracle.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/string_kernels.h"

using namespace tolvek::ops;
using namespace std::string_literals;

namespace {
// Pairs the message a kernel must throw with a call that runs that kernel on the elided column.
struct Refusal {
  const char* message;
  std::function<void(const TolvekVector&)> run;
};

const strcol::Scalar& short_scalar() {
  // The scalar is static so that lambdas capturing it by reference stay valid after refusals
  // returns.
  static const strcol::Scalar s("abc");
  return s;
}

// Builds one entry per kernel that reads string bytes. The vector comparison appears twice, with
// the elided column on the left and on the right, and `other` is captured by copy.
std::vector<Refusal> refusals(const KestrumSet& set, const TolvekVector& other) {
  const strcol::Scalar& s = short_scalar();
  // The lambda captures this array by copy and is mutable, so the keys it writes live in the
  // closure rather than in this returning frame. It writes at most 2048 keys.
  int64_t keys[2048] = {};
  return {
      {"str_compare_scalar: string payloads are elided",
       [&s](const TolvekVector& v) { str_compare_scalar(v, s.slot, s.bytes(), EQ); }},
      {"str_between: string payloads are elided",
       [&s](const TolvekVector& v) { str_between(v, s.slot, s.bytes(), s.slot, s.bytes(), true, true); }},
      {"str_compare_vector: string payloads are elided",
       [other](const TolvekVector& v) { str_compare_vector(v, other, LT); }},
      {"str_compare_vector: string payloads are elided",
       [other](const TolvekVector& v) { str_compare_vector(other, v, LT); }},
      {"str_dictionary_encode: string payloads are elided", [](const TolvekVector& v) { str_dictionary_encode(v); }},
      {"str_in_list: string payloads are elided", [&set](const TolvekVector& v) { str_in_list(v, set); }},
      {"ordinalize_string: string payloads are elided",
       [keys](const TolvekVector& v) mutable { ordinalize_string(v, keys, std::min<uint32_t>(v.length, 2048)); }},
  };
}
}  // namespace

TEST(StringElided, KernelsThatNeedTheBytesRefuseBeforeAllocating) {
  KestrumSet set(4);
  // The set's contents do not matter, because the refusal comes before any lookup.
  set.insert(1);
  for (kit::Shape shape : {kit::Shape::kDense, kit::Shape::kConstant, kit::Shape::kDictionary}) {
    strcol::Column col(kit::Case{shape, kit::Validity::kRandom, 200, 31});
    // A constant column must hold a long string for this test.
    col.header()->slots[0] = TolvekStringSlot{};
    col.header()->slots[0].length = 20;
    col.header()->slots[0].prefix = 0x61626364;
    col.elide();
    // A dense, null-free column that is not elided, so the refusal can only come from the elided
    // operand.
    strcol::Column other(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 200, 32});
    for (const Refusal& r : refusals(set, other.view)) {
      SCOPED_TRACE(r.message);
      tolvek_testing_set_alloc_failure(0);  // any allocation before the check would surface as bad_alloc
      kit::expect_throw<std::invalid_argument>([&] { r.run(col.view); }, r.message);
      // Turns allocation failure off again before the next kernel runs.
      tolvek_testing_set_alloc_failure(-1);
    }
  }
}

TEST(StringElided, LongScalarsAndBoundsWithTheTrapOffsetAreRefused) {
  strcol::Column col(kit::Case{kit::Shape::kDense, kit::Validity::kNone, 10, 1});
  // A 17-character scalar carrying the trap offset. The calls below pass no bytes, so the refusal
  // rests on the slot's offset alone.
  strcol::Scalar elided("abcdefghijklmnopq");
  elided.slot.offset = kStringElidedOffset;
  const strcol::Scalar& fine = short_scalar();
  tolvek_testing_set_alloc_failure(0);
  kit::expect_throw<std::invalid_argument>([&] { str_compare_scalar(col.view, elided.slot, nullptr, GT); },
                                           "str_compare_scalar: string payloads are elided");
  // Each bound position is tried on its own, with the other bound left short.
  kit::expect_throw<std::invalid_argument>(
      [&] { str_between(col.view, elided.slot, nullptr, fine.slot, nullptr, true, true); },
      "str_between: string payloads are elided");
  kit::expect_throw<std::invalid_argument>(
      [&] { str_between(col.view, fine.slot, nullptr, elided.slot, nullptr, true, true); },
      "str_between: string payloads are elided");
  tolvek_testing_set_alloc_failure(-1);
}

// Short strings stand whole in their slots, so a block marked elided that
// holds no long string compares, hashes and keys as usual.
TEST(StringElided, MarkedBlocksOfShortStringsStillWork) {
  CxxColumn col = builders::strings(VARCHAR, {"b"s, "abcdefghijkl"s, std::nullopt, ""s, "\xff"s});
  // Marks the block elided by hand, although every string in it is short.
  reinterpret_cast<TolvekStringBuffer*>(const_cast<void*>(col.view.data))->payloads_elided = 1;
  strcol::Scalar s("abcdefghijkl");
  // GE against "abcdefghijkl": "b" and the equal row pass, the null row and "" fail, and "\xff"
  // passes, so the bits are 0b10011.
  kit::Result r(str_compare_scalar(col.view, s.slot, nullptr, GE));
  EXPECT_EQ(static_cast<const uint8_t*>(r->data)[0], 0b10011);
  kit::Result d(str_dictionary_encode(col.view));
  // Four distinct values, since the null row adds none.
  EXPECT_EQ(d->data_length, 4u);
  int64_t keys[5];
  ordinalize_string(col.view, keys, 5);
  // Row 3, the empty string, gets key 0.
  EXPECT_EQ(keys[3], 0);
}

// Take, slice and materialise never read an elided string's bytes: the trap
// offset is carried into the result, which is marked elided.
TEST(StringElided, LayoutKernelsCarryTheTrapOffset) {
  for (kit::Shape shape : {kit::Shape::kDense, kit::Shape::kDictionary, kit::Shape::kWide}) {
    strcol::Column col(kit::Case{shape, kit::Validity::kRandom, 150, 61});
    col.elide();
    // The expected rows when long bytes cannot be read: each long string stands as its decimal
    // length, each short one as its text, and each null as nullopt.
    const string_oracle::Rows lengths_only = [&] {
      string_oracle::Rows rows;
      for (uint32_t i = 0; i < col.view.length; ++i) {
        if (!kit::row_valid(col.view, i)) {
          rows.push_back(std::nullopt);
          continue;
        }
        const TolvekStringSlot& s = col.header()->slots[col.view.selection[i]];
        rows.push_back(s.length > kStringInlineMax ? std::to_string(s.length) : string_oracle::row_string(col.view, i));
      }
      return rows;
    }();
    // The indices repeat row 7 and reach as far as row 140.
    const std::vector<int32_t> idx = {1, 7, 7, 140, 0};
    kit::Result t(str_take(col.view, idx.data(), 5)), s(str_slice(col.view, 20, 100)), m(str_materialize(col.view));
    for (const kit::Result* r : {&t, &s, &m}) {
      const auto* b = static_cast<const TolvekStringBuffer*>(r->r.data);
      // None of the three results carries an arena.
      EXPECT_EQ(b->arena_used, 0u);
      EXPECT_EQ(b->arena, nullptr);
      const TolvekVector v = r->view();
      bool any_long = false;
      for (uint32_t i = 0; i < v.length; ++i) {
        if (!kit::row_valid(v, i)) continue;
        const TolvekStringSlot& slot = b->slots[v.selection[i]];
        if (slot.length > kStringInlineMax) {
          any_long = true;
          EXPECT_EQ(slot.offset, kStringElidedOffset);
        }
      }
      // The mark is required only when a long slot is present, because a result with none may be
      // left unmarked.
      if (any_long) {
        EXPECT_EQ(b->payloads_elided, 1);
      }
    }
    // Materialising keeps one slot per row, so each long slot's length must equal the source row's
    // length.
    EXPECT_EQ(m->length, 150u);
    for (uint32_t i = 0; i < 150; ++i) {
      if (!lengths_only[i]) continue;
      const TolvekStringSlot& slot = static_cast<const TolvekStringBuffer*>(m->data)->slots[i];
      if (slot.length > kStringInlineMax) {
        EXPECT_EQ(std::to_string(slot.length), *lengths_only[i]);
      }
    }
  }
}

TEST(StringKernelTable, StringRowsHoldTheirKernels) {
  for (uint32_t type : {VARCHAR, STRING_ALIAS_63, VARBINARY, STRING_ALIAS_65}) {
    SCOPED_TRACE(type);
    const OpsRow* r = g_ops_table().row(type);
    EXPECT_EQ(r->take, &str_take);
    EXPECT_EQ(r->slice, &str_slice);
    EXPECT_EQ(r->materialize, &str_materialize);
    EXPECT_EQ(r->dictionary_encode, &str_dictionary_encode);
    EXPECT_EQ(r->compare_vector, &str_compare_vector);
    EXPECT_EQ(r->in_list, &str_in_list);
    EXPECT_EQ(r->compare_scalar_str, &str_compare_scalar);
    EXPECT_EQ(r->ordinalize, &ordinalize_string);
    // Only the two text types have a between kernel; the binary rows hold nullptr.
    const bool text = type == VARCHAR || type == STRING_ALIAS_63;
    EXPECT_EQ(r->between_str, text ? &str_between : nullptr);
  }
}
