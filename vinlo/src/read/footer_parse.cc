/*
 * Reads the schema tree and the cluster spec from a footer held in memory, and copies a parsed
 * tree into the public schema record. Each parser checks what the cursor has left before it copies
 * a record, so a short or forged footer ends in a Truncated or Malformed status instead of a read
 * past `end`. parse_schema reads an entry's header, its name, its optional logical descriptor and
 * then its children, recursing one level per child on the same cursor, so a child's bytes follow
 * its parent's directly. count_schema_nodes and fill_schema only walk an already parsed tree and
 * never touch the cursor.
 */
#include "vinlo/src/read/footer_parse.h"

#include <cstdarg>
#include <cstring>

#include "tolvek/core/types.h"

namespace vinlo::footer {
namespace {

// Copies a record from the cursor, which the caller has checked holds it.
template <typename T>
void take(Cursor& cursor, T* out) {
  // memcpy, not a pointer cast, because `pos` has no alignment guarantee for T.
  std::memcpy(out, cursor.pos, sizeof(T));
  cursor.pos += sizeof(T);
}

}  // namespace

Status parse_schema(Cursor& cursor, ParsedSchema* out, int depth) {
  // Top-level entries start at depth 0, so depths 0 through kMaxNestingDepth are accepted, which
  // is kMaxNestingDepth + 1 levels; one level more fails here before anything is read.
  if (depth > static_cast<int>(kMaxNestingDepth)) {
    return fail_read(Code::Malformed,
                       "schema nesting exceeds %u levels; refusing to recurse further",
                       kMaxNestingDepth);
  }
  if (cursor.remaining() < sizeof(SchemaEntry)) {
    return Status(Code::Truncated, "file footer ends inside a schema entry");
  }
  take(cursor, &out->header);
  const SchemaEntry& h = out->header;

  // The stored length is checked against the bytes left before the string is built, so a forged
  // name_bytes cannot read past the footer.
  if (h.name_bytes > cursor.remaining()) {
    return fail_read(Code::Truncated,
                       "schema entry name claims %u bytes but only %zu remain in the file footer",
                       h.name_bytes, cursor.remaining());
  }
  out->name.assign(reinterpret_cast<const char*>(cursor.pos), h.name_bytes);
  cursor.pos += h.name_bytes;

  // Reset first so that a reused `out` does not keep an earlier entry's descriptor when this entry
  // has none.
  out->logical = LogicalType{};
  if (h.has_logical != 0) {
    if (cursor.remaining() < sizeof(LogicalType)) {
      return fail_read(Code::Truncated,
                         "schema entry '%s' declares a logical type descriptor but the file footer "
                         "ends before it",
                         out->name.c_str());
    }
    take(cursor, &out->logical);
  }

  // Only ARRAY takes children and it takes exactly one, so every subtree is a chain and the
  // recursion depth equals the chain length.
  if (h.type == ARRAY) {
    if (h.child_count != 1) {
      return fail_read(Code::Malformed,
                         "schema entry '%s' is ARRAY with child_count %u; exactly one child is "
                         "required",
                         out->name.c_str(), h.child_count);
    }
  } else if (h.child_count != 0) {
    return fail_read(Code::Malformed,
                       "schema entry '%s' has child_count %u but type %u is not ARRAY",
                       out->name.c_str(), h.child_count, h.type);
  }

  // At most one child here, so the list's size is bounded by the checks above.
  out->children.resize(h.child_count);
  for (ParsedSchema& child : out->children) {
    VINLO_RETURN_IF_ERROR(parse_schema(cursor, &child, depth + 1));
  }
  return Status::Ok();
}

uint32_t count_schema_nodes(const ParsedSchema& entry) {
  // The entry counts itself and each child adds its own subtree; an ARRAY of an ARRAY of a leaf
  // gives 3.
  uint32_t count = 1;
  for (const ParsedSchema& child : entry.children) count += count_schema_nodes(child);
  return count;
}

Status parse_cluster_spec(Cursor& cursor, uint32_t column_count, std::vector<SortKey>* out) {
  if (cursor.remaining() < sizeof(ClusterSpecHeader)) {
    return Status(Code::Truncated, "file footer ends inside the cluster spec header");
  }
  ClusterSpecHeader header;
  take(cursor, &header);
  if (header.reserved != 0) {
    return fail_read(Code::Malformed, "cluster spec reserved bytes are %u, not 0",
                       unsigned{header.reserved});
  }
  // The product is taken in 64 bits so that it cannot wrap, and the check comes before the resize,
  // so the key vector's size is bounded by the footer bytes left.
  if (uint64_t{header.key_count} * sizeof(SortKey) > cursor.remaining()) {
    return fail_read(Code::Malformed,
                       "cluster spec claims %u keys, which cannot fit in the remaining %zu footer "
                       "bytes",
                       unsigned{header.key_count}, cursor.remaining());
  }
  out->resize(header.key_count);
  for (uint32_t i = 0; i < header.key_count; ++i) {
    if (cursor.remaining() < sizeof(SortKey)) {
      return Status(Code::Truncated, "file footer ends inside the cluster spec keys");
    }
    SortKey& key = (*out)[i];
    take(cursor, &key);
    if (key.reserved != 0) {
      return fail_read(Code::Malformed, "cluster key %u: reserved bytes are %u, not 0", i,
                         unsigned{key.reserved});
    }
    // Ordinals index the top-level columns, so valid values run from 0 to column_count - 1.
    if (key.column >= column_count) {
      return fail_read(Code::Malformed,
                         "cluster key %u names column ordinal %u but the schema has %u top-level "
                         "columns",
                         i, key.column, column_count);
    }
    // An ascending key sorts nulls first and a descending key nulls last, so
    // exactly one of the two flags is set.
    if ((key.descending != 0) == (key.nulls_first != 0)) {
      return fail_read(Code::Malformed,
                         "cluster key %u: nulls_first=%u with descending=%u violates tolvek's sort "
                         "rule",
                         i, unsigned{key.nulls_first}, unsigned{key.descending});
    }
  }
  return Status::Ok();
}

void fill_schema(const ParsedSchema& parsed, ColumnSchema* out) {
  out->name = parsed.name;
  out->field_id = parsed.header.field_id;
  out->type = parsed.header.type;
  // Any nonzero stored flag becomes 1.
  out->has_logical = parsed.header.has_logical != 0 ? 1 : 0;
  out->logical = parsed.logical;
  out->children.resize(parsed.children.size());
  for (std::size_t i = 0; i < parsed.children.size(); ++i) {
    fill_schema(parsed.children[i], &out->children[i]);
  }
}

}  // namespace vinlo::footer
