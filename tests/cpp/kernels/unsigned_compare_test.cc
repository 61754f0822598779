/*
 * Checks the uint64 and UUID comparison kernels against the row-by-row oracle in
 * unsigned_oracle.h. Columns come from kit cases, and each kernel is reached through the ops table
 * or called directly. The boolean rows and the validity it returns are then matched against the
 * oracle's. Dense columns are also run through the shared identity selection, inside
 * compare_isa_paths::for_each_level. Smaller tests pin the UUID byte order, the unsigned edges,
 * the order of error messages, allocation failures and the table slots these rows fill.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/compare_isa_paths.h"
#include "kernels/int_range_oracle.h"
#include "kernels/kit.h"
#include "kernels/unread_null_rows.h"
#include "kernels/unsigned_oracle.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/kernels/ordinalize_widen.h"
#include "tolvek/kernels/unsigned_kernels.h"

using unsigned_oracle::Uuid;

namespace {

// Codes 0 to 6 plus -1; the UUID tests loop over 0 to 5 only, and UnknownOpCodesAreRefusedFirst
// shows the UUID kernel refuses 6 and -1.
const int kOps[] = {0, 1, 2, 3, 4, 5, 6, -1};

// The validity a two-column comparison must carry: the masked AND, null when
// neither side has one; `masked_and_null_when_all_valid` tells the uint64
// rule (masked AND, null when all valid) from the UUID one (the one bitmap
// present copied and masked; the AND of two kept as is unless every row is
// valid).
std::vector<uint8_t> bitmap_bytes_of(const uint8_t* p, uint32_t n) {
  // Zero-filled to the size kit::bool_bitmap_bytes gives, so any bytes past (n + 7) / 8 stay 0.
  std::vector<uint8_t> out(kit::bool_bitmap_bytes(n), 0);
  // A null bitmap leaves every byte 0; otherwise only the bytes that hold rows are copied.
  if (p) std::memcpy(out.data(), p, (n + 7) / 8);
  return out;
}
std::optional<std::vector<uint8_t>> want_and_validity(const TolvekVector& a, const TolvekVector& b, bool mask_and) {
  const uint32_t n = a.length;
  if (!a.validity && !b.validity) return std::nullopt;
  // Starts from a's bitmap when it has one, else b's, so the one-sided case only needs its tail
  // masked below.
  std::vector<uint8_t> out = bitmap_bytes_of(a.validity ? a.validity : b.validity, n);
  const size_t bytes = (n + 7) / 8;
  // Keeps the bits of real rows in the last byte: n = 13 gives 0x1F (rows 8 to 12), and n = 16
  // gives 0xFF.
  const uint8_t tail = (n & 7) ? static_cast<uint8_t>((1u << (n & 7)) - 1) : 0xFF;
  if (a.validity && b.validity) {
    for (size_t k = 0; k < bytes; ++k) out[k] = a.validity[k] & b.validity[k];
    // Without the mask (UUID rule), stray bits past n in both inputs survive, and the all-valid
    // check below then fails, so the AND is kept as is.
    if (mask_and && bytes) out[bytes - 1] &= tail;
    bool all = true;
    // All valid means every full byte is 0xFF and the last equals tail exactly; with n = 0 there
    // are no bytes and the result is nullopt.
    for (size_t k = 0; k < bytes; ++k) all = all && out[k] == (k + 1 == bytes ? tail : 0xFF);
    if (all) return std::nullopt;
  } else if (bytes) {
    // The one-sided case is always returned, even when every row is valid.
    out[bytes - 1] &= tail;
  }
  return out;
}

// Random UUIDs whose bytes collide often, so ties in the first eight bytes
// and in single bytes are common.
kit::ValueSource<Uuid> uuids() {
  return [](kit::Rng& rng) {
    Uuid u;
    // Kind 0 is random bytes; kind 1 picks 0x80 or 0x7F per byte, testing unsigned order; kinds 2
    // and 3 fix the first eight bytes at 0x11 and draw the last eight from 0 to 2.
    const uint64_t kind = rng() % 4;
    for (int k = 0; k < 16; ++k) {
      const uint64_t r = rng();
      u.b[k] = kind == 0 ? static_cast<uint8_t>(r) : kind == 1 ? static_cast<uint8_t>(r % 2 ? 0x80 : 0x7F)
                                                                : static_cast<uint8_t>(k < 8 ? 0x11 : r % 3);
    }
    return u;
  };
}

}  // namespace

// A dense column also runs on the shared identity selection, where whole
// blocks take the vectorised steps, on every level.
TEST(Uint64Compare, ScalarAgreesWithTheOracleOverTheTable) {
  // -1 and INT64_MIN are read as 64-bit patterns by the oracle, so they stand for UINT64_MAX and
  // 2^63.
  const int64_t scalars[] = {0, 1, 50, -1, INT64_MIN, INT64_MAX};
  for (const kit::Case& c : kit::all_cases(6400)) {
    kit::Column<uint64_t> col(c, kit::default_values<uint64_t>(), UINT64);
    SCOPED_TRACE(c.name());
    const bool dense = c.shape == kit::Shape::kDense;
    // The second view reads the same rows through the shared identity selection.
    for (const TolvekVector& view : {col.view, compare_isa_paths::on_shared_identity(col.view)}) {
      // The flag is true only for the shared identity view of a dense column.
      compare_isa_paths::for_each_level(dense && view.selection != col.view.selection, [&] {
        for (int64_t s : scalars) {
          for (int op : kOps) {
            kit::Result r(g_ops_table().row(UINT64)->compare_scalar_i64(view, s, op));
            // The expectation always comes from col.view, so both views must give the same rows.
            kit::expect_bool_result(r.r, unsigned_oracle::u64_compare_scalar(col.view, s, op),
                                    col.view.validity != nullptr);
          }
        }
      });
      // Non-dense shapes stop after their own view.
      if (!dense) break;
    }
  }
}

TEST(Uint64Compare, VectorAgreesWithTheOracleOverTheTable) {
  const std::vector<kit::Case> cases = kit::all_cases(6500);
  for (size_t k = 0; k < cases.size(); ++k) {
    // The partner case comes from an index spread by 11 and 5, with its length forced equal so the
    // kernel does not throw on a length mismatch.
    kit::Case cb = cases[(k * 11 + 5) % cases.size()];
    cb.length = cases[k].length;
    if (k % 3 == 0) cb.shape = cases[k].shape;  // dense pairs too
    kit::Column<uint64_t> a(cases[k], kit::default_values<uint64_t>(), UINT64);
    kit::Column<uint64_t> b(cb, kit::default_values<uint64_t>(), UINT64);
    SCOPED_TRACE(cases[k].name() + " with " + cb.name());
    // The uint64 rule: mask the AND's tail, and null when every row is valid.
    const auto validity = want_and_validity(a.view, b.view, true);
    const bool dense = cases[k].shape == kit::Shape::kDense && cb.shape == kit::Shape::kDense;
    // The shared identity pass runs only when both sides are dense.
    for (int shared = 0; shared < (dense ? 2 : 1); ++shared) {
      const TolvekVector x = shared ? compare_isa_paths::on_shared_identity(a.view) : a.view;
      const TolvekVector y = shared ? compare_isa_paths::on_shared_identity(b.view) : b.view;
      compare_isa_paths::for_each_level(shared == 1, [&] {
        for (int op : kOps) {
          kit::Result r(g_ops_table().row(UINT64)->compare_vector(x, y, op));
          kit::expect_bool_result_exact(r.r, unsigned_oracle::u64_compare_vector(a.view, b.view, op),
                                        validity ? &*validity : nullptr);
        }
      });
    }
  }
}

// The uint64 and UUID kernels never read a null row's value, on any level:
// a null row's code points past the elements, or, on the shared identity
// selection, past their end.
TEST(UnsignedCompare, NullRowsAreNeverRead) {
  kit::Rng rng(5);
  std::vector<uint64_t> words(100);
  // About one word in seven is UINT64_MAX, UINT64_MAX-1 or UINT64_MAX-2, testing the top of the
  // order; the rest lie in 0 to 49.
  for (uint64_t& w : words) w = rng() % 7 == 0 ? ~uint64_t{0} - rng() % 3 : rng() % 50;
  std::vector<Uuid> ids(100);
  for (Uuid& u : ids) u = uuids()(rng);
  const unread_null_rows::UnreadableNulls<uint64_t> u64(words, 300, 11);
  const unread_null_rows::UnreadableNulls<Uuid> uuid(ids, 300, 12);
  const OpsRow& r64 = *g_ops_table().row(UINT64);
  compare_isa_paths::for_each_level(true, [&] {
    // Both views of the same values, checked against the oracle on the same view.
    for (const TolvekVector* v : {&u64.coded, &u64.identity}) {
      for (int op : kOps) {
        kit::Result s(r64.compare_scalar_i64(*v, 25, op));
        kit::expect_bool_result(s.r, unsigned_oracle::u64_compare_scalar(*v, 25, op), true);
        // A column compared with itself: only rows valid on both sides (here the same rows) are
        // set.
        kit::Result p(r64.compare_vector(*v, *v, op));
        kit::expect_bool_result(p.r, unsigned_oracle::u64_compare_vector(*v, *v, op), true);
      }
      kit::Result b(r64.between_i64(*v, 10, -1, true, false));
      kit::expect_bool_result(b.r, int_range_oracle::between_u64(*v, 10, -1, true, false), true);
    }
    for (const TolvekVector* v : {&uuid.coded, &uuid.identity}) {
      // The UUID kernel refuses 6 and -1, so only the known codes are run.
      for (int op = 0; op <= 5; ++op) {
        kit::Result p(g_ops_table().row(UUID)->compare_vector(*v, *v, op));
        kit::expect_bool_result(p.r, unsigned_oracle::uuid_compare_vector(*v, *v, op), true);
      }
    }
  });
}

TEST(UuidCompare, AgreesWithTheOracleOverTheTable) {
  const std::vector<kit::Case> cases = kit::all_cases(10800);
  for (size_t k = 0; k < cases.size(); ++k) {
    kit::Case cb = cases[(k * 13 + 2) % cases.size()];
    cb.length = cases[k].length;
    if (k % 3 == 0) cb.shape = cases[k].shape;  // dense pairs too
    kit::Column<Uuid> a(cases[k], uuids(), UUID);
    kit::Column<Uuid> b(cb, uuids(), UUID);
    SCOPED_TRACE(cases[k].name() + " with " + cb.name());
    const auto validity = want_and_validity(a.view, b.view, false);
    // Dense pairs also read row i as element i through the shared identity.
    const bool dense = cases[k].shape == kit::Shape::kDense && cb.shape == kit::Shape::kDense;
    for (int shared = 0; shared < (dense ? 2 : 1); ++shared) {
      const TolvekVector x = shared ? compare_isa_paths::on_shared_identity(a.view) : a.view;
      const TolvekVector y = shared ? compare_isa_paths::on_shared_identity(b.view) : b.view;
      compare_isa_paths::for_each_level(shared == 1, [&] {
        for (int op = 0; op <= 5; ++op) {
          kit::Result r(g_ops_table().row(UUID)->compare_vector(x, y, op));
          kit::expect_bool_result_exact(r.r, unsigned_oracle::uuid_compare_vector(a.view, b.view, op),
                                        validity ? &*validity : nullptr);
        }
      });
    }
  }
}

// Byte 0 is the most significant: 01 00.. > 00 FF.., 80 > 7F (unsigned), and
// equal first halves leave the order to bytes 8 to 15.
TEST(UuidCompare, ByteOrder) {
  Uuid l[3], r[3];
  std::memset(l, 0, sizeof l);
  std::memset(r, 0, sizeof r);
  l[0].b[0] = 0x01;
  std::memset(r[0].b, 0xFF, 16);
  r[0].b[0] = 0x00;
  l[1].b[0] = 0x80;
  r[1].b[0] = 0x7F;
  std::memset(l[2].b, 0x33, 16);
  std::memset(r[2].b, 0x33, 16);
  // Byte 15 of the left side would make it larger, but byte 8 decides first.
  l[2].b[15] = 0x34;
  // At byte 8 the right side is 0x32 against 0x33, so left > right, and byte 15 is never reached.
  r[2].b[8] = 0x32;
  const uint32_t sel[3] = {0, 1, 2};
  const TolvekVector a{l, sel, 3, 3, nullptr, UUID, 3}, b{r, sel, 3, 3, nullptr, UUID, 3};
  kit::Result gt(tolvek::ops::uuid_compare_vector(a, b, 2));
  // 0x07 sets rows 0, 1 and 2: the left value is the larger in each row.
  EXPECT_EQ(static_cast<const uint8_t*>(gt->data)[0], 0x07);
  // Swapped operands under op 4 must give the same three rows.
  kit::Result lt(tolvek::ops::uuid_compare_vector(b, a, 4));
  EXPECT_EQ(static_cast<const uint8_t*>(lt->data)[0], 0x07);
  kit::Result eq(tolvek::ops::uuid_compare_vector(a, a, 0));
  EXPECT_EQ(static_cast<const uint8_t*>(eq->data)[0], 0x07);
}

TEST(UuidCompare, UnknownOpCodesAreRefusedFirst) {
  Uuid d[2] = {};
  const uint32_t sel[2] = {0, 1};
  // The lengths differ (2 against 1), so only the order of checks decides which message appears.
  const TolvekVector a{d, sel, 2, 2, nullptr, UUID, 3}, b{d, sel, 2, 1, nullptr, UUID, 3};
  // Each unknown code must get the op code message, not the length one, so the op code is checked
  // before the lengths.
  for (int op : {6, -1, 1000}) {
    kit::expect_throw<std::invalid_argument>([&] { kit::Result r(tolvek::ops::uuid_compare_vector(a, b, op)); },
                                             "uuid_compare_vector: unknown op code");
  }
  // Op 5 is known, so the length check is what fails.
  kit::expect_throw<std::invalid_argument>([&] { kit::Result r(tolvek::ops::uuid_compare_vector(a, b, 5)); },
                                           "uuid_compare_vector: operand lengths must match");
}

TEST(Uint64Compare, EdgesOfTheUnsignedOrder) {
  const uint64_t d[3] = {UINT64_MAX, uint64_t{1} << 63, 0};
  const uint64_t ones[3] = {1, 1, 1};
  const uint32_t sel[3] = {0, 1, 2};
  const TolvekVector v{d, sel, 3, 3, nullptr, UINT64, 3}, w{ones, sel, 3, 3, nullptr, UINT64, 3};
  // Scalar -1 is read as UINT64_MAX, so only row 0 is equal: 0x01.
  kit::Result eq(tolvek::ops::u64_compare_scalar(v, -1, 0));
  EXPECT_EQ(static_cast<const uint8_t*>(eq->data)[0], 0x01);
  kit::Result gt(tolvek::ops::u64_compare_vector(v, w, 2));
  // Rows 0 and 1 (UINT64_MAX and 2^63) exceed 1 and row 2 (0) does not, giving 0x03.
  EXPECT_EQ(static_cast<const uint8_t*>(gt->data)[0], 0x03);  // 2^63 > 1 unsigned
  kit::expect_throw<std::invalid_argument>(
      [&] {
        // Length 2 against v's 3.
        const TolvekVector shorter{ones, sel, 3, 2, nullptr, UINT64, 3};
        kit::Result r(tolvek::ops::u64_compare_vector(v, shorter, 0));
      },
      "u64_compare_vector: operand lengths must match");
  // A validity and no rows: an 8-byte zero bitmap and an 8-byte zero validity.
  const uint8_t valid[1] = {0xFF};
  const TolvekVector empty{d, sel, 3, 0, valid, UINT64, 3};
  kit::Result e(tolvek::ops::u64_compare_scalar(empty, 1, 0));
  ASSERT_NE(e->validity, nullptr);
  EXPECT_EQ(kit::hex(e->validity, 8), kit::hex(std::vector<uint8_t>(8, 0).data(), 8));
}

TEST(UnsignedCompare, AllocationFailuresLeaveNothing) {
  const uint64_t d[3] = {1, 2, 3};
  const uint32_t sel[3] = {0, 1, 2};
  // 0x05 marks rows 0 and 2 valid and row 1 null, so the kernels must also build a result
  // validity.
  const uint8_t valid[1] = {0x05};
  const TolvekVector v{d, sel, 3, 3, valid, UINT64, 3};
  kit::expect_alloc_failures_clean([&] { kit::Result r(tolvek::ops::u64_compare_scalar(v, 2, 3)); });
  kit::expect_alloc_failures_clean([&] { kit::Result r(tolvek::ops::u64_compare_vector(v, v, 4)); });
  Uuid u[3] = {};
  const TolvekVector uv{u, sel, 3, 3, valid, UUID, 3};
  kit::expect_alloc_failures_clean([&] { kit::Result r(tolvek::ops::uuid_compare_vector(uv, uv, 1)); });
}

// The slots of rows 104 to 108 that this family fills: aggregates,
// arithmetic (no negation) and keys of every unsigned row, the uint64
// comparisons, and the UUID row's vector comparison only.
TEST(UnsignedTable, Slots) {
  const OpsTable& t = g_ops_table();
  // Each of rows 104 to 107 must fill every slot from kSlotSumI64 through kSlotModScalarI64, plus
  // the key and both comparison slots, and must leave negation empty.
  for (uint32_t row : {104u, 105u, 106u, 107u}) {
    for (int slot = kSlotSumI64; slot <= kSlotModScalarI64; ++slot) EXPECT_TRUE(t.has(row, slot)) << row << "/" << slot;
    EXPECT_TRUE(t.has(row, kSlotOrdinalize)) << row;
    EXPECT_FALSE(t.has(row, kSlotNeg)) << row;
    // The narrow rows' comparisons come from the integer comparison templates.
    EXPECT_TRUE(t.has(row, kSlotCompareScalarI64)) << row;
    EXPECT_TRUE(t.has(row, kSlotCompareVector)) << row;
  }
  // The narrow rows share one zero-extending template; uint64 has its own key function, which
  // flips the top bit in the oracle.
  EXPECT_EQ(t.row(UINT8)->ordinalize, &tolvek::ops::ordinalize_widen<unsigned char>);
  EXPECT_EQ(t.row(UINT16)->ordinalize, &tolvek::ops::ordinalize_widen<unsigned short>);
  EXPECT_EQ(t.row(UINT32)->ordinalize, &tolvek::ops::ordinalize_widen<unsigned int>);
  EXPECT_EQ(t.row(UINT64)->ordinalize, &tolvek::ops::ordinalize_uint64);
  EXPECT_EQ(t.row(UINT64)->sum_i64, &tolvek::ops::u64_sum);
  EXPECT_EQ(t.row(UINT32)->mod_scalar_i64, &tolvek::ops::u32_mod_scalar);
  EXPECT_EQ(t.row(UINT64)->compare_scalar_i64, &tolvek::ops::u64_compare_scalar);
  EXPECT_EQ(t.row(UINT64)->compare_vector, &tolvek::ops::u64_compare_vector);
  EXPECT_EQ(t.row(UUID)->compare_vector, &tolvek::ops::uuid_compare_vector);
  // Slots exempt from the check below; every other UUID slot must be empty.
  const std::set<int> uuid_not_ours = {kSlotHash, kSlotTake, kSlotSlice, kSlotMaterialize, kSlotDictionaryEncode,
                                       kSlotCompareVector};
  for (int slot = 0; slot < kOpsSlotCount; ++slot) {
    if (!uuid_not_ours.count(slot)) {
      EXPECT_FALSE(t.has(UUID, slot)) << slot;
    }
  }
}
