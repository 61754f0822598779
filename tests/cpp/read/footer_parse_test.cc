/*
 * Tests the footer's schema and cluster-spec parsers on byte streams built with the fixture's
 * writers. Each case builds bytes, parses them through a Cursor spanning exactly those bytes, then
 * checks the Status code and message, the parsed result and how many bytes were left unread.
 * Schema parsing yields a ParsedSchema tree, which fill_schema copies into a ColumnSchema.
 * Cluster-spec parsing checks each key against a top-level column count passed in by the caller.
 * raw_entry and cluster_spec write header fields directly, so a case can give values the fixture's
 * Column never would and then cut the bytes short.
 */
#include "vinlo/src/read/footer_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read/footer_fixture.h"

namespace vinlo {
namespace {

using footer_fixture::Bytes;
using footer_fixture::Column;
using footer_fixture::put;
using footer_fixture::put_bytes;
using footer_fixture::put_schema;

// The cursor spans the whole vector, so remaining() after a parse is the count of bytes the parser
// left unread.
footer::Cursor cursor_over(const Bytes& bytes) {
  return footer::Cursor{bytes.data(), bytes.data() + bytes.size()};
}

// A chain of `levels` schema levels: ARRAYs down to an INT64 leaf.
Column nested(int levels) {
  Column leaf("leaf");
  // Runs levels-1 times, each pass wrapping the chain so far in one ARRAY parent. For levels 3 the
  // names from the root down are level0, level1, leaf, and levels 1 returns the bare leaf.
  for (int i = 1; i < levels; ++i) {
    Column parent("level" + std::to_string(levels - 1 - i), ARRAY);
    parent.children.push_back(leaf);
    leaf = parent;
  }
  return leaf;
}

// Writes one header and its name bytes, with no descriptor and no children, whatever child_count
// or has_logical claim; name_bytes always equals the name written, and cases truncate the result
// themselves.
Bytes raw_entry(uint32_t type, uint32_t child_count, const std::string& name,
                uint8_t has_logical = 0, uint8_t reserved = 0) {
  Bytes out;
  SchemaEntry e;
  e.name_bytes = static_cast<uint32_t>(name.size());
  e.type = type;
  e.has_logical = has_logical;
  e.reserved[0] = e.reserved[1] = e.reserved[2] = reserved;
  e.child_count = child_count;
  put(out, e);
  put_bytes(out, name.data(), name.size());
  return out;
}

// The trailing 0xFF shows that parse_schema stops exactly after the root's tree, with its element
// and descriptor included.
TEST(FooterSchemaParse, ParsesTreeWithDescriptorAndConsumesExactly) {
  Column list = footer_fixture::array_column("tags", VARCHAR);
  list.field_id = 11;
  list.children[0].field_id = 11;
  list.children[0].has_logical = true;
  list.children[0].logical = LogicalType{3, 4, -120, 9, 2, {0, 0}, 77};
  Bytes bytes;
  put_schema(bytes, list);
  bytes.push_back(0xFF);  // the next record: not consumed

  footer::Cursor cursor = cursor_over(bytes);
  footer::ParsedSchema parsed;
  Status st = footer::parse_schema(cursor, &parsed, 0);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(cursor.remaining(), 1u);
  EXPECT_EQ(parsed.name, "tags");
  EXPECT_EQ(parsed.header.field_id, 11u);
  EXPECT_EQ(parsed.header.type, uint32_t{ARRAY});
  ASSERT_EQ(parsed.children.size(), 1u);
  const footer::ParsedSchema& element = parsed.children[0];
  EXPECT_EQ(element.name, "tags.element");
  EXPECT_EQ(element.header.type, uint32_t{VARCHAR});
  // Compared bytewise, so each field of the descriptor must come through unchanged.
  EXPECT_EQ(0, std::memcmp(&element.logical, &list.children[0].logical, sizeof(LogicalType)));
  // Counts the root and every descendant: the ARRAY plus its element gives 2.
  EXPECT_EQ(footer::count_schema_nodes(parsed), 2u);

  ColumnSchema out;
  // After fill_schema the record holds exactly the parsed child count, one, not the three it
  // started with.
  out.children.resize(3);  // a reused record loses its surplus children
  footer::fill_schema(parsed, &out);
  EXPECT_EQ(out.name, "tags");
  // The root was written without a descriptor.
  EXPECT_EQ(out.has_logical, 0);
  ASSERT_EQ(out.children.size(), 1u);
  EXPECT_EQ(out.children[0].has_logical, 1);
  EXPECT_EQ(out.children[0].logical.dimension, 77u);
  EXPECT_EQ(out.children[0].logical.offset_minutes, -120);
  EXPECT_TRUE(out.children[0].children.empty());
}

TEST(FooterSchemaParse, AcceptedOddities) {
  // A zero-length name, non-zero reserved header bytes and a has_logical byte
  // of 2 (any non-zero value means present) are all accepted.
  Bytes bytes = raw_entry(INT32, 0, "", /*has_logical=*/2, /*reserved=*/0xAB);
  // Any non-zero has_logical makes the parser read a LogicalType after the name; with it present
  // the cursor ends at 0 remaining.
  put(bytes, LogicalType{1, 0, 0, 0, 0, {0, 0}, 0});
  footer::Cursor cursor = cursor_over(bytes);
  footer::ParsedSchema parsed;
  ASSERT_TRUE(footer::parse_schema(cursor, &parsed, 0).ok());
  EXPECT_EQ(parsed.name, "");
  EXPECT_EQ(parsed.logical.kind, 1);
  EXPECT_EQ(cursor.remaining(), 0u);
  ColumnSchema out;
  footer::fill_schema(parsed, &out);
  // The 2 read from the file comes out of fill_schema as 1.
  EXPECT_EQ(out.has_logical, 1);
}

// Depth is passed as 0 for the root, so nested(33) puts its leaf at depth 32 and is accepted,
// while nested(34) reaches depth 33 and is refused as Malformed.
TEST(FooterSchemaParse, NestingLimit) {
  Bytes deepest;  // 33 levels: depths 0 to 32
  put_schema(deepest, nested(33));
  footer::Cursor cursor = cursor_over(deepest);
  footer::ParsedSchema parsed;
  Status st = footer::parse_schema(cursor, &parsed, 0);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(footer::count_schema_nodes(parsed), 33u);

  Bytes too_deep;
  put_schema(too_deep, nested(34));
  cursor = cursor_over(too_deep);
  st = footer::parse_schema(cursor, &parsed, 0);
  EXPECT_EQ(st.code, Code::Malformed);
  EXPECT_EQ(st.message, "schema nesting exceeds 32 levels; refusing to recurse further");
}

TEST(FooterSchemaParse, RefusedEntries) {
  Bytes array_with_two = raw_entry(ARRAY, 2, "arr");
  Bytes array_with_none = raw_entry(ARRAY, 0, "arr");
  Bytes int_with_child = raw_entry(INT64, 1, "x");
  Bytes short_header = raw_entry(INT64, 0, "");
  // Cuts the bytes to 19, inside the header, so the name length is never reached.
  short_header.resize(19);
  Bytes long_name = raw_entry(INT64, 0, "abc");
  // Drops the last name byte: 3 claimed, 2 remain.
  long_name.resize(long_name.size() - 1);
  Bytes missing_descriptor = raw_entry(INT64, 0, "d", 1);
  // Only 11 bytes follow the name, too few for the descriptor has_logical announces.
  missing_descriptor.resize(missing_descriptor.size() + 11);
  // The header promises one child but the bytes end after the name, so the child's own header read
  // fails.
  Bytes missing_child = raw_entry(ARRAY, 1, "arr");

  struct Case {
    const char* label;
    Bytes bytes;
    Code code;
    std::string message;
  } cases[] = {
      {"ARRAY with two children", array_with_two, Code::Malformed,
       "schema entry 'arr' is ARRAY with child_count 2; exactly one child is required"},
      {"ARRAY without a child", array_with_none, Code::Malformed,
       "schema entry 'arr' is ARRAY with child_count 0; exactly one child is required"},
      {"child under INT64", int_with_child, Code::Malformed,
       "schema entry 'x' has child_count 1 but type 4 is not ARRAY"},
      {"19-byte header", short_header, Code::Truncated, "file footer ends inside a schema entry"},
      {"name past the end", long_name, Code::Truncated,
       "schema entry name claims 3 bytes but only 2 remain in the file footer"},
      {"descriptor past the end", missing_descriptor, Code::Truncated,
       "schema entry 'd' declares a logical type descriptor but the file footer ends before it"},
      {"child missing", missing_child, Code::Truncated, "file footer ends inside a schema entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    footer::Cursor cursor = cursor_over(c.bytes);
    footer::ParsedSchema parsed;
    Status st = footer::parse_schema(cursor, &parsed, 0);
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.message, c.message);
    // Even on failure the cursor never moves past its end.
    EXPECT_LE(cursor.pos, cursor.end);
  }
}

// key_count is written as given, independent of how many keys follow, so the two can disagree.
Bytes cluster_spec(uint16_t key_count, uint16_t reserved, const std::vector<SortKey>& keys) {
  Bytes out;
  put(out, ClusterSpecHeader{key_count, reserved});
  for (const SortKey& k : keys) put(out, k);
  return out;
}

TEST(FooterClusterSpec, AcceptedSpecs) {
  Bytes empty = cluster_spec(0, 0, {});
  empty.push_back(0x55);
  footer::Cursor cursor = cursor_over(empty);
  // Pre-filled so the test shows that parsing replaces the vector's contents.
  std::vector<SortKey> keys{SortKey{}};
  ASSERT_TRUE(footer::parse_cluster_spec(cursor, 0, &keys).ok());
  EXPECT_TRUE(keys.empty());
  // Only the header is read when the count is 0.
  EXPECT_EQ(cursor.remaining(), 1u);  // exactly the 4 header bytes consumed

  // Descending without nulls_first, ascending with nulls_first; flag bytes
  // other than 1 count as set and are kept as read.
  Bytes two = cluster_spec(2, 0, {SortKey{1, 1, 0, 0}, SortKey{0, 0, 9, 0}});
  cursor = cursor_over(two);
  // With 2 top-level columns, ordinal 1 is in range.
  ASSERT_TRUE(footer::parse_cluster_spec(cursor, 2, &keys).ok());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].column, 1u);
  EXPECT_EQ(keys[0].descending, 1);
  EXPECT_EQ(keys[1].nulls_first, 9);
  EXPECT_EQ(cursor.remaining(), 0u);
}

// A key must name an ordinal below the column count and set exactly one of descending and
// nulls_first. Both set, or neither, is refused.
TEST(FooterClusterSpec, RefusedSpecs) {
  Bytes short_keys = cluster_spec(2, 0, {SortKey{0, 1, 0, 0}});
  // One key plus 7 bytes leaves 15 bytes after the header, less than two keys need. The count is
  // refused as Malformed before any key is read, as is 65535 keys with nothing left.
  short_keys.resize(short_keys.size() + 7);
  struct Case {
    const char* label;
    Bytes bytes;
    uint32_t columns;
    Code code;
    std::string message;
  } cases[] = {
      {"3-byte header", Bytes(3, 0), 1, Code::Truncated,
       "file footer ends inside the cluster spec header"},
      {"reserved header", cluster_spec(0, 4, {}), 1, Code::Malformed,
       "cluster spec reserved bytes are 4, not 0"},
      {"keys cannot fit", short_keys, 2, Code::Malformed,
       "cluster spec claims 2 keys, which cannot fit in the remaining 15 footer bytes"},
      {"huge key count", cluster_spec(65535, 0, {}), 1, Code::Malformed,
       "cluster spec claims 65535 keys, which cannot fit in the remaining 0 footer bytes"},
      {"reserved key", cluster_spec(2, 0, {SortKey{0, 1, 0, 0}, SortKey{0, 1, 0, 3}}), 1,
       Code::Malformed, "cluster key 1: reserved bytes are 3, not 0"},
      {"column = column_count", cluster_spec(1, 0, {SortKey{2, 1, 0, 0}}), 2, Code::Malformed,
       "cluster key 0 names column ordinal 2 but the schema has 2 top-level columns"},
      {"no columns", cluster_spec(1, 0, {SortKey{0, 1, 0, 0}}), 0, Code::Malformed,
       "cluster key 0 names column ordinal 0 but the schema has 0 top-level columns"},
      {"both flags", cluster_spec(1, 0, {SortKey{0, 1, 1, 0}}), 1, Code::Malformed,
       "cluster key 0: nulls_first=1 with descending=1 violates tolvek's sort rule"},
      {"neither flag", cluster_spec(1, 0, {SortKey{0, 0, 0, 0}}), 1, Code::Malformed,
       "cluster key 0: nulls_first=0 with descending=0 violates tolvek's sort rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    footer::Cursor cursor = cursor_over(c.bytes);
    std::vector<SortKey> keys;
    // Fresh keys each case; only the Status is compared.
    Status st = footer::parse_cluster_spec(cursor, c.columns, &keys);
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.message, c.message);
  }
}

}  // namespace
}  // namespace vinlo
