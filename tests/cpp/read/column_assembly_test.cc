#include "vinlo/src/read/column_assembly.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tolvek/core/sentinels.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/vector_alloc.h"
#include "tolvek/runtime/mem_hooks.h"
#include "vinlo/src/common/bitpack.h"
#include "vinlo/src/common/checksum.h"
#include "read/chunk_image.h"
#include "read/section_image.h"

namespace vinlo::chunk {
namespace {

using fixture::Chunk;
using fixture::raw;

Status build(Chunk& c, CxxColumn* out, bool length_only = false) {
  return build_column(c.done(), length_only, out);
}

std::vector<uint8_t> view_bytes(const CxxColumn& col, size_t n) {
  const auto* p = static_cast<const uint8_t*>(col.view.data);
  return std::vector<uint8_t>(p, p + n);
}

// A crafted section can declare any size its chunk's shape allows; what its
// payload cannot back must cost no memory before the decoder refuses it.
TEST(ColumnAssemblyTest, SizesThePayloadCannotBackCostNoMemory) {
  const uint32_t rows = 1u << 27;  // 1 GiB of INT64 values
  const uint64_t declared = uint64_t{rows} * 8;
  Chunk c(INT64, rows, rows, IDENTITY);
  c.entries.push_back(fixture::append_stored(c.file, kData, fixture::zstd_frame_promising(declared),
                                             PLAIN, CODEC_ZSTD, declared, declared));
  const long before = fixture::peak_rss_kib();
  CxxColumn out;
  Status st = build(c, &out);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_NE(st.message.find("zstd section"), std::string::npos) << st.message;
  EXPECT_EQ(out.owner, nullptr);
  EXPECT_LT(fixture::peak_rss_kib() - before, 256 * 1024) << "a declared size was filled";
}

TEST(ColumnAssemblyTest, HeadConsistency) {
  const uint32_t big = (1u << 31) + 1;
  struct Case {
    uint8_t kind;
    uint32_t length, data_length;
    uint8_t flags, value_order;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {CONSTANT, 3, 2, 0, 0, "column 'c': selection_kind is CONSTANT but data_length is 2, not 1"},
      {CONSTANT, 0, 5, 0, 0, ""},
      {CONSTANT, 0, 0, 0, 0, ""},
      {IDENTITY, 4, 3, 0, 0,
       "column 'c': selection_kind is IDENTITY but data_length (3) != length (4)"},
      {STORED, 4, 9, 0, 1, ""},
      {3, 4, 4, 0, 0, "column 'c': unknown selection_kind 3"},
      {IDENTITY, 4, 4, 0, 2, "column 'c': unknown value_order 2"},
      {STORED, 4, 4, SEL_IDENTITY, 0, "column 'c': SEL_IDENTITY is set but selection_kind is 2"},
      {STORED, 4, 3, SEL_PERMUTATION, 0,
       "column 'c': SEL_PERMUTATION is set but data_length (3) != length (4)"},
      {IDENTITY, 4, 4, SEL_IDENTITY | SEL_PERMUTATION, 0, ""},
      // The shared selections cannot serve more than 2^31 rows.
      {IDENTITY, big, big, 0, 0,
       "column 'c': 2147483649 rows exceed the 2147483648 entries a shared selection serves — "
       "selection_kind 1 cannot be read"},
      {CONSTANT, big, 1, 0, 0,
       "column 'c': 2147483649 rows exceed the 2147483648 entries a shared selection serves — "
       "selection_kind 0 cannot be read"},
      {IDENTITY, 1u << 31, 1u << 31, 0, 0, ""},
      {STORED, big, 1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    ChunkNode node;
    node.name = "c";
    node.head.selection_kind = c.kind;
    node.head.length = c.length;
    node.head.data_length = c.data_length;
    node.head.vector_flags = c.flags;
    node.head.value_order = c.value_order;
    Status s = validate_head_consistency(node);
    EXPECT_EQ(s.code, c.message.empty() ? Code::Ok : Code::Malformed) << c.message;
    EXPECT_EQ(s.message, c.message);
  }
  // build_column refuses such a chunk before any section is read.
  Chunk c(INT64, big, big, IDENTITY);
  CxxColumn out;
  EXPECT_EQ(build(c, &out).code, Code::Malformed);

  // An ARRAY stores length + 1 offsets and a row reads offsets[code] and
  // offsets[code + 1]: more values than rows would send codes past them.
  // Fewer values (a dictionary of lists) and a zero-row constant are fine.
  struct ArrayCase {
    uint8_t kind;
    uint32_t length, data_length;
    std::string message;
  };
  for (const ArrayCase& a : std::vector<ArrayCase>{
           {STORED, 2, 4,
            "column 'c': ARRAY data_length (4) exceeds length (2); its length + 1 offsets "
            "describe only 2 lists"},
           {STORED, 0, 1,
            "column 'c': ARRAY data_length (1) exceeds length (0); its length + 1 offsets "
            "describe only 0 lists"},
           {STORED, 4, 2, ""},
           {STORED, 3, 3, ""},
           {CONSTANT, 0, 1, ""},
           {CONSTANT, 3, 1, ""}}) {
    ChunkNode node;
    node.name = "c";
    node.head.type = ARRAY;
    node.head.selection_kind = a.kind;
    node.head.length = a.length;
    node.head.data_length = a.data_length;
    EXPECT_EQ(validate_head_consistency(node).message, a.message);
  }
  // Such a chunk never reaches a reader of its rows: codes {3, 0} over the
  // three offsets of two rows.
  Chunk element(INT32, 2, 2, IDENTITY);
  element.node.name = "c.element";
  element.add(kData, raw(std::vector<int32_t>{7, 8}));
  Chunk array(ARRAY, 2, 4, STORED);
  array.add(kData, raw(std::vector<int32_t>{0, 1, 2}));
  array.add(kSelection, raw(std::vector<uint32_t>{3, 0}));
  array.node.children.push_back(element.done());
  CxxColumn refused;
  EXPECT_EQ(build(array, &refused).message,
            "column 'c': ARRAY data_length (4) exceeds length (2); its length + 1 offsets describe "
            "only 2 lists");
  EXPECT_EQ(refused.owner, nullptr);
}

TEST(ColumnAssemblyTest, FixedWidthTypesDecodeIntoOwnedBuffers) {
  LogicalType dim3{};
  dim3.dimension = 3;
  LogicalType decimal{};
  decimal.kind = 7;
  decimal.precision = 30;
  struct Case {
    uint32_t type;
    size_t width;
    const LogicalType* logical;
    uint8_t encoding, codec;
  };
  const std::vector<Case> cases = {
      {INT8, 1, nullptr, PLAIN, CODEC_NONE},     {INT16, 2, nullptr, PLAIN, CODEC_NONE},
      {INT32, 4, nullptr, DELTA_BITPACK, CODEC_NONE},
      {INT64, 8, nullptr, DELTA_BITPACK, CODEC_ZSTD},
      {INT64_ALIAS_5, 8, &decimal, PLAIN, CODEC_NONE},
      {FLOAT32, 4, nullptr, PLAIN, CODEC_ZSTD},  {FLOAT64, 8, nullptr, PLAIN, CODEC_NONE},
      {INT32_ALIAS_30, 4, nullptr, PLAIN, CODEC_NONE},
      {INT64_ALIAS_40, 8, &decimal, PLAIN, CODEC_NONE},
      {INT32_ALIAS_41, 4, &decimal, PLAIN, CODEC_NONE},
      {INT64_ALIAS_42, 8, &decimal, PLAIN, CODEC_NONE},
      {INTERVAL, 16, nullptr, PLAIN, CODEC_NONE},
      {FIXED_DIM_102, 6, &dim3, PLAIN, CODEC_NONE},
      {DECIMAL128, 16, &decimal, PLAIN, CODEC_ZSTD},
      {UINT8, 1, nullptr, PLAIN, CODEC_NONE},    {UINT16, 2, nullptr, PLAIN, CODEC_NONE},
      {UINT32, 4, nullptr, BITPACK, CODEC_NONE}, {UINT64, 8, nullptr, PLAIN, CODEC_NONE},
      {UUID, 16, nullptr, PLAIN, CODEC_NONE},
  };
  for (const Case& t : cases) {
    const uint32_t n = 40;
    std::vector<uint8_t> values(n * t.width);
    for (size_t i = 0; i < values.size(); ++i) {
      // Small steps so every encoding pays.
      values[i] = t.width >= 4 && i % t.width != 0 ? 0 : static_cast<uint8_t>(i / t.width + 1);
    }
    Chunk c(t.type, n, n, IDENTITY, SEL_IDENTITY | SEL_PERMUTATION | 0x40);
    if (t.logical) {
      c.node.head.has_logical = 1;
      c.node.logical = *t.logical;
    }
    c.add(kData, values, t.encoding, t.codec, t.width);
    CxxColumn out;
    Status s = build(c, &out);
    ASSERT_TRUE(s.ok()) << "type " << t.type << ": " << s.message;
    ASSERT_NE(out.owner, nullptr);
    EXPECT_EQ(view_bytes(out, values.size()), values) << "type " << t.type;
    EXPECT_EQ(out.view.data, out.owner->data_buf.get());
    EXPECT_EQ(out.view.selection, tolvek_identity_sel(n));
    EXPECT_EQ(out.view.data_length, n);
    EXPECT_EQ(out.view.length, n);
    EXPECT_EQ(out.view.validity, nullptr);
    EXPECT_EQ(out.view.type, t.type);
    EXPECT_EQ(out.view.flags, SEL_IDENTITY | SEL_PERMUTATION | 0x40);
    EXPECT_EQ(out.owner->view.data, out.view.data);
    EXPECT_EQ(out.owner->selection_buf, nullptr);
    EXPECT_EQ(out.owner->logical, t.logical ? logical_type_intern(*t.logical) : nullptr);
  }
}

TEST(ColumnAssemblyTest, SelectionKinds) {
  {  // CONSTANT: one value, the shared zero selection.
    Chunk c(INT64, 4, 1, CONSTANT);
    c.add(kData, raw(std::vector<int64_t>{-9}));
    CxxColumn out;
    ASSERT_TRUE(build(c, &out).ok());
    EXPECT_EQ(out.view.data_length, 1u);
    EXPECT_EQ(out.view.selection, tolvek_zero_sel(4));
    EXPECT_EQ(*static_cast<const int64_t*>(out.view.data), -9);
  }
  for (uint32_t type : {INT64, UUID}) {  // zero rows: still one (zero) value to point at
    Chunk c(type, 0, 0, CONSTANT);
    c.add(kData, {});
    CxxColumn out;
    ASSERT_TRUE(build(c, &out).ok());
    EXPECT_EQ(out.view.data_length, 1u);
    EXPECT_EQ(out.view.selection, tolvek_zero_sel(0));
    ASSERT_NE(out.view.data, nullptr);
    EXPECT_GE(tolvek_real_size(out.owner->data_buf.get()), type == UUID ? 16u : 8u);
  }
  {  // STORED: bit-packed codes and a validity bitmap, both owned.
    Chunk c(INT32, 5, 2, STORED);
    c.add(kData, raw(std::vector<int32_t>{100, 200}))
        .add(kValidity, {0x15})
        .add(kSelection, raw(std::vector<uint32_t>{0, 1, 1, 0, 1}), BITPACK);
    CxxColumn out;
    ASSERT_TRUE(build(c, &out).ok());
    EXPECT_EQ(out.view.data_length, 2u);
    EXPECT_EQ(out.view.selection, reinterpret_cast<const uint32_t*>(out.owner->selection_buf.get()));
    EXPECT_EQ(std::vector<uint32_t>(out.view.selection, out.view.selection + 5),
              (std::vector<uint32_t>{0, 1, 1, 0, 1}));
    EXPECT_EQ(out.view.validity, out.owner->validity_buf.get());
    EXPECT_EQ(out.view.validity[0], 0x15);
  }
  struct Case {
    const char* what;
    uint8_t kind;
    uint32_t data_length;
    std::vector<uint32_t> codes;  // empty: no selection section
    std::string message;
  };
  const std::vector<Case> cases = {
      {"identity with codes", IDENTITY, 3, {0, 1, 2},
       "column 'c': selection_kind is 1, which stores no selection section, but one is present"},
      {"constant with codes", CONSTANT, 1, {0, 0, 0},
       "column 'c': selection_kind is 0, which stores no selection section, but one is present"},
      {"stored without codes", STORED, 3, {},
       "column 'c': selection_kind is STORED but there is no selection section"},
      {"code equal to data_length", STORED, 2, {0, 2, 1},
       "column 'c': selection[1] == 2 is out of range for data_length 2"},
      {"codes for too few rows", STORED, 2, {0, 1},
       "column 'c': selection decodes to 8 bytes but 3 rows require 12"},
  };
  for (const Case& k : cases) {
    Chunk c(INT8, 3, k.data_length, k.kind);
    c.add(kData, std::vector<uint8_t>(k.data_length, 1));
    if (!k.codes.empty()) c.add(kSelection, raw(k.codes));
    CxxColumn out;
    Status s = build(c, &out);
    EXPECT_EQ(s.code, Code::Malformed) << k.what;
    EXPECT_EQ(s.message, k.message) << k.what;
  }
}

TEST(ColumnAssemblyTest, BoolNullAndValidity) {
  {
    Chunk c(BOOL, 10, 10, IDENTITY);
    c.add(kData, {0xA5, 0x02});
    CxxColumn out;
    ASSERT_TRUE(build(c, &out).ok());
    EXPECT_EQ(view_bytes(out, 2), (std::vector<uint8_t>{0xA5, 0x02}));
  }
  {  // NULL_TYPE reads no data section; its validity is kept as stored.
    Chunk c(NULL_TYPE, 10, 10, IDENTITY);
    c.add(kValidity, {0x00, 0x00});
    CxxColumn out;
    ASSERT_TRUE(build(c, &out).ok());
    EXPECT_EQ(out.view.data, nullptr);
    EXPECT_EQ(out.owner->data_buf, nullptr);
    ASSERT_NE(out.view.validity, nullptr);
    EXPECT_EQ(out.view.validity[1], 0);
    Chunk bare(NULL_TYPE, 3, 3, IDENTITY);
    ASSERT_TRUE(build(bare, &out).ok());
    EXPECT_EQ(out.view.data, nullptr);
    EXPECT_EQ(out.view.validity, nullptr);
    EXPECT_EQ(out.view.length, 3u);
  }
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sections;
    Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"validity one byte too long", INT8, {{kData, {1, 2, 3}}, {kValidity, {7, 0}}},
       Code::Malformed, "column 'c': validity is 2 bytes but 3 rows require 1"},
      {"no data", INT8, {}, Code::Malformed, "column 'c' has no data section"},
      {"data of the wrong size", INT16, {{kData, {1, 2, 3}}}, Code::Malformed,
       "column 'c': data section decodes to 3 bytes but the declared shape requires 6"},
      {"BOOL bits of the wrong size", BOOL, {{kData, {1, 2}}}, Code::Malformed,
       "column 'c': data section decodes to 2 bytes but the declared shape requires 1"},
      {"no fixed width", 7, {{kData, {1, 2, 3}}}, Code::UnsupportedType,
       "column 'c': no fixed item width for physical type 7"},
      {"FIXED_DIM_102 without descriptor", FIXED_DIM_102, {{kData, {1, 2, 3}}},
       Code::UnsupportedType, "column 'c': no fixed item width for physical type 102"},
      {"unknown required kind", INT8, {{kData, {1, 2, 3}}, {11, {}}}, Code::UnsupportedSection,
       "column 'c' carries required section kind 11, which this build does not implement; the "
       "column cannot be reconstructed without it"},
  };
  for (const Case& k : cases) {
    Chunk c(k.type, 3, 3, IDENTITY);
    for (const auto& [kind, bytes] : k.sections) c.add(kind, bytes);
    CxxColumn out;
    Status s = build(c, &out);
    EXPECT_EQ(s.code, k.code) << k.what;
    EXPECT_EQ(s.message, k.message) << k.what;
  }
}

// Plain sections are hashed as they are copied out, after the checks that
// follow their resolution; a damaged one must still be reported as damaged,
// before anything its sizes or its neighbours say.
TEST(ColumnAssemblyTest, DamagedPlainSectionIsReportedFirst) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sections;
    size_t damaged;  // index of the section whose first byte is flipped
  };
  const std::vector<Case> cases = {
      {"data alone", {{kData, {1, 2, 3, 4, 5, 6}}}, 0},
      {"data of the wrong size", {{kData, {1, 2, 3, 4}}}, 0},
      {"data twice", {{kData, {1, 2, 3, 4, 5, 6}}, {kData, {1, 2, 3, 4, 5, 6}}}, 0},
      {"validity alone", {{kValidity, {7}}, {kData, {1, 2, 3, 4, 5, 6}}}, 0},
      {"validity of the wrong size", {{kValidity, {7, 0}}, {kData, {1, 2, 3, 4, 5, 6}}}, 0},
  };
  for (const Case& k : cases) {
    Chunk c(INT16, 3, 3, IDENTITY);
    for (const auto& [kind, bytes] : k.sections) c.add(kind, bytes);
    const SectionEntry& e = c.entries[k.damaged];
    c.file[e.offset] ^= 0x40;
    const uint64_t computed = checksum_xxh3_64(c.file.data() + e.offset, e.stored_bytes);
    auto marker = std::make_shared<VectorOwner>();
    CxxColumn out;
    out.owner = marker;
    Status s = build(c, &out);
    EXPECT_EQ(s.code, Code::ChecksumMismatch) << k.what;
    EXPECT_EQ(s.message, "column 'c': section kind " + std::to_string(e.kind) +
                             " fails its checksum (recorded " + std::to_string(e.checksum) +
                             ", computed " + std::to_string(computed) + ")")
        << k.what;
    EXPECT_EQ(out.owner, marker) << k.what;
  }
}

TEST(ColumnAssemblyTest, ArrayOwnsItsElementColumn) {
  struct Case {
    std::vector<int32_t> offsets;
    size_t children;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{0, 2, 2, 5}, 1, ""},
      {{0, 2, 2, 6}, 1, "column 'c': array offset[3] == 6 addresses past the 5 child elements"},
      {{-1, 2, 2, 5}, 1, "column 'c': array offset[0] is negative (-1)"},
      {{0, 3, 2, 5}, 1,
       "column 'c': array offsets are not monotonic (offset[2] == 2 follows 3)"},
      {{0, 2, 2, 5}, 0, "column 'c': ARRAY with 0 children"},
      {{0, 2, 2, 5}, 2, "column 'c': ARRAY with 2 children"},
  };
  for (const Case& k : cases) {
    Chunk element(INT32, 5, 5, IDENTITY);
    element.node.name = "c.element";
    element.add(kData, raw(std::vector<int32_t>{1, 2, 3, 4, 5}));
    Chunk c(ARRAY, 3, 3, IDENTITY);
    c.add(kData, raw(k.offsets));
    for (size_t i = 0; i < k.children; ++i) c.node.children.push_back(element.done());
    CxxColumn out;
    Status s = build(c, &out);
    EXPECT_EQ(s.message, k.message);
    if (!k.message.empty()) continue;
    ASSERT_NE(out.owner->child, nullptr);
    const TolvekVector& ev = out.owner->child->view;
    EXPECT_EQ(ev.length, 5u);
    EXPECT_EQ(ev.data, out.owner->child->data_buf.get());
    EXPECT_EQ(static_cast<const int32_t*>(ev.data)[4], 5);
    EXPECT_EQ(view_bytes(out, 16), raw(k.offsets));
  }
  // A failing element column fails the array.
  Chunk element(INT32, 5, 5, IDENTITY);
  element.node.name = "c.element";
  Chunk c(ARRAY, 1, 1, IDENTITY);
  c.add(kData, raw(std::vector<int32_t>{0, 5}));
  c.node.children.push_back(element.done());
  CxxColumn out;
  EXPECT_EQ(build(c, &out).message, "column 'c.element' has no data section");
}

// An ARRAY of two rows whose offsets {1, 2, 3} reach three rows of `element`.
Status build_array_over(Chunk& element, CxxColumn* out) {
  element.node.name = "c.element";
  Chunk array(ARRAY, 2, 2, IDENTITY);
  array.add(kData, raw(std::vector<int32_t>{1, 2, 3}));
  array.node.children.push_back(element.done());
  return build(array, out);
}

// A STORED selection of `rows` codes, all 0, bit-packed at width 0: eight
// bytes for any number of rows.
void add_zero_codes(Chunk& c, uint32_t rows) {
  c.entries.push_back(fixture::append_stored(c.file, kSelection, raw(std::vector<uint32_t>{rows, 0}),
                                             BITPACK, CODEC_NONE, 8, 4 * uint64_t{rows}));
}

// Nothing but an element chunk backs the rows it declares: a few stored bytes
// may declare 2^30. Only the rows the parent's offsets reach are
// materialised, in a shape that reads the same and that the writer stores as
// it is; the rest costs no memory, and the sections are still checked
// against the declared shape.
TEST(ColumnAssemblyTest, ElementRowsStopWhereTheOffsetsReach) {
  const uint32_t claim = 1u << 30;
  const uint64_t charged = tolvek_runtime_charged_bytes();
  struct Case {
    const char* what;
    std::function<void(Chunk&)> sections;
    uint32_t type, length, data_length;
    uint8_t kind, flags;
    uint32_t kept_values;  // the view's data_length
    uint8_t kept_flags;
    std::vector<uint32_t> codes;  // the view's selection
  };
  const std::vector<Case> cases = {
      {"constant", [](Chunk& c) { c.add(kData, raw(std::vector<int64_t>{-9})); }, INT64, claim, 1,
       CONSTANT, DATA_ASCENDING | DATA_ALL_REFERENCED | 0x40, 1, DATA_ASCENDING | 0x40, {0, 0, 0}},
      {"identity without data", [](Chunk&) {}, NULL_TYPE, claim, claim, IDENTITY,
       SEL_IDENTITY | SEL_PERMUTATION, 3, SEL_IDENTITY | SEL_PERMUTATION, {0, 1, 2}},
      // The reachable codes use one of the two values: the view keeps one, as
      // a column of all-zero codes must to be written.
      {"stored, packed at width 0",
       [](Chunk& c) {
         c.add(kData, raw(std::vector<int64_t>{5, 6}));
         add_zero_codes(c, 1u << 26);
       },
       INT64, 1u << 26, 2, STORED, DATA_ALL_REFERENCED, 1, 0, {0, 0, 0}},
      {"stored, plain",
       [](Chunk& c) {
         c.add(kData, raw(std::vector<int32_t>{10, 11, 12, 13}))
             .add(kSelection, raw(std::vector<uint32_t>{2, 0, 1, 3, 3, 3}));
       },
       INT32, 6, 4, STORED, 0, 3, 0, {2, 0, 1}},
      // A permutation stays one only when the rows kept use every value kept.
      {"stored permutation, cut within its values",
       [](Chunk& c) {
         c.add(kData, raw(std::vector<int32_t>{10, 11, 12, 13}))
             .add(kSelection, raw(std::vector<uint32_t>{2, 0, 1, 3}));
       },
       INT32, 4, 4, STORED, SEL_PERMUTATION | 0x40, 3, SEL_PERMUTATION | 0x40, {2, 0, 1}},
      {"stored permutation, cut past a value",
       [](Chunk& c) {
         c.add(kData, raw(std::vector<int32_t>{10, 11, 12, 13}))
             .add(kSelection, raw(std::vector<uint32_t>{3, 0, 1, 2}));
       },
       INT32, 4, 4, STORED, SEL_PERMUTATION | 0x40, 4, 0x40, {3, 0, 1}},
  };
  for (const Case& k : cases) {
    Chunk element(k.type, k.length, k.data_length, k.kind, k.flags);
    k.sections(element);
    CxxColumn out;
    Status s = build_array_over(element, &out);
    ASSERT_TRUE(s.ok()) << k.what << ": " << s.message;
    ASSERT_NE(out.owner->child, nullptr) << k.what;
    const TolvekVector& ev = out.owner->child->view;
    EXPECT_EQ(ev.length, 3u) << k.what;
    EXPECT_EQ(ev.data_length, k.kept_values) << k.what;
    EXPECT_EQ(ev.flags, k.kept_flags) << k.what;
    EXPECT_EQ(std::vector<uint32_t>(ev.selection, ev.selection + 3), k.codes) << k.what;
    if (k.kind == STORED) {
      EXPECT_EQ(ev.selection, reinterpret_cast<const uint32_t*>(out.owner->child->selection_buf.get()));
    }
  }

  {  // An ARRAY element cut to the rows its parent reaches passes on what its
     // own first offsets reach: three of its five rows reach three elements.
    Chunk leaf(INT64, claim, 1, CONSTANT);
    leaf.node.name = "c.element.element";
    leaf.add(kData, raw(std::vector<int64_t>{4}));
    Chunk middle(ARRAY, 5, 5, IDENTITY);
    middle.add(kData, raw(std::vector<int32_t>{0, 1, 2, 3, 4, claim}));
    middle.node.children.push_back(leaf.done());
    CxxColumn out;
    Status s = build_array_over(middle, &out);
    ASSERT_TRUE(s.ok()) << s.message;
    const VectorOwner& m = *out.owner->child;
    EXPECT_EQ(m.view.length, 3u);
    EXPECT_EQ(m.view.data_length, 3u);
    ASSERT_NE(m.child, nullptr);
    EXPECT_EQ(m.child->view.length, 3u);
  }
  EXPECT_LT(tolvek_runtime_charged_bytes() - charged, uint64_t{16} << 20);

  // What the declared rows hold is checked as before, past the reach too.
  Chunk bad(INT32, 6, 4, STORED);
  bad.add(kData, raw(std::vector<int32_t>{10, 11, 12, 13}))
      .add(kSelection, raw(std::vector<uint32_t>{2, 0, 1, 3, 4, 3}));
  CxxColumn out;
  EXPECT_EQ(build_array_over(bad, &out).message,
            "column 'c.element': selection[4] == 4 is out of range for data_length 4");
  Chunk short_codes(INT64, 1u << 20, 1, STORED);
  short_codes.add(kData, raw(std::vector<int64_t>{5})).add(kSelection, raw(std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(build_array_over(short_codes, &out).message,
            "column 'c.element': selection decodes to 12 bytes but 1048576 rows require 4194304");
}

// The values of a STORED chunk past its largest code are read by no row, at
// the top level as in an element column: they are checked with their section
// but not kept, so a data_length that a few stored bytes back (a width-0
// payload declares any number of values) costs nothing. The view keeps a
// shape the writer stores as it is, and a chunk whose rows use every value
// reads as it always did.
TEST(ColumnAssemblyTest, StoredValuesStopAtTheLargestCode) {
  const uint32_t claim = 1u << 28;
  std::vector<uint8_t> zero_deltas(16);
  const DeltaHeader delta{claim, 8, 0, 0};
  std::memcpy(zero_deltas.data(), &delta, sizeof delta);
  zero_deltas[8] = 7;
  const uint64_t charged = tolvek_runtime_charged_bytes();
  struct Case {
    const char* what;
    std::function<void(Chunk&)> data;
    uint32_t type, data_length;
    std::vector<uint32_t> codes;
    uint8_t flags;
    uint32_t kept_values;
    uint8_t kept_flags;
    std::vector<uint8_t> kept_data;
  };
  const std::vector<Case> cases = {
      {"unused last values",
       [](Chunk& c) { c.add(kData, raw(std::vector<int32_t>{10, 11, 12, 13})); }, INT32, 4,
       {1, 0, 1}, DATA_ASCENDING | DATA_ALL_REFERENCED | 0x10, 2, DATA_ASCENDING | 0x10,
       raw(std::vector<int32_t>{10, 11})},
      {"one row over a width-0 claim",
       [&](Chunk& c) {
         c.entries.push_back(fixture::append_stored(c.file, kData, zero_deltas, DELTA_BITPACK,
                                                    CODEC_NONE, 16, 8 * uint64_t{claim}));
       },
       INT64, claim, {0}, 0, 1, 0, raw(std::vector<int64_t>{7})},
      {"bits", [](Chunk& c) { c.add(kData, {0xFF, 0x0F, 0xAA}); }, BOOL, 20, {9, 3}, 0, 10, 0,
       {0xFF, 0x0F}},
      {"no rows", [](Chunk& c) { c.add(kData, raw(std::vector<int64_t>{1, 2})); }, INT64, 2, {},
       0, 0, 0, {}},
      {"every value used",
       [](Chunk& c) { c.add(kData, raw(std::vector<int32_t>{10, 11, 12})); }, INT32, 3, {2, 0, 1},
       SEL_PERMUTATION | DATA_ALL_REFERENCED, 3, SEL_PERMUTATION | DATA_ALL_REFERENCED,
       raw(std::vector<int32_t>{10, 11, 12})},
  };
  for (const Case& k : cases) {
    const uint32_t rows = static_cast<uint32_t>(k.codes.size());
    Chunk c(k.type, rows, k.data_length, STORED, k.flags);
    k.data(c);
    c.add(kSelection, raw(k.codes));
    CxxColumn out;
    Status s = build(c, &out);
    ASSERT_TRUE(s.ok()) << k.what << ": " << s.message;
    EXPECT_EQ(out.view.length, rows) << k.what;
    EXPECT_EQ(out.view.data_length, k.kept_values) << k.what;
    EXPECT_EQ(out.view.flags, k.kept_flags) << k.what;
    EXPECT_EQ(std::vector<uint32_t>(out.view.selection, out.view.selection + rows), k.codes) << k.what;
    EXPECT_EQ(view_bytes(out, k.kept_data.size()), k.kept_data) << k.what;
  }
  EXPECT_LT(tolvek_runtime_charged_bytes() - charged, uint64_t{16} << 20);
}

TEST(ColumnAssemblyTest, LengthOnlyIsForVarcharAndVarbinary) {
  Chunk c(INT64, 2, 2, IDENTITY);
  c.add(kData, std::vector<uint8_t>(16));
  c.entries[0].checksum ^= 1;  // never looked at
  CxxColumn out;
  Status s = build(c, &out, true);
  EXPECT_EQ(s.code, Code::UnsupportedType);
  EXPECT_EQ(s.message,
            "column 'c': length-only decode was requested but physical type 4 is not VARCHAR or "
            "VARBINARY — only those answer every read from the stored length");
}

TEST(ColumnAssemblyTest, StringColumnSharesItsValidityWithTheBlock) {
  struct Case {
    uint32_t type;
    bool length_only;
  };
  for (Case k : {Case{VARCHAR, false}, Case{VARCHAR, true}, Case{STRING_ALIAS_63, false},
                 Case{VARBINARY, true}, Case{STRING_ALIAS_65, false}}) {
    const bool length_only = k.length_only;
    Chunk c(k.type, 2, 2, IDENTITY);
    TolvekStringSlot a{}, b{};
    a.length = 3;
    std::memcpy(a.inline_bytes, "abc", 3);
    b.length = 20;
    b.prefix = tolvek_string_prefix(reinterpret_cast<const uint8_t*>("twenty bytes of text"), 20);
    b.offset = 0;
    const TolvekStringSlot slots[2] = {a, b};
    for (int k = 0; k < 4; ++k) {
      std::vector<uint32_t> lane = {reinterpret_cast<const uint32_t*>(&slots[0])[k],
                                    reinterpret_cast<const uint32_t*>(&slots[1])[k]};
      c.add(static_cast<uint16_t>(kSlotLane0 + k), raw(lane));
    }
    const std::string text = "twenty bytes of text";
    c.add(kArena, std::vector<uint8_t>(text.begin(), text.end())).add(kValidity, {0x02});
    c.node.slot_count = 2;
    c.node.arena_used = 20;
    CxxColumn out;
    Status s = build(c, &out, length_only);
    ASSERT_TRUE(s.ok()) << s.message;
    const auto* block = static_cast<const TolvekStringBuffer*>(out.view.data);
    EXPECT_EQ(static_cast<const void*>(block), out.owner->data_buf.get());
    EXPECT_EQ(block->validity, out.view.validity);
    EXPECT_EQ(block->validity, out.owner->validity_buf.get());
    EXPECT_EQ(block->payloads_elided, length_only ? 1 : 0);
    EXPECT_EQ(block->type, k.type);
    EXPECT_EQ(out.view.type, k.type);
    EXPECT_EQ(out.owner->selection_buf, nullptr);
    EXPECT_EQ(out.view.selection, tolvek_identity_sel(2));
  }
}

TEST(ColumnAssemblyTest, EncodedDataMustFitTheColumnWidth) {
  // A bit-packed section decodes 4-byte values whatever the column's width.
  // One that holds data_length values but declares the plain size of the
  // column's own data would write far past the buffer sized from it. (An
  // ARRAY of more values than rows is refused before its data is looked at.)
  struct Case {
    uint32_t type, length, data_length;
    uint8_t kind;
  };
  for (Case k : {Case{INT8, 16, 16, IDENTITY}, Case{INT16, 8, 8, IDENTITY},
                 Case{BOOL, 128, 128, IDENTITY}, Case{ARRAY, 3, 3, STORED}}) {
    Chunk c(k.type, k.length, k.data_length, k.kind);
    // A STORED chunk's codes are read before its data.
    if (k.kind == STORED) c.add(kSelection, raw(std::vector<uint32_t>(k.length, 0)));
    if (k.type == ARRAY) c.node.children.resize(1);  // never reached
    c.add(kData, raw(std::vector<uint32_t>(k.data_length, 0)), BITPACK);
    c.entries.back().plain_bytes = 16;  // what the column's shape requires
    CxxColumn out;
    Status s = build(c, &out);
    EXPECT_EQ(s.code, Code::Malformed) << "type " << k.type;
    EXPECT_EQ(s.message, "column 'c': bit-packed section declares 16 plain bytes but " +
                             std::to_string(k.data_length) + " values of 4 bytes are " +
                             std::to_string(4 * k.data_length))
        << "type " << k.type;
  }
  // Item width times data_length is checked in 64 bits.
  LogicalType huge{};
  huge.dimension = UINT32_MAX;
  Chunk c(FIXED_DIM_102, 0, UINT32_MAX, STORED);
  c.node.head.has_logical = 1;
  c.node.logical = huge;
  c.add(kSelection, {});
  CxxColumn out;
  Status s = build(c, &out);
  EXPECT_EQ(s.code, Code::Malformed);
  EXPECT_EQ(s.message, "column 'c': 4294967295 values of 8589934590 bytes overflow a 64-bit size");
}

// A column of up to 2^20 rows takes a shared selection, which grows by
// doubling; when it cannot grow, the read fails rather than the process.
// In a process of its own, where the shared selections have not grown yet.
TEST(ColumnAssemblyDeathTest, ASharedSelectionThatCannotGrowFailsTheRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (uint8_t kind : {IDENTITY, CONSTANT}) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EXIT(
        {
          Chunk c(NULL_TYPE, 1u << 20, kind == IDENTITY ? 1u << 20 : 1u, kind);
          CxxColumn out;
          tolvek_testing_set_alloc_failure(0);
          const Status s = build(c, &out);
          tolvek_testing_set_alloc_failure(-1);
          std::fprintf(stderr, "%s\n", s.message.c_str());
          std::exit(s.code == Code::OutOfMemory ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "failed to allocate the shared selection of 1048576 rows");
  }
}

// An ARRAY with validity over INT32 elements with validity and stored codes:
// every buffer the assembly allocates.
struct NestedChunk {
  Chunk element{INT32, 5, 5, IDENTITY};
  Chunk array{ARRAY, 3, 2, STORED};
  NestedChunk() {
    element.node.name = "c.element";
    element.add(kData, raw(std::vector<int32_t>{1, 2, 3, 4, 5})).add(kValidity, {0x1B});
    array.add(kData, raw(std::vector<int32_t>{0, 2, 2, 5}))
        .add(kValidity, {0x05})
        .add(kSelection, raw(std::vector<uint32_t>{1, 0, 1}));
    array.node.children.push_back(element.done());
    array.done();
  }
};

TEST(ColumnAssemblyTest, FailureLeavesTheOutputUntouchedAndLeaksNothing) {
  // The shared selections grow before the sweep so that only the column's
  // own buffers are counted.
  tolvek_identity_sel(1024);
  tolvek_zero_sel(1024);
  NestedChunk nested;
  auto marker = std::make_shared<VectorOwner>();
  int failures = 0;
  for (int64_t n = 0;; ++n) {
    CxxColumn out;
    out.view.length = 77;
    out.owner = marker;
    tolvek_testing_set_alloc_failure(n);
    Status s = build_column(nested.array.node, false, &out);
    tolvek_testing_set_alloc_failure(-1);
    if (s.ok()) {
      EXPECT_EQ(out.view.length, 3u);
      EXPECT_NE(out.owner->child, nullptr);
      break;
    }
    ++failures;
    EXPECT_EQ(s.code, Code::OutOfMemory);
    EXPECT_EQ(s.message.rfind("failed to allocate ", 0), 0u) << s.message;
    EXPECT_EQ(out.view.length, 77u);
    EXPECT_EQ(out.owner, marker);
    ASSERT_LT(n, 20);
  }
  EXPECT_EQ(failures, 5);  // two validity bitmaps, two data buffers, one selection

  // A failure after every buffer but the selection's was allocated.
  NestedChunk late;
  const std::vector<uint32_t> bad = {1, 0, 2};
  late.array.entries[2].checksum = checksum_xxh3_64(bad.data(), 12);
  std::memcpy(late.array.file.data() + late.array.entries[2].offset, bad.data(), 12);
  CxxColumn out;
  out.owner = marker;
  Status s = build_column(late.array.node, false, &out);
  EXPECT_EQ(s.message, "column 'c': selection[2] == 2 is out of range for data_length 2");
  EXPECT_EQ(out.owner, marker);
  EXPECT_EQ(out.view.length, 0u);
}

}  // namespace
}  // namespace vinlo::chunk
