/*
 * Checks the column model behind the test builders. The first test checks when a shared
 * VectorOwner gives back its data block, the second the order in which an owner's members are torn
 * down, and the last two that each builder reads back the values it was given. Each CxxColumn
 * pairs a view, which describes the rows, with an owner, which holds the buffers. The read_*
 * helpers decode a view back into optional values. The first test resets the runtime's counters
 * and then watches the uncharge calls as the references to one owner are dropped.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include "testing/column_builders.h"
#include "tolvek/core/vector_alloc.h"
#include "tolvek/runtime/mem_hooks.h"

using namespace builders;

TEST(CoreColumnModel, SharedOwnerIsReleasedOnceAfterItsLastColumn) {
  // 20000 int64 values: a block above the accounting threshold, so the host
  // counters show exactly when it is released.
  std::vector<int64_t> values(20000, 3);
  CxxColumn col = dense<int64_t>(INT64, values);
  // Read before the reset: the single uncharge at the end must equal this size as the allocator
  // reports it, not 20000 times 8.
  const uint64_t real = tolvek_real_size(col.owner->data_buf.get());
  // From here the counters see only the release that this test causes.
  tolvek_runtime_reset_counters();
  {
    CxxMorsel m = morsel({{"a", col}, {"b", col}});
    // Columns a and b share one owner, so once col is cleared the use count is exactly 2.
    col = CxxColumn();  // the batch now holds the only two references
    EXPECT_EQ(m.columns[0].owner.use_count(), 2);
    // This drops one of the two references; column a still keeps the owner alive, so nothing may
    // be uncharged yet.
    m.columns.pop_back();
    EXPECT_EQ(tolvek_runtime_uncharge_calls(), 0u);
  }
  // Leaving the scope destroys the batch and the last reference, which gives exactly one uncharge
  // of the whole block.
  EXPECT_EQ(tolvek_runtime_uncharge_calls(), 1u);
  EXPECT_EQ(tolvek_runtime_uncharged_bytes(), real);
}

TEST(CoreColumnModel, OwnerReleasesKeepAliveFirstAndDataLast) {
  std::vector<std::string> order;
  {
    VectorOwner o;
    o.data_buf = alloc_buffer(8);
    o.child = std::make_unique<VectorOwner>();
    // The keep-alive reference sees the rest of the owner still intact.
    VectorOwner* self = &o;
    // A shared_ptr built from nullptr with a deleter still runs that deleter when it is destroyed.
    // The deleter records whether child and data_buf were still set at that moment.
    o.keep_alive = std::shared_ptr<void>(nullptr, [self, &order](void*) {
      order.push_back(self->child && self->data_buf ? "keep_alive(owner intact)" : "keep_alive(too late)");
    });
  }
  // A single entry shows that the deleter ran once, when o left its scope.
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], "keep_alive(owner intact)");
}

TEST(CoreColumnModel, ArrayElementOwnerMovesIntoChild) {
  CxxColumn elements = dense<int16_t>(INT16, {1, 2, 3, 4});
  const void* element_data = elements.view.data;
  // Offsets {0,1,1,4} make three rows: [0,1) holds the element 1, [1,1) is empty, and [1,4) holds
  // 2, 3 and 4. Validity {true,false,true} then makes row 1 null rather than empty.
  CxxColumn arr = array({0, 1, 1, 4}, std::move(elements), {true, false, true});
  ASSERT_TRUE(arr.owner->child);
  // The same data pointer shows that the element buffer was moved into the child, not copied.
  EXPECT_EQ(arr.owner->child->view.data, element_data);  // moved, not copied
  EXPECT_EQ(arr.view.type, uint32_t{ARRAY});
  EXPECT_EQ(arr.view.length, 3u);
  auto rows = read_array<int16_t>(arr);
  ASSERT_TRUE(rows[0].has_value());
  EXPECT_EQ(*rows[0], (std::vector<std::optional<int16_t>>{1}));
  EXPECT_FALSE(rows[1].has_value());
  EXPECT_EQ(rows[2]->size(), 3u);
}

TEST(CoreColumnModel, BuildersRoundTripEveryShape) {
  auto d = dense_nullable<int32_t>(INT32, {1, std::nullopt, 3});
  EXPECT_EQ(read_values<int32_t>(d.view), (std::vector<std::optional<int32_t>>{1, std::nullopt, 3}));
  EXPECT_EQ(d.view.flags, SEL_IDENTITY | SEL_PERMUTATION);
  auto k = constant<double>(FLOAT64, 2.5, 3, {true, true, false});
  // A constant keeps one stored value for all three rows; the third row reads as null only through
  // its validity.
  EXPECT_EQ(k.view.data_length, 1u);
  EXPECT_EQ(read_values<double>(k.view), (std::vector<std::optional<double>>{2.5, 2.5, std::nullopt}));
  auto dict = dictionary<uint8_t>(UINT8, {7, 9}, {1, 1, 0});
  // Dictionary {7, 9} with codes {1, 1, 0} reads 9, 9, 7.
  EXPECT_EQ(read_values<uint8_t>(dict.view), (std::vector<std::optional<uint8_t>>{9, 9, 7}));
  auto s = strings(VARCHAR, {"abcdefghijklm", "", std::nullopt, "abcdefghijkl"});
  const auto* block = static_cast<const TolvekStringBuffer*>(s.view.data);
  // Only the 13-byte value takes arena bytes; the 12-byte value and the empty string add nothing
  // to arena_used.
  EXPECT_EQ(block->arena_used, 13u);
  // The prefix holds the first four bytes 'a', 'b', 'c', 'd', with the first byte in the most
  // significant place.
  EXPECT_EQ(block->slots[0].prefix, 0x61626364u);
  EXPECT_EQ(block->validity, s.view.validity);
  EXPECT_EQ(read_strings(s.view),
            (std::vector<std::optional<std::string>>{"abcdefghijklm", "", std::nullopt, "abcdefghijkl"}));
  auto shorts = strings(VARBINARY, {"a", "b"});
  // No value needs arena bytes, so no arena is allocated at all.
  EXPECT_EQ(static_cast<const TolvekStringBuffer*>(shorts.view.data)->arena, nullptr);
  auto n = null_column(4);
  EXPECT_EQ(n.view.data, nullptr);
  EXPECT_EQ(n.view.length, 4u);
  auto b = bools({true, false, true}, {true, true, false});
  EXPECT_EQ(read_bools(b.view), (std::vector<std::optional<bool>>{true, false, std::nullopt}));
}
