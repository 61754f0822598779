/*
 * Tests write_column_data through a fixture that keeps the stage, the per-node section lists and a
 * cursor across calls. Each encode call writes one top-level column as the next node of the
 * current row group, stages its sections and fills a ColumnPlan. The cases cover how the selection
 * kind is chosen, flag and structure checks that refuse before anything is staged, string slot
 * lanes and arena, descriptor and null-data rules, zone maps, which nodes get bloom filters, array
 * element nodes and one schema shared by all row groups, and the value ordering and statistics
 * added when read acceleration is on.
 */
#include "vinlo/src/write/column_encoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testing/column_builders.h"
#include "vinlo/src/common/bitpack.h"

namespace vinlo {
namespace {

class Encoder : public ::testing::Test {
 protected:
  // Encodes one top-level column as the next column of the current row group.
  Status encode(const CxxColumn& column, const std::string& name, ColumnPlan* plan,
                uint32_t field_id = 0) {
    // A fresh context each call, but it points at the fixture's stage_, so staged bytes build up
    // across the encode calls of one test.
    WriteContext ctx;
    ctx.stage = &stage_;
    ctx.codec = options_.codec;
    ctx.zstd_level = options_.zstd_level;
    return write_column_data(ctx, cursor_, column, name, field_id, options_, true, plan);
  }
  // The next row group: nodes exist already.
  void next_row_group() {
    // Rewinds to the first node and clears first_row_group, so later columns must map onto nodes
    // that already exist rather than add new ones.
    cursor_.next = 0;
    cursor_.first_row_group = false;
    ++cursor_.row_group;
  }
  // Uses .at, so asking for a section that was never written throws instead of reading past the
  // list.
  const SectionEntry& section(uint32_t node, uint32_t i) { return nodes_[node].sections.at(i); }
  std::vector<uint16_t> kinds(uint32_t node, uint32_t first, uint32_t count) {
    std::vector<uint16_t> out;
    for (uint32_t i = first; i < first + count; ++i) out.push_back(section(node, i).kind);
    return out;
  }
  std::vector<uint16_t> data_kinds(const ColumnPlan& p) {
    return kinds(p.node, p.data_first, p.data_count);
  }
  std::vector<uint16_t> index_kinds(const ColumnPlan& p) {
    return kinds(p.node, p.index_first, p.index_count);
  }
  // Copies one section's staged bytes into memory. Pass index = true for sections listed under a
  // plan's index range, such as zone maps.
  std::vector<uint8_t> staged(uint32_t node, const SectionEntry& e, bool index = false) {
    std::vector<uint8_t> out;
    Sink sink;
    sink.open_memory(&out);
    EXPECT_TRUE(stage_.copy_to(node, index, e.offset, e.stored_bytes, sink).ok());
    return out;
  }

  WriteOptions options_;
  Stage stage_;
  NodeAccumList nodes_;
  // Starts at the first node of row group 0 with first_row_group set, so encode may create nodes.
  NodeCursor cursor_{&nodes_, 0, true, 0};
};

using Kinds = std::vector<uint16_t>;

TEST_F(Encoder, SelectionKindFollowsTheCodes) {
  struct Case {
    std::vector<uint32_t> codes;
    std::vector<int64_t> dict;
    int kind;  // -1: refused with `message`
    const char* message;
  };
  // Long selections are scanned in blocks of rows; these deviate only past
  // the first block.
  auto identity_but = [](uint32_t n, std::vector<std::pair<uint32_t, uint32_t>> changes) {
    std::vector<uint32_t> codes(n);
    for (uint32_t i = 0; i < n; ++i) codes[i] = i;
    for (auto [row, code] : changes) codes[row] = code;
    return codes;
  };
  // Constant up to the last row, so a scan that stopped at the first block would wrongly call it
  // CONSTANT.
  std::vector<uint32_t> zeros_but_one(9000, 0);
  zeros_but_one[8999] = 1;
  // Where several codes are out of range, the message names the first in row order (8200, not
  // 8300). One row over one value is IDENTITY. Zero rows over two values is CONSTANT, while zero
  // rows over zero values is IDENTITY. All codes 0 over two values is refused because value 1 is
  // unreachable.
  const Case cases[] = {
      {identity_but(9000, {}), std::vector<int64_t>(9000), IDENTITY, ""},
      {identity_but(9000, {{4500, 0}}), std::vector<int64_t>(9000), STORED, ""},
      {zeros_but_one, {7, 8}, STORED, ""},
      {identity_but(9000, {{8300, 9001}, {8200, 9000}}), std::vector<int64_t>(9000), -1,
       "column 'c': selection[8200] == 9000 is out of range for data_length 9000"},
      {{0, 1, 2}, {7, 8, 9}, IDENTITY, ""},
      {{0, 0, 0}, {7}, CONSTANT, ""},
      {{0}, {7}, IDENTITY, ""},
      {{}, {}, IDENTITY, ""},
      {{}, {7, 8}, CONSTANT, ""},  // zero rows over stored values
      {{1, 0, 1}, {7, 8}, STORED, ""},
      {{0, 0, 0}, {7, 8}, -1,
       "column 'c': every selection code is 0 but data_length is 2, so 1 data values are "
       "unreachable"},
      {{0, 1}, {7, 8, 9}, -1, "column 'c': selection is the identity but data_length (3) != length (2)"},
      {{0, 1, 2}, {7, 8}, -1, "column 'c': selection[2] == 2 is out of range for data_length 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codes.size() << " codes, data_length " << c.dict.size()
                                    << ", expected " << c.kind << " " << c.message);
    ColumnPlan plan;
    Status s = encode(builders::dictionary<int64_t>(INT64, c.dict, c.codes), "c", &plan);
    if (c.kind < 0) {
      EXPECT_EQ(s.code, Code::Malformed);
      EXPECT_EQ(s.message, c.message);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(plan.selection_kind, c.kind);
    // Only STORED writes a selection section after the data. IDENTITY and CONSTANT keep the data
    // alone.
    EXPECT_EQ(data_kinds(plan), c.kind == STORED ? (Kinds{kData, kSelection}) : Kinds{kData});
    // The data section always holds every stored value at 8 bytes each. For example, 9000 values
    // give 72000 plain bytes.
    EXPECT_EQ(section(plan.node, plan.data_first).plain_bytes, 8 * c.dict.size());
  }
}

// The selection flags are stored as given; those that contradict the
// column's shape are refused in either posture, before anything is staged,
// so no file carries a chunk a reader refuses.
TEST_F(Encoder, SelectionFlagsMustDescribeTheColumn) {
  struct Case {
    std::vector<uint32_t> codes;
    std::vector<int64_t> dict;
    uint8_t flags;
    const char* message;  // empty: accepted
  };
  // The extra bits 0x30 are accepted and kept as given. Zero rows over one value with
  // SEL_PERMUTATION is refused, because a permutation needs data_length equal to length.
  const Case cases[] = {
      // Zero rows over one value, as a reader hands back a zero-row constant.
      {{}, {7}, SEL_PERMUTATION, "column 'c': SEL_PERMUTATION is set but data_length (1) != length (0)"},
      {{0, 0, 0}, {7}, SEL_PERMUTATION,
       "column 'c': SEL_PERMUTATION is set but data_length (1) != length (3)"},
      {{0, 1}, {7, 8, 9}, SEL_IDENTITY | SEL_PERMUTATION,
       "column 'c': SEL_IDENTITY is set but data_length (3) != length (2)"},
      {{0, 2, 1}, {7, 8, 9}, SEL_IDENTITY, "column 'c': SEL_IDENTITY is set but selection[1] == 2"},
      {{1, 0}, {7, 8}, SEL_PERMUTATION, ""},
      {{0, 1, 2}, {7, 8, 9}, SEL_IDENTITY | SEL_PERMUTATION | 0x30, ""},
      {{0}, {7}, SEL_IDENTITY | SEL_PERMUTATION, ""},
      {{}, {}, SEL_IDENTITY | SEL_PERMUTATION, ""},
  };
  // Refusals must not depend on read acceleration, so every case runs in both modes.
  for (bool accelerate : {false, true}) {
    options_.read_acceleration = accelerate;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.codes.size() << " codes, data_length " << c.dict.size()
                                      << ", flags " << int(c.flags) << ", accelerated " << accelerate);
      CxxColumn col = builders::dictionary<int64_t>(INT64, c.dict, c.codes);
      col.view.flags = c.flags;
      ColumnPlan plan;
      Status s = encode(col, "c", &plan);
      if (*c.message != '\0') {
        EXPECT_EQ(s.code, Code::Malformed);
        EXPECT_EQ(s.message, c.message);
        // Node 0 has no sections, so nothing was staged before the refusal.
        EXPECT_TRUE(nodes_[0].sections.empty());
      } else {
        ASSERT_TRUE(s.ok()) << s.message;
        // What a reader checks of the stored chunk.
        if (plan.vector_flags & SEL_PERMUTATION) {
          EXPECT_EQ(plan.data_length, plan.length);
        }
        if (plan.vector_flags & SEL_IDENTITY) {
          EXPECT_EQ(plan.selection_kind, IDENTITY);
        }
      }
      // Clears the nodes and rewinds the cursor, so the next case encodes as the first column of a
      // fresh row group.
      nodes_.clear();
      cursor_.next = 0;
    }
  }
}

TEST_F(Encoder, StructureChecksRunInOrderBeforeAnyValueIsRead) {
  using Mutate = std::function<void(CxxColumn&, TolvekStringBuffer&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    const char* message;
  };
  // Slot 2 is stored but not referenced: data_length is 2.
  const std::vector<std::string> dict = {"short", "a string of 17 by", "also longer than 12"};
  // The arena holds the two long values, 17 + 19 = 36 bytes, and "short" stays inline. Slot 2 at
  // offset 20 spans [20, 39), past 36. 0xFFFFFFF0 + 17 is reported as 4294967297, so the end is
  // computed wider than 32 bits and cannot wrap to a small number. Each case breaks one rule while
  // leaving an earlier-checked one intact, so the message shows which check runs first.
  const Case cases[] = {
      {"null selection", [](CxxColumn& c, TolvekStringBuffer&) { c.view.selection = nullptr; },
       "column 's': selection is null; the unified vector model guarantees it is never null"},
      {"code out of range before null data",
       [](CxxColumn& c, TolvekStringBuffer&) {
         c.view.data_length = 1;
         c.view.data = nullptr;
       },
       "column 's': selection[1] == 1 is out of range for data_length 1"},
      {"null data", [](CxxColumn& c, TolvekStringBuffer&) { c.view.data = nullptr; },
       "column 's': string vector has null data"},
      {"data_length above the slots before a null slot array",
       [](CxxColumn& c, TolvekStringBuffer& b) {
         c.view.data_length = 4;
         b.slots = nullptr;
       },
       "column 's': data_length 4 exceeds slot count 3"},
      {"null slot array", [](CxxColumn&, TolvekStringBuffer& b) { b.slots = nullptr; },
       "column 's': 3 slots but null slot array"},
      {"unreferenced slot past the arena",
       [](CxxColumn&, TolvekStringBuffer& b) { b.slots[2].offset = 20; },
       "column 's': slot 2 spans arena bytes [20, 39) but only 36 bytes are used"},
      {"offset plus length wraps 32 bits",
       [](CxxColumn&, TolvekStringBuffer& b) { b.slots[1].offset = 0xFFFFFFF0u; },
       "column 's': slot 1 spans arena bytes [4294967280, 4294967297) but only 36 bytes are used"},
      {"elided slot with an offset",
       [](CxxColumn& c, TolvekStringBuffer& b) {
         builders::elide_payloads(c);
         b.slots[2].offset = 0;
       },
       "column 's': payloads_elided is set but slot 2 carries arena offset 0, not the elided trap "
       "value"},
      {"elided with arena bytes",
       [](CxxColumn& c, TolvekStringBuffer& b) {
         builders::elide_payloads(c);
         b.arena_used = 5;
       },
       "column 's': payloads_elided is set but arena_used is 5"},
      {"arena bytes without an arena", [](CxxColumn&, TolvekStringBuffer& b) { b.arena = nullptr; },
       "column 's': arena_used is 36 but the arena is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CxxColumn col = builders::strings_dictionary(VARCHAR, dict, {0, 1, 0});
    // Rows reference only slots 0 and 1. Slot 2 stays in the buffer, and the slot checks must
    // still cover it.
    col.view.data_length = 2;
    auto* block = static_cast<TolvekStringBuffer*>(const_cast<void*>(col.view.data));
    c.mutate(col, *block);
    ColumnPlan plan;
    Status s = encode(col, "s", &plan);
    EXPECT_EQ(s.code, Code::Malformed);
    EXPECT_EQ(s.message, c.message);
    EXPECT_TRUE(nodes_[0].sections.empty());  // refused before anything was staged
    nodes_.clear();
    cursor_.next = 0;
  }
}

TEST_F(Encoder, StringLanesCoverEveryStoredSlot) {
  const std::vector<std::string> dict = {"short", "a string of 17 by", "also longer than 12"};
  CxxColumn col = builders::strings_dictionary(VARBINARY, dict, {1, 1, 0});
  col.view.data_length = 2;  // slot 2 is stored but unreferenced
  ColumnPlan plan;
  ASSERT_TRUE(encode(col, "s", &plan).ok());
  // Four slot lanes come before the arena and the selection, whatever string type is used.
  EXPECT_EQ(data_kinds(plan), (Kinds{kSlotLane0, kSlotLane1, kSlotLane2, kSlotLane3, kArena, kSelection}));
  EXPECT_EQ(plan.slot_count, 3u);
  EXPECT_EQ(plan.arena_used, 36u);
  EXPECT_EQ(plan.arena_capacity, 36u);
  EXPECT_EQ(plan.data_length, 2u);
  // Three slots at 4 bytes each per lane give 12 plain bytes in every lane.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(section(0, i).plain_bytes, 12u);
  const std::vector<uint8_t> arena = staged(0, section(0, 4));
  // The arena holds only the two values longer than the inline limit, in slot order. "short" stays
  // in its slot.
  EXPECT_EQ(std::string(arena.begin(), arena.end()), dict[1] + dict[2]);

  // Elided payloads: lanes only, no arena.
  CxxColumn elided = builders::strings(VARCHAR, {"x", "a string of 17 by"});
  builders::elide_payloads(elided);
  ColumnPlan eplan;
  ASSERT_TRUE(encode(elided, "e", &eplan).ok());
  EXPECT_EQ(data_kinds(eplan), (Kinds{kSlotLane0, kSlotLane1, kSlotLane2, kSlotLane3}));
  EXPECT_EQ(eplan.payloads_elided, 1);
}

TEST_F(Encoder, DescriptorRuleAndNullDataAreRefusedNamingTheColumn) {
  LogicalType decimal;
  decimal.precision = 20;
  decimal.scale = 4;
  const LogicalType* interned = logical_type_intern(decimal);
  const builders::Int128Value one = builders::int128_from(1);

  ColumnPlan plan;
  Status s = encode(builders::dense<builders::Int128Value>(DECIMAL128, {one}), "d", &plan);
  // DECIMAL128 (type 103) without a LogicalType is refused. With one, the descriptor is copied
  // into the plan byte for byte.
  EXPECT_EQ(s.message,
            "column 'd': physical type 103 requires a LogicalType descriptor and has none — the "
            "stored bits would be uninterpretable");
  EXPECT_EQ(s.code, Code::Malformed);

  ColumnPlan with;
  ASSERT_TRUE(encode(builders::dense<builders::Int128Value>(DECIMAL128, {one}, {}, interned), "d",
                     &with).ok());
  EXPECT_EQ(with.has_logical, 1);
  EXPECT_EQ(std::memcmp(&with.logical, interned, sizeof(LogicalType)), 0);
  ColumnPlan plain_int;
  // A plain INT64 may also carry a descriptor, and it is recorded.
  ASSERT_TRUE(encode(builders::dense<int64_t>(INT64, {1}, {}, interned), "i", &plain_int).ok());
  EXPECT_EQ(plain_int.has_logical, 1);

  struct Case {
    CxxColumn column;
    const char* message;  // empty: accepted
  };
  std::vector<Case> cases;
  // Null data is refused whenever the type needs stored values, including an ARRAY with
  // data_length 0, which still needs its offsets. An empty INT64 column has nothing to store and
  // is accepted.
  cases.push_back({builders::dense<int64_t>(INT64, {1, 2, 3}), "column 'n': data is null but physical type 4 needs values to store (data_length 3, length 3)"});
  cases.push_back({builders::bools({true}), "column 'n': data is null but physical type 50 needs values to store (data_length 1, length 1)"});
  cases.push_back({builders::array({0}, builders::dense<int32_t>(INT32, {})), "column 'n': data is null but physical type 80 needs values to store (data_length 0, length 0)"});
  cases.push_back({builders::dense<int64_t>(INT64, {}), ""});
  for (Case& c : cases) {
    c.column.view.data = nullptr;
    ColumnPlan p;
    Status st = encode(c.column, "n", &p);
    EXPECT_EQ(st.message, c.message);
    EXPECT_EQ(st.code, *c.message ? Code::Malformed : Code::Ok);
  }

  // A type without a fixed width.
  ColumnPlan unknown;
  // Type code 7 has no fixed item width, so the result is UnsupportedType rather than Malformed.
  Status u = encode(builders::dense<int32_t>(7, {1}), "u", &unknown);
  EXPECT_EQ(u.code, Code::UnsupportedType);
  EXPECT_EQ(u.message, "column 'u': no fixed item width for physical type 7");
}

TEST_F(Encoder, NullTypeStoresNothingWhateverItsBitmap) {
  // The null type stores no sections at all, even with a bitmap marking every row null.
  CxxColumn col = builders::null_column(10);
  TolvekBuffer bits = builders::make_validity(std::vector<bool>(10, false));
  col.view.validity = bits.get();
  ColumnPlan plan;
  ASSERT_TRUE(encode(col, "z", &plan).ok());
  EXPECT_EQ(plan.data_count, 0u);
  EXPECT_EQ(plan.index_count, 0u);
  EXPECT_TRUE(nodes_[0].sections.empty());
  EXPECT_EQ(plan.selection_kind, IDENTITY);

  // Other columns store validity only when some row is null.
  ColumnPlan all_valid, some_null;
  ASSERT_TRUE(encode(builders::dense<int32_t>(INT32, {1, 2}, {true, true}), "v", &all_valid).ok());
  EXPECT_EQ(data_kinds(all_valid), Kinds{kData});
  ASSERT_TRUE(encode(builders::dense<int32_t>(INT32, {1, 2}, {true, false}), "w", &some_null).ok());
  EXPECT_EQ(data_kinds(some_null), (Kinds{kData, kValidity}));
  // The first validity byte has row 0's bit set and row 1's clear, so its low two bits read 1.
  EXPECT_EQ(staged(some_null.node, section(some_null.node, some_null.data_first + 1))[0] & 3, 1);
}

TEST_F(Encoder, ZoneMapFromMoreThanOneChunkOfRows) {
  options_.read_acceleration = true;
  struct Case {
    uint32_t rows;
    bool last_row_null;
    std::vector<ZoneMapEntry> entries;  // empty: no zone map
  };
  // 8192 rows fit one chunk, so there is no zone map. 8193 rows give a second chunk holding the
  // single value 8192. A chunk of only null rows records min INT64_MAX and max INT64_MIN, an empty
  // range.
  const Case cases[] = {
      {8192, false, {}},
      {8193, false, {{0, 8191}, {8192, 8192}}},
      {8193, true, {{0, 8191}, {INT64_MAX, INT64_MIN}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, last null " << c.last_row_null);
    std::vector<int32_t> values(c.rows);
    for (uint32_t i = 0; i < c.rows; ++i) values[i] = static_cast<int32_t>(i);
    std::vector<bool> valid;
    if (c.last_row_null) {
      valid.assign(c.rows, true);
      valid.back() = false;
    }
    ColumnPlan plan;
    ASSERT_TRUE(encode(builders::dense<int32_t>(INT32, values, valid), "z", &plan).ok());
    if (c.entries.empty()) {
      EXPECT_EQ(plan.index_count, 0u);
      continue;
    }
    ASSERT_EQ(index_kinds(plan), Kinds{kZoneMap});
    std::vector<uint8_t> bytes = staged(plan.node, section(plan.node, plan.index_first), true);
    // An 8-byte header followed by one 16-byte min/max pair per chunk.
    ASSERT_EQ(bytes.size(), 8 + 16 * c.entries.size());
    ZoneMapHeader header;
    std::memcpy(&header, bytes.data(), 8);
    EXPECT_EQ(header.chunk_rows, 8192u);
    EXPECT_EQ(header.chunk_count, c.entries.size());
    for (std::size_t k = 0; k < c.entries.size(); ++k) {
      ZoneMapEntry e;
      std::memcpy(&e, bytes.data() + 8 + 16 * k, 16);
      EXPECT_EQ(e.min_ordinal, c.entries[k].min_ordinal) << "chunk " << k;
      EXPECT_EQ(e.max_ordinal, c.entries[k].max_ordinal) << "chunk " << k;
    }
  }

  // Elided string bytes have no ordinals: no zone map at all.
  CxxColumn elided = builders::strings_constant(VARCHAR, "a string of 17 by", 9000);
  builders::elide_payloads(elided);
  ColumnPlan plan;
  ASSERT_TRUE(encode(elided, "e", &plan).ok());
  EXPECT_EQ(plan.index_count, 0u);
}

TEST_F(Encoder, BloomFiltersGoToExactlyTheNamedNodes) {
  options_.read_acceleration = true;
  options_.bloom_columns = {"b", "arr.element"};
  struct Case {
    const char* name;
    bool bloom;
  };
  // Names must match exactly and are case-sensitive: "bb" and "B" miss "b". "arr" itself is not
  // listed, only its element.
  const Case cases[] = {{"b", true}, {"bb", false}, {"B", false}, {"arr", false}};
  for (const Case& c : cases) {
    ColumnPlan plan;
    ASSERT_TRUE(encode(builders::strings(VARCHAR, {"x", "y"}), c.name, &plan).ok());
    EXPECT_EQ(index_kinds(plan), c.bloom ? Kinds{kBloom} : Kinds{}) << c.name;
  }
  CxxColumn elements = builders::strings(VARCHAR, {"p", "q", "r"});
  ColumnPlan arr;
  ASSERT_TRUE(encode(builders::array({0, 2, 3}, std::move(elements)), "arr", &arr).ok());
  ASSERT_EQ(arr.children.size(), 1u);
  EXPECT_EQ(index_kinds(arr), Kinds{});
  // The array node gets no filter. Its element node, named "arr.element", matches the list and
  // gets one.
  EXPECT_EQ(index_kinds(arr.children[0]), Kinds{kBloom});

  // An empty list gives every string column a filter, but never a numeric one.
  options_.bloom_columns.clear();  // every string column
  ColumnPlan any, numbers;
  ASSERT_TRUE(encode(builders::strings(VARCHAR, {"x"}), "whatever", &any).ok());
  EXPECT_EQ(index_kinds(any), Kinds{kBloom});
  ASSERT_TRUE(encode(builders::dense<int64_t>(INT64, {1}), "n", &numbers).ok());
  EXPECT_EQ(index_kinds(numbers), Kinds{});
}

TEST_F(Encoder, ArrayElementIsANodeOfItsOwnNamedAfterItsParent) {
  ColumnPlan first, arr, last;
  ASSERT_TRUE(encode(builders::dense<int64_t>(INT64, {1, 2}), "a", &first, 5).ok());
  ASSERT_TRUE(encode(builders::array({0, 3, 3}, builders::dense<int16_t>(INT16, {4, 5, 6})), "x",
                     &arr, 9).ok());
  ASSERT_TRUE(encode(builders::dense<int64_t>(INT64, {1, 2}), "z", &last, 11).ok());
  // The array adds a node of its own for its elements: "a" is node 0, "x" node 1, "x.element" node
  // 2 and "z" node 3.
  EXPECT_EQ(nodes_.size(), 4u);
  EXPECT_EQ(arr.node, 1u);
  EXPECT_EQ(arr.type, ARRAY);
  EXPECT_EQ(data_kinds(arr), Kinds{kData});
  // Three INT32 offsets for two lists give 12 bytes. The element's three INT16 values below give
  // 6.
  EXPECT_EQ(section(1, arr.data_first).plain_bytes, 12u);  // three offsets
  ASSERT_EQ(arr.children.size(), 1u);
  const ColumnPlan& element = arr.children[0];
  EXPECT_EQ(element.name, "x.element");
  // The element takes its parent's field id, 9, and its name with ".element" added.
  EXPECT_EQ(element.field_id, 9u);
  EXPECT_EQ(element.node, 2u);
  EXPECT_EQ(element.type, INT16);
  EXPECT_EQ(element.length, 3u);
  EXPECT_EQ(section(2, element.data_first).plain_bytes, 6u);
  EXPECT_EQ(last.node, 3u);

  // A later row group must not grow the schema.
  next_row_group();
  for (ColumnPlan* p : {&first, &arr, &last}) *p = ColumnPlan{};
  ASSERT_TRUE(encode(builders::dense<int64_t>(INT64, {1}), "a", &first).ok());
  ASSERT_TRUE(encode(builders::array({0, 1}, builders::dense<int16_t>(INT16, {4})), "x", &arr).ok());
  ASSERT_TRUE(encode(builders::dense<int64_t>(INT64, {1}), "z", &last).ok());
  ColumnPlan extra;
  // Row group 1 already has all four nodes, so a fifth column is refused rather than added.
  Status s = encode(builders::dense<int64_t>(INT64, {1}), "y", &extra);
  EXPECT_EQ(s.message,
            "row group 1 has more column nodes than the file's schema (at column 'y') — every row "
            "group in a file must share one schema");
  // Node 1 now holds one offsets section from each of the two row groups.
  EXPECT_EQ(nodes_[1].sections.size(), 2u);  // one offsets section per row group

  // Codes past the stored offsets would make a file its reader refuses.
  CxxColumn wide = builders::array({0, 1, 2, 3, 3}, builders::dense<int16_t>(INT16, {4, 5, 6}));
  // Reshapes the codes so data_length is 4 over length 2, more lists than the 3 offsets can
  // describe.
  builders::set_codes_shape(*wide.owner, 4, {3, 0});
  wide.view = wide.owner->view;
  ColumnPlan wp;
  cursor_.next = 1;
  EXPECT_EQ(encode(wide, "w", &wp).message,
            "column 'w': ARRAY data_length (4) exceeds length (2); its length + 1 offsets describe "
            "only 2 lists");

  // An array with no child column has nothing to write its elements from and is refused.
  CxxColumn orphan = builders::array({0, 0}, CxxColumn{});
  ColumnPlan op;
  cursor_.next = 1;
  Status o = encode(orphan, "o", &op);
  EXPECT_EQ(o.message, "column 'o': ARRAY column has no child owner; its elements are unreachable");
}

TEST_F(Encoder, ReadAccelerationOrdersValuesAndRecordsStatistics) {
  options_.read_acceleration = true;
  // A dictionary-shaped column is always value-ordered: its distinct values
  // are stored ascending, delta-coded, with the rows' ranks as codes.
  std::vector<int64_t> dict = {900, 100, 500, 100};
  std::vector<uint32_t> codes;
  for (int i = 0; i < 40; ++i) codes.push_back(static_cast<uint32_t>(i % 4));
  ColumnPlan plan;
  ASSERT_TRUE(encode(builders::dictionary<int64_t>(INT64, dict, codes), "o", &plan).ok());
  EXPECT_EQ(plan.value_order, ASCENDING);
  EXPECT_EQ(plan.data_length, 3u);
  EXPECT_EQ(plan.vector_flags & (DATA_ASCENDING | DATA_ALL_REFERENCED),
            DATA_ASCENDING | DATA_ALL_REFERENCED);
  EXPECT_EQ(plan.selection_kind, STORED);
  ASSERT_EQ(data_kinds(plan), (Kinds{kData, kSelection}));
  const SectionEntry& values = section(0, plan.data_first);
  EXPECT_EQ(values.encoding, DELTA_BITPACK);
  EXPECT_EQ(values.plain_bytes, 24u);
  std::vector<int64_t> decoded(3);
  std::vector<uint8_t> bytes = staged(0, values);
  ASSERT_TRUE(delta_bitpack_decode(bytes.data(), bytes.size(), 3, 8, decoded.data()).ok());
  // The distinct values are stored ascending and delta-coded: 3 × 8 = 24 plain bytes.
  EXPECT_EQ(decoded, (std::vector<int64_t>{100, 500, 900}));
  std::vector<uint32_t> ranks(40);
  bytes = staged(0, section(0, plan.data_first + 1));
  ASSERT_TRUE(bitpack_decode_codes(bytes.data(), bytes.size(), 40, ranks.data()).ok());
  // The ranks map each row back to its value. For example, row 0 (900) gets rank 2 and row 1 (100)
  // gets rank 0.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(decoded[ranks[i]], dict[i % 4]) << "row " << i;

  EXPECT_EQ(plan.present, 1);
  EXPECT_EQ(plan.statistics.min_ordinal, 100);
  EXPECT_EQ(plan.statistics.max_ordinal, 900);
  EXPECT_EQ(plan.statistics.ndv, 3u);
  // Statistics come from the sorted values: min 100, max 900 and an exact distinct count of 3. The
  // node's sketch collects hashes.
  EXPECT_EQ(plan.statistics.flags & (STAT_NDV | STAT_NDV_EXACT), STAT_NDV | STAT_NDV_EXACT);
  EXPECT_FALSE(nodes_[0].sketch.hashes.empty());

  // Without it the column is stored as it is, without statistics.
  options_.read_acceleration = false;
  // Without read acceleration the four values are kept as given, PLAIN, with no statistics and no
  // sketch hashes. As the second column, this one lands on node 1.
  ColumnPlan raw;
  ASSERT_TRUE(encode(builders::dictionary<int64_t>(INT64, dict, codes), "o2", &raw).ok());
  EXPECT_EQ(raw.value_order, UNORDERED);
  EXPECT_EQ(raw.data_length, 4u);
  EXPECT_EQ(section(1, raw.data_first).encoding, PLAIN);
  EXPECT_EQ(raw.present, 0);
  EXPECT_TRUE(nodes_[1].sketch.hashes.empty());
}

}  // namespace
}  // namespace vinlo
