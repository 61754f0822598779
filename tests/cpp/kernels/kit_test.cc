// The kit's columns keep the vector model's promises, so a kernel failing
// against them fails on its own account.
#include <gtest/gtest.h>

#include <set>

#include "kernels/kit.h"

TEST(KernelKit, ColumnsKeepTheVectorModel) {
  std::set<std::pair<int, int>> seen;
  for (const kit::Case& c : kit::all_cases()) {
    SCOPED_TRACE(c.name());
    kit::Column<int32_t> col(c);
    const TolvekVector& v = col.view;
    EXPECT_EQ(v.length, c.length);
    // Every code must index inside data_length, so a kernel reading data[selection[i]] stays
    // within the exactly sized data buffer.
    for (uint32_t i = 0; i < v.length; ++i) ASSERT_LT(v.selection[i], v.data_length);
    if (v.flags & SEL_IDENTITY) {
      EXPECT_EQ(v.data_length, v.length);
      for (uint32_t i = 0; i < v.length; ++i) ASSERT_EQ(v.selection[i], i);
    }
    switch (c.shape) {
      case kit::Shape::kConstant: EXPECT_EQ(v.data_length, 1u); break;
      case kit::Shape::kDictionary:
        // Below three rows the column falls back to a single value, so the bound is checked only
        // from three on; n = 7 gives d = max(2, min(6, 7 / 4 + 1)) = 2.
        if (c.length >= 3) {
          EXPECT_TRUE(v.data_length >= 2 && v.data_length < v.length);
        }
        break;
      case kit::Shape::kWide: EXPECT_GT(v.data_length, v.length); break;
      case kit::Shape::kSortedDictionary:
        // A strict less-than proves the values are both ascending and distinct.
        for (uint32_t k = 1; k < v.data_length; ++k) ASSERT_LT(col.data[k - 1], col.data[k]);
        if (v.flags & DATA_ALL_REFERENCED) {
          std::set<uint32_t> refs;
          for (uint32_t i = 0; i < v.length; ++i)
            if (kit::row_valid(v, i)) refs.insert(v.selection[i]);
          EXPECT_EQ(refs.size(), v.data_length);
        }
        break;
      default: break;
    }
    if (c.validity == kit::Validity::kNone) {
      EXPECT_EQ(v.validity, nullptr);
    }
    if (c.validity == kit::Validity::kStrayBits && (c.length & 7) != 0) {
      // For n = 9, byte 1 shifted right by 1 keeps only the bits past row 8, which the stray-bits
      // case sets.
      EXPECT_NE(v.validity[c.length / 8] >> (c.length & 7), 0);
    }
    seen.insert({static_cast<int>(c.shape), static_cast<int>(c.validity)});
  }
  // Every one of the 6 x 6 shape and validity pairs must have been built at least once.
  EXPECT_EQ(seen.size(), kit::shapes().size() * kit::validities().size());
}
