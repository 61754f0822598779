#include "vinlo/src/write/column_encoder.h"

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "vinlo/src/common/offsets_order.h"
#include "vinlo/src/write/bloom.h"
#include "vinlo/src/write/statistics.h"
#include "vinlo/src/write/value_order.h"
#include "vinlo/src/write/word_scan.h"

namespace vinlo {

namespace {

Status malformed_column(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
Status malformed_column(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Status s = vfail(kWriteMessageBytes, Code::Malformed, fmt, args);
  va_end(args);
  return s;
}

// True when at least one of the first `rows` bits is 0.
bool has_null(const uint8_t* validity, uint32_t rows) {
  const uint32_t full = rows / 8;
  for (uint32_t b = 0; b < full; ++b) {
    if (validity[b] != 0xFF) return true;
  }
  const uint32_t rest = rows % 8;
  if (rest == 0) return false;
  const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
  return (validity[full] & mask) != mask;
}

// The checks that run before any value of the column is read; a column that
// passes them is safe to walk and reads back as written. *codes receives what
// the pass over the selection found.
Status check_structure(const TolvekVector& v, const std::string& name, CodeScan* codes) {
  const char* n = name.c_str();
  if (v.length > 0 && v.selection == nullptr) {
    return malformed_column(
        "column '%s': selection is null; the unified vector model guarantees it is never null", n);
  }
  *codes = v.length > 0 ? scan_codes(v.selection, v.length) : CodeScan{};
  // The offending row is looked for only in a selection that has one.
  if (v.length > 0 && codes->largest >= v.data_length) {
    for (uint32_t row = 0; row < v.length; ++row) {
      if (v.selection[row] >= v.data_length) {
        return malformed_column(
            "column '%s': selection[%u] == %u is out of range for data_length %u", n, row,
            v.selection[row], v.data_length);
      }
    }
  }
  // The selection flags are stored as given, and a reader refuses a chunk
  // they do not describe; the kernels trust them too. SEL_IDENTITY promises
  // codes 0, 1, 2, ... over as many values as rows, SEL_PERMUTATION as many
  // values as rows (a zero-row constant still holds one value).
  if ((v.flags & (SEL_IDENTITY | SEL_PERMUTATION)) != 0 && v.data_length != v.length) {
    return malformed_column("column '%s': %s is set but data_length (%u) != length (%u)", n,
                            (v.flags & SEL_IDENTITY) != 0 ? "SEL_IDENTITY" : "SEL_PERMUTATION",
                            v.data_length, v.length);
  }
  if ((v.flags & SEL_IDENTITY) != 0 && !codes->identity) {
    for (uint32_t row = 0; row < v.length; ++row) {
      if (v.selection[row] != row) {
        return malformed_column("column '%s': SEL_IDENTITY is set but selection[%u] == %u", n, row,
                                v.selection[row]);
      }
    }
  }
  if (tolvek_is_string_type(v.type)) {
    const TolvekStringBuffer* sb = static_cast<const TolvekStringBuffer*>(v.data);
    if (sb == nullptr) return malformed_column("column '%s': string vector has null data", n);
    if (v.data_length > sb->slot_count) {
      return malformed_column("column '%s': data_length %u exceeds slot count %llu", n,
                              v.data_length, static_cast<unsigned long long>(sb->slot_count));
    }
    // Every slot is stored, each lane as one u32 per slot.
    if (sb->slot_count > UINT32_MAX) {
      return malformed_column("column '%s': slot count %llu exceeds the 32-bit limit", n,
                              static_cast<unsigned long long>(sb->slot_count));
    }
    if (sb->slot_count > 0 && sb->slots == nullptr) {
      return malformed_column("column '%s': %llu slots but null slot array", n,
                              static_cast<unsigned long long>(sb->slot_count));
    }
    // All stored slots, not only the referenced ones: the reader checks
    // every slot it rebuilds.
    for (uint64_t j = 0; j < sb->slot_count; ++j) {
      const TolvekStringSlot& slot = sb->slots[j];
      if (slot.length <= kStringInlineMax) continue;
      if (!sb->payloads_elided) {
        const uint64_t end = static_cast<uint64_t>(slot.offset) + slot.length;
        if (end > sb->arena_used) {
          return malformed_column(
              "column '%s': slot %llu spans arena bytes [%u, %llu) but only %llu bytes are used",
              n, static_cast<unsigned long long>(j), slot.offset,
              static_cast<unsigned long long>(end),
              static_cast<unsigned long long>(sb->arena_used));
        }
      } else if (slot.offset != kStringElidedOffset) {
        return malformed_column(
            "column '%s': payloads_elided is set but slot %llu carries arena offset %u, not the "
            "elided trap value",
            n, static_cast<unsigned long long>(j), slot.offset);
      }
    }
    if (sb->payloads_elided && sb->arena_used != 0) {
      return malformed_column("column '%s': payloads_elided is set but arena_used is %llu", n,
                              static_cast<unsigned long long>(sb->arena_used));
    }
    if (sb->arena_used > 0 && sb->arena == nullptr) {
      return malformed_column("column '%s': arena_used is %llu but the arena is null", n,
                              static_cast<unsigned long long>(sb->arena_used));
    }
    return Status::Ok();
  }
  return Status::Ok();
}

// A fixed-width, BOOL or ARRAY column must have data wherever values (or
// offsets) are to be stored.
Status check_data_present(const TolvekVector& v, const LogicalType* logical,
                          const std::string& name) {
  if (v.data != nullptr) return Status::Ok();
  bool needed = false;
  if (v.type == ARRAY) {
    needed = true;  // length + 1 offsets, even for 0 rows
  } else if (v.type == BOOL || tolvek_type_itemsize(v.type, logical) > 0) {
    needed = v.data_length > 0;
  }
  if (!needed) return Status::Ok();
  return malformed_column(
      "column '%s': data is null but physical type %u needs values to store (data_length %u, "
      "length %u)",
      name.c_str(), v.type, v.data_length, v.length);
}

// An ARRAY view's buffer holds the offsets of its data_length lists, and a
// file stores the offsets of its length rows whatever the selection kind: a
// dictionary may hold fewer lists than rows, a constant holds one. The file
// stores those the buffer holds and repeats the last for the rest, lists no
// row reads.
uint64_t offsets_held(const TolvekVector& v) {
  return uint64_t{std::min(v.data_length, v.length)} + 1;
}

// A reader refuses a file for any stored offset that is negative, out of
// order or past the element column; the writer refuses the column first, in
// the reader's words. The padding repeats the last held offset, so the held
// ones are all there is to check. offsets_in_order's one pass, with no
// branch per offset, tells whether any is at fault; the first that is, and
// why, is looked for only then.
Status check_offsets(const int32_t* offsets, uint64_t held, uint32_t element_count,
                     const char* n) {
  if (offsets_in_order(offsets, held, 0, element_count)) return Status::Ok();
  for (uint64_t i = 0; i < held; ++i) {
    VINLO_RETURN_IF_ERROR(offset_refused(n, static_cast<uint32_t>(i), offsets[i],
                                         i > 0 ? offsets[i - 1] : 0, element_count,
                                         kWriteMessageBytes));
  }
  return Status::Ok();
}

// IDENTITY while row i reads code i, CONSTANT while every code is 0, STORED
// as soon as neither holds; the caller checks data_length against the first two.
uint8_t selection_kind_of(const CodeScan& scan) {
  if (scan.identity) return IDENTITY;
  return scan.constant ? CONSTANT : STORED;
}

}  // namespace

void build_zone_map(const TolvekVector& v, const LogicalType* /*logical*/, ColumnPlan& plan) {
  if (v.length <= kZoneMapChunkRows || !type_has_min_max(v.type)) return;
  // In 64 bits: a column of nearly 2^32 rows would wrap the rounding up.
  const uint32_t chunk_count =
      static_cast<uint32_t>((uint64_t{v.length} + kZoneMapChunkRows - 1) / kZoneMapChunkRows);
  std::vector<uint8_t> payload(sizeof(ZoneMapHeader) +
                               sizeof(ZoneMapEntry) * static_cast<std::size_t>(chunk_count));
  ZoneMapHeader header;
  header.chunk_rows = kZoneMapChunkRows;
  header.chunk_count = chunk_count;
  std::memcpy(payload.data(), &header, sizeof header);
  // A value without an ordinal (elided string bytes) voids the whole map.
  std::vector<ZoneMapEntry> entries(chunk_count);
  if (!chunk_ordinal_ranges(v, kZoneMapChunkRows, entries.data())) return;
  std::memcpy(payload.data() + sizeof header, entries.data(),
              sizeof(ZoneMapEntry) * entries.size());
  PendingIndex pending;
  pending.kind = kZoneMap;
  pending.bytes = std::move(payload);
  plan.pending.push_back(std::move(pending));
}

Status write_column_data(const WriteContext& base, NodeCursor& cursor, const CxxColumn& column,
                         const std::string& name, uint32_t field_id, const WriteOptions& options,
                         bool top_level, ColumnPlan* plan) {
  if (plan == nullptr) return Status(Code::Malformed, "write_column_data: plan is null");
  if (cursor.nodes == nullptr) return Status(Code::Malformed, "write_column_data: no node list");
  const char* n = name.c_str();

  // 1. The node's accumulator.
  const uint32_t node = cursor.next;
  NodeAccum* accum = nullptr;
  if (node < cursor.nodes->size()) {
    accum = &(*cursor.nodes)[node];
  } else if (cursor.first_row_group) {
    accum = &cursor.nodes->emplace_back();
  } else {
    return malformed_column(
        "row group %u has more column nodes than the file's schema (at column '%s') — every row "
        "group in a file must share one schema",
        cursor.row_group, n);
  }
  ++cursor.next;
  WriteContext ctx = base;
  ctx.node = node;
  ctx.index = false;
  ctx.accum = accum;

  // 2. Plan basics.
  const TolvekVector& v = column.view;
  const LogicalType* logical = column.owner != nullptr ? column.owner->logical : nullptr;
  plan->node = node;
  plan->name = name;
  plan->field_id = field_id;
  plan->type = v.type;
  plan->vector_flags = v.flags;
  plan->length = v.length;
  plan->data_length = v.data_length;
  plan->value_order = UNORDERED;
  if (logical != nullptr) {
    plan->has_logical = 1;
    plan->logical = LogicalType{};
    plan->logical.kind = logical->kind;
    plan->logical.unit = logical->unit;
    plan->logical.offset_minutes = logical->offset_minutes;
    plan->logical.precision = logical->precision;
    plan->logical.scale = logical->scale;
    plan->logical.dimension = logical->dimension;
  } else if (tolvek_type_needs_logical(v.type)) {
    return malformed_column(
        "column '%s': physical type %u requires a LogicalType descriptor and has none — the "
        "stored bits would be uninterpretable",
        n, v.type);
  }

  // 3. Structure, before any value is read.
  CodeScan selection_scan;
  VINLO_RETURN_IF_ERROR(check_structure(v, name, &selection_scan));
  VINLO_RETURN_IF_ERROR(check_data_present(v, logical, name));
  const bool is_string = tolvek_is_string_type(v.type);
  if (v.type == ARRAY) {
    if (column.owner == nullptr || column.owner->child == nullptr) {
      return malformed_column(
          "column '%s': ARRAY column has no child owner; its elements are unreachable", n);
    }
    VINLO_RETURN_IF_ERROR(check_offsets(static_cast<const int32_t*>(v.data), offsets_held(v),
                                        column.owner->child->view.length, n));
  }

  // 4. Value ordering.
  OrderedColumn ordered_column;
  if (options.read_acceleration && top_level) {
    VINLO_RETURN_IF_ERROR(order_column(v, logical, name, &ordered_column));
  }
  const bool ordered = ordered_column.ordered != 0;
  const void* values = v.data;
  const uint32_t* codes = v.selection;
  if (ordered) {
    values = ordered_column.values.get();
    codes = ordered_column.codes.data();
    plan->vector_flags = ordered_column.flags;
    plan->data_length = ordered_column.distinct_count;
    plan->value_order = ASCENDING;
  }

  // 5. Statistics.
  if (options.read_acceleration) {
    const bool with_dict = ordered && !is_string;
    VINLO_RETURN_IF_ERROR(compute_statistics(v, logical, name, &plan->statistics,
                                             with_dict ? ordered_column.values.get() : nullptr,
                                             with_dict ? ordered_column.distinct_count : 0));
    plan->present = 1;
    if (ordered) {
      plan->statistics.ndv = ordered_column.distinct_count;
      plan->statistics.flags |= STAT_NDV | STAT_NDV_EXACT;
    } else if (ordered_column.distinct_estimate > 0) {
      plan->statistics.ndv = static_cast<uint64_t>(std::floor(ordered_column.distinct_estimate + 0.5));
      plan->statistics.flags |= STAT_NDV;
    }
  }

  // 6. Sketch.
  if (options.read_acceleration && !accum->sketch_disabled) {
    if (!sketch_supported(v)) {
      accum->sketch_disabled = 1;
    } else {
      VINLO_RETURN_IF_ERROR(sketch_add_rows(v, &accum->sketch));
    }
  }

  // 7. Selection kind.
  const uint32_t data_length = plan->data_length;
  if (v.length == 0) {
    // IDENTITY promises data_length == length, which a reader checks; zero
    // rows over stored values (a constant or dictionary of no rows) can only
    // be described as CONSTANT, which a reader accepts with any data_length.
    plan->selection_kind = data_length == 0 ? IDENTITY : CONSTANT;
  } else {
    plan->selection_kind =
        selection_kind_of(codes == v.selection ? selection_scan : scan_codes(codes, v.length));
    if (plan->selection_kind == IDENTITY && data_length != v.length) {
      return malformed_column(
          "column '%s': selection is the identity but data_length (%u) != length (%u)", n,
          data_length, v.length);
    }
    if (plan->selection_kind == CONSTANT && data_length != 1) {
      return malformed_column(
          "column '%s': every selection code is 0 but data_length is %u, so %u data values are "
          "unreachable",
          n, data_length, data_length - 1);
    }
    // Only `length` + 1 offsets are stored, so a reader refuses codes that
    // could address lists past them.
    if (v.type == ARRAY && plan->selection_kind == STORED && data_length > v.length) {
      return malformed_column(
          "column '%s': ARRAY data_length (%u) exceeds length (%u); its length + 1 offsets "
          "describe only %u lists",
          n, data_length, v.length, v.length);
    }
  }

  // 8. Data sections.
  plan->data_first = static_cast<uint32_t>(accum->sections.size());
  if (v.type == BOOL) {
    VINLO_RETURN_IF_ERROR(emit_encoded(ctx, kData, PLAIN, values, (uint64_t{data_length} + 7) / 8));
  } else if (is_string) {
    const TolvekStringSlot* slots = nullptr;
    const uint8_t* arena = nullptr;
    if (ordered) {
      slots = reinterpret_cast<const TolvekStringSlot*>(ordered_column.values.get());
      arena = ordered_column.arena.get();
      plan->slot_count = ordered_column.slot_count;
      plan->arena_used = ordered_column.arena_bytes;
      plan->arena_capacity = ordered_column.arena_bytes;
      plan->payloads_elided = 0;
    } else {
      const TolvekStringBuffer* sb = static_cast<const TolvekStringBuffer*>(v.data);
      slots = sb->slots;
      arena = sb->arena;
      plan->slot_count = sb->slot_count;
      plan->arena_used = sb->arena_used;
      plan->arena_capacity = sb->arena_capacity;
      plan->payloads_elided = sb->payloads_elided;
    }
    VINLO_RETURN_IF_ERROR(emit_slot_lanes(ctx, slots, plan->slot_count));
    if (plan->arena_used > 0) {
      VINLO_RETURN_IF_ERROR(emit_encoded(ctx, kArena, PLAIN, arena, plan->arena_used));
    }
  } else if (v.type == ARRAY) {
    VINLO_RETURN_IF_ERROR(emit_offsets(ctx, static_cast<const int32_t*>(v.data), offsets_held(v),
                                       uint64_t{v.length} + 1));
  } else if (v.type != NULL_TYPE) {
    const uint64_t width = tolvek_type_itemsize(v.type, logical);
    if (width == 0) {
      return fail<kWriteMessageBytes>(Code::UnsupportedType,
                                      "column '%s': no fixed item width for physical type %u", n,
                                      v.type);
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(uint64_t{data_length}, width, &bytes)) {
      return malformed_column("column '%s': %u values of %llu bytes exceed a 64-bit size", n,
                              data_length, static_cast<unsigned long long>(width));
    }
    VINLO_RETURN_IF_ERROR(emit_fixed_data(ctx, values, data_length, width, v.type, ordered));
  }

  // 9. Validity, only when some row is null.
  if (v.validity != nullptr && v.type != NULL_TYPE && has_null(v.validity, v.length)) {
    VINLO_RETURN_IF_ERROR(
        emit_encoded(ctx, kValidity, PLAIN, v.validity, (uint64_t{v.length} + 7) / 8));
  }

  // 10. Selection codes.
  if (plan->selection_kind == STORED) {
    VINLO_RETURN_IF_ERROR(emit_selection(ctx, codes, v.length, data_length));
  }

  // 11. Index sections, from the column's own vector.
  if (options.read_acceleration) {
    build_zone_map(v, logical, *plan);
    const bool wanted = options.bloom_columns.empty() ||
                        std::find(options.bloom_columns.begin(), options.bloom_columns.end(),
                                  name) != options.bloom_columns.end();
    if (wanted) {
      std::vector<uint8_t> filter;
      if (bloom_build(v, options.bloom_false_positive_rate, &filter)) {
        PendingIndex pending;
        pending.kind = kBloom;
        pending.bytes = std::move(filter);
        plan->pending.push_back(std::move(pending));
      }
    }
  }

  // 12. The chunk's slices of the node's section list.
  plan->data_count = static_cast<uint32_t>(accum->sections.size()) - plan->data_first;
  plan->index_first = static_cast<uint32_t>(accum->sections.size());
  WriteContext index_ctx = ctx;
  index_ctx.index = true;
  for (const PendingIndex& pending : plan->pending) {
    VINLO_RETURN_IF_ERROR(
        emit_encoded(index_ctx, pending.kind, PLAIN, pending.bytes.data(), pending.bytes.size()));
  }
  plan->index_count = static_cast<uint32_t>(accum->sections.size()) - plan->index_first;
  plan->pending.clear();

  // 13. An ARRAY's elements are a node of their own.
  if (v.type == ARRAY) {
    CxxColumn element;
    element.view = column.owner->child->view;
    // Shares the parent's ownership, which keeps the element owner alive.
    element.owner = std::shared_ptr<VectorOwner>(column.owner, column.owner->child.get());
    plan->children.emplace_back();
    return write_column_data(base, cursor, element, name + ".element", field_id, options, false,
                             &plan->children.back());
  }
  return Status::Ok();
}

}  // namespace vinlo
