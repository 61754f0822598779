#include "vinlo/src/read/column_assembly.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tolvek/core/logical_type.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "vinlo/src/read/section_decode.h"
#include "vinlo/src/read/string_assembly.h"

namespace vinlo::chunk {

namespace {

using ull = unsigned long long;

// The most rows an IDENTITY or CONSTANT chunk may have. The shared selections
// grow by doubling and are never freed, so one more row would grow a
// process-wide buffer to 2^32 entries (16 GB) on a file's word.
constexpr uint64_t kSharedSelectionMax = uint64_t{1} << 31;

Status size_overflow(const char* name, uint64_t items, uint64_t width) {
  return fail(Code::Malformed, "column '%s': %llu values of %llu bytes overflow a 64-bit size", name,
              static_cast<ull>(items), static_cast<ull>(width));
}

Status read_validity(const ChunkNode& node, const char* name, VectorOwner* owner) {
  SectionRef ref;
  VINLO_RETURN_IF_ERROR(node.resolver->find_copy_verified(node.head, name, kValidity, &ref));
  if (!ref.found) return Status::Ok();
  const uint64_t need = (uint64_t{node.head.length} + 7) / 8;
  if (ref.plain_bytes != need) {
    return settle_checksum(
        ref, name,
        fail(Code::Malformed, "column '%s': validity is %llu bytes but %u rows require %llu", name,
             static_cast<ull>(ref.plain_bytes), node.head.length, static_cast<ull>(need)));
  }
  VINLO_RETURN_IF_ERROR(
      settle_checksum(ref, name, allocate_buffer(need, 8, &owner->validity_buf, need)));
  return decode_into(ref, name, 0, 0, owner->validity_buf.get());
}

// Fixed-width values, BOOL bits or ARRAY offsets, sized by the declared shape
// before anything is allocated.
Status read_data(const ChunkNode& node, const char* name, VectorOwner* owner) {
  const ChunkHead& h = node.head;
  uint64_t required = 0;
  uint64_t width = 0;
  if (h.type == BOOL) {
    required = (uint64_t{h.data_length} + 7) / 8;
  } else if (h.type == ARRAY) {
    if (__builtin_mul_overflow(uint64_t{h.length} + 1, uint64_t{4}, &required)) {
      return size_overflow(name, uint64_t{h.length} + 1, 4);
    }
  } else {
    width = tolvek_type_itemsize(h.type, owner->logical);
    if (width == 0) {
      return fail(Code::UnsupportedType, "column '%s': no fixed item width for physical type %u",
                  name, h.type);
    }
    if (__builtin_mul_overflow(width, uint64_t{h.data_length}, &required)) {
      return size_overflow(name, h.data_length, width);
    }
  }

  SectionRef ref;
  VINLO_RETURN_IF_ERROR(node.resolver->find_copy_verified(h, name, kData, &ref));
  if (!ref.found) return fail(Code::Malformed, "column '%s' has no data section", name);
  if (ref.plain_bytes != required) {
    return settle_checksum(
        ref, name,
        fail(Code::Malformed,
             "column '%s': data section decodes to %llu bytes but the declared shape requires "
             "%llu",
             name, static_cast<ull>(ref.plain_bytes), static_cast<ull>(required)));
  }
  // A constant announces one value even over zero rows of any data_length:
  // make the buffer hold it.
  uint64_t size = required;
  if (h.selection_kind == CONSTANT) size = std::max(size, width);
  VINLO_RETURN_IF_ERROR(
      settle_checksum(ref, name, allocate_buffer(size, 8, &owner->data_buf, required)));
  return decode_into(ref, name, h.data_length, width, owner->data_buf.get());
}

Status code_out_of_range(const char* name, uint32_t row, uint32_t code, uint32_t data_length) {
  return fail(Code::Malformed, "column '%s': selection[%u] == %u is out of range for data_length %u",
              name, row, code, data_length);
}

// The codes of the first `rows` of a STORED chunk's declared rows, for an
// element chunk whose parent reaches no further. Every declared code is still
// checked, a piece at a time, so the chunk is refused exactly when it would
// be whole; only the reachable ones are kept. A bit-packed selection is never
// unpacked whole: one of width 0 declares any number of codes in 8 bytes.
Status read_selection_prefix(const SectionRef& ref, const ChunkHead& h, const char* name,
                             uint32_t rows, VectorOwner* owner) {
  const uint64_t bytes = 4 * uint64_t{rows};
  VINLO_RETURN_IF_ERROR(allocate_buffer(bytes, 8, &owner->selection_buf, bytes));
  auto* kept = reinterpret_cast<uint32_t*>(owner->selection_buf.get());
  U32Lane lane;
  VINLO_RETURN_IF_ERROR(lane.open(ref, name, h.length));
  constexpr uint32_t kPiece = 1024;
  uint32_t room[kPiece];
  for (uint32_t first = 0; first < h.length; first += kPiece) {
    const uint32_t n = std::min(kPiece, h.length - first);
    const uint32_t* codes = lane.values(first, n, room);
    // Plain codes may be read straight from the caller's buffer, which
    // another thread may write: a kept code is checked in its copy.
    const uint32_t keep = first < rows ? std::min(n, rows - first) : 0;
    if (keep > 0) std::memcpy(kept + first, codes, 4 * uint64_t{keep});
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t code = i < keep ? kept[first + i] : codes[i];
      if (code >= h.data_length) return code_out_of_range(name, first + i, code, h.data_length);
    }
  }
  owner->view.selection = kept;
  return Status::Ok();
}

// `rows` is the chunk's length, or fewer for an element chunk whose parent's
// offsets reach fewer: only those rows get a selection.
Status read_selection(const ChunkNode& node, const char* name, uint32_t rows, VectorOwner* owner) {
  const ChunkHead& h = node.head;
  SectionRef ref;
  VINLO_RETURN_IF_ERROR(node.resolver->find(h, name, kSelection, &ref));
  if (h.selection_kind != STORED) {
    if (ref.found) {
      return fail(Code::Malformed,
                  "column '%s': selection_kind is %u, which stores no selection section, but one "
                  "is present",
                  name, static_cast<unsigned>(h.selection_kind));
    }
    // The shared selections are never freed, so a file may only make them
    // grow so far; a longer column gets a selection of its own that goes
    // with the batch.
    if (rows <= kTolvekSharedSelectionFileRows) {
      owner->view.selection = h.selection_kind == IDENTITY ? tolvek_identity_sel(rows)
                                                           : tolvek_zero_sel(rows);
      return Status::Ok();
    }
    const uint64_t bytes = 4 * uint64_t{rows};
    if (!allocate_buffer(bytes, 8, &owner->selection_buf, bytes).ok()) {
      return fail(Code::OutOfMemory, "column '%s': failed to allocate %llu bytes for the selection of %u rows",
                  name, static_cast<ull>(bytes), rows);
    }
    auto* codes = reinterpret_cast<uint32_t*>(owner->selection_buf.get());
    if (h.selection_kind == IDENTITY) {
      for (uint32_t row = 0; row < rows; ++row) codes[row] = row;
    } else {
      std::memset(codes, 0, bytes);
    }
    owner->view.selection = codes;
    return Status::Ok();
  }
  if (!ref.found) {
    return fail(Code::Malformed, "column '%s': selection_kind is STORED but there is no selection section",
                name);
  }
  const uint64_t need = 4 * uint64_t{h.length};
  if (ref.plain_bytes != need) {
    return fail(Code::Malformed, "column '%s': selection decodes to %llu bytes but %u rows require %llu",
                name, static_cast<ull>(ref.plain_bytes), h.length, static_cast<ull>(need));
  }
  if (rows < h.length) return read_selection_prefix(ref, h, name, rows, owner);
  VINLO_RETURN_IF_ERROR(allocate_buffer(need, 8, &owner->selection_buf, need));
  VINLO_RETURN_IF_ERROR(decode_into(ref, name, h.length, 4, owner->selection_buf.get()));
  const auto* codes = reinterpret_cast<const uint32_t*>(owner->selection_buf.get());
  for (uint32_t row = 0; row < h.length; ++row) {
    if (codes[row] >= h.data_length) return code_out_of_range(name, row, codes[row], h.data_length);
  }
  owner->view.selection = codes;
  return Status::Ok();
}

// The view of an element chunk cut to its first `rows` rows keeps the values
// those rows read, so that it has a shape a writer stores as it is: IDENTITY
// keeps `rows` values, CONSTANT its one, STORED those up to its largest code.
// Flags that the cut may falsify go.
void keep_rows(const ChunkHead& h, uint32_t rows, TolvekVector* view) {
  uint32_t values = 1;
  if (h.selection_kind == IDENTITY) {
    values = rows;
  } else if (h.selection_kind == STORED) {
    values = 0;
    for (uint32_t row = 0; row < rows; ++row) values = std::max(values, view->selection[row] + 1);
  }
  view->length = rows;
  view->data_length = values;
  view->flags &= static_cast<uint8_t>(~DATA_ALL_REFERENCED);
  if (values != rows) view->flags &= static_cast<uint8_t>(~(SEL_IDENTITY | SEL_PERMUTATION));
}

// The offsets of an ARRAY's `length` + 1 lists, checked before anything is
// sized from them: a file refused for its offsets allocates nothing for the
// element rows they claim.
Status check_offsets(const char* name, const int32_t* offsets, uint32_t length,
                     uint32_t element_count) {
  for (uint64_t i = 0; i <= length; ++i) {
    const int32_t value = offsets[i];
    const unsigned row = static_cast<unsigned>(i);
    if (value < 0) {
      return fail(Code::Malformed, "column '%s': array offset[%u] is negative (%d)", name, row, value);
    }
    if (i > 0 && value < offsets[i - 1]) {
      return fail(Code::Malformed,
                  "column '%s': array offsets are not monotonic (offset[%u] == %d follows %d)", name,
                  row, value, offsets[i - 1]);
    }
    if (static_cast<uint32_t>(value) > element_count) {
      return fail(Code::Malformed,
                  "column '%s': array offset[%u] == %d addresses past the %u child elements", name,
                  row, value, element_count);
    }
  }
  return Status::Ok();
}

Status build_node(const ChunkNode& node, bool length_only, uint64_t reach, CxxColumn* out);

// The element column holds the rows the ARRAY's view can read: up to the
// offset that ends the last list its rows or values use (offsets[code + 1]).
// The offsets are checked first, against the count the file declares, so an
// element column cut to what they reach is refused for exactly the offsets
// it would be refused for whole.
Status attach_elements(const ChunkNode& node, const char* name, VectorOwner* owner) {
  if (node.children.size() != 1) {
    return fail(Code::Malformed, "column '%s': ARRAY with %zu children", name, node.children.size());
  }
  const ChunkNode& child = node.children[0];
  const auto* offsets = reinterpret_cast<const int32_t*>(owner->data_buf.get());
  VINLO_RETURN_IF_ERROR(check_offsets(name, offsets, node.head.length, child.head.length));
  const TolvekVector& view = owner->view;
  const uint32_t last = std::min(node.head.length, std::max(view.length, view.data_length));
  CxxColumn elements;
  VINLO_RETURN_IF_ERROR(build_node(child, false, static_cast<uint32_t>(offsets[last]), &elements));
  owner->child = std::make_unique<VectorOwner>(std::move(*elements.owner));
  return Status::Ok();
}

}  // namespace

Status validate_head_consistency(const ChunkNode& node) {
  const char* name = node.name.c_str();
  const ChunkHead& h = node.head;
  switch (h.selection_kind) {
    case CONSTANT:
      if (h.data_length != 1 && h.length != 0) {
        return fail(Code::Malformed, "column '%s': selection_kind is CONSTANT but data_length is %u, not 1",
                    name, h.data_length);
      }
      break;
    case IDENTITY:
      if (h.data_length != h.length) {
        return fail(Code::Malformed,
                    "column '%s': selection_kind is IDENTITY but data_length (%u) != length (%u)",
                    name, h.data_length, h.length);
      }
      break;
    case STORED:
      break;
    default:
      return fail(Code::Malformed, "column '%s': unknown selection_kind %u", name,
                  static_cast<unsigned>(h.selection_kind));
  }
  if (h.value_order >= 2) {
    return fail(Code::Malformed, "column '%s': unknown value_order %u", name,
                static_cast<unsigned>(h.value_order));
  }
  if ((h.vector_flags & SEL_IDENTITY) && h.selection_kind != IDENTITY) {
    return fail(Code::Malformed, "column '%s': SEL_IDENTITY is set but selection_kind is %u", name,
                static_cast<unsigned>(h.selection_kind));
  }
  if ((h.vector_flags & SEL_PERMUTATION) && h.data_length != h.length) {
    return fail(Code::Malformed,
                "column '%s': SEL_PERMUTATION is set but data_length (%u) != length (%u)", name,
                h.data_length, h.length);
  }
  // An ARRAY stores `length` + 1 offsets, and a row reads the list of its
  // code between offsets[code] and offsets[code + 1]: a code at or past
  // `length` would read offsets that are not there.
  if (h.type == ARRAY && h.selection_kind == STORED && h.data_length > h.length) {
    return fail(Code::Malformed,
                "column '%s': ARRAY data_length (%u) exceeds length (%u); its length + 1 offsets "
                "describe only %u lists",
                name, h.data_length, h.length, h.length);
  }
  if (h.selection_kind != STORED && h.length > kSharedSelectionMax) {
    return fail(Code::Malformed,
                "column '%s': %u rows exceed the %llu entries a shared selection serves — "
                "selection_kind %u cannot be read",
                name, h.length, static_cast<ull>(kSharedSelectionMax),
                static_cast<unsigned>(h.selection_kind));
  }
  return Status::Ok();
}

namespace {

// `reach` is how many element rows the parent ARRAY's offsets reach, or
// UINT64_MAX for a top-level column, whose rows the file's row count fixes.
// Nothing but the chunk itself backs an element chunk's row count: a
// CONSTANT one of a few stored bytes may declare 2^31 rows. Rows past the
// reach are never read, so they are not materialised; the sections are still
// checked against the declared shape.
Status build_node(const ChunkNode& node, bool length_only, uint64_t reach, CxxColumn* out) {
  const char* name = node.name.c_str();
  const ChunkHead& h = node.head;
  if (length_only && h.type != VARCHAR && h.type != VARBINARY) {
    return fail(Code::UnsupportedType,
                "column '%s': length-only decode was requested but physical type %u is not "
                "VARCHAR or VARBINARY — only those answer every read from the stored length",
                name, h.type);
  }
  VINLO_RETURN_IF_ERROR(validate_head_consistency(node));
  if (node.resolver == nullptr) {
    return fail(Code::Malformed, "column '%s' has no section resolver", name);
  }
  VINLO_RETURN_IF_ERROR(node.resolver->check_kinds(h, name));

  VectorOwner owner;
  if (h.has_logical != 0) owner.logical = logical_type_intern(node.logical);

  VINLO_RETURN_IF_ERROR(read_validity(node, name, &owner));

  if (tolvek_is_string_type(h.type)) {
    VINLO_RETURN_IF_ERROR(build_string_data(node, length_only, &owner.data_buf));
    reinterpret_cast<TolvekStringBuffer*>(owner.data_buf.get())->validity =
        owner.validity_buf.get();
  } else if (h.type != NULL_TYPE) {
    VINLO_RETURN_IF_ERROR(read_data(node, name, &owner));
  }

  const uint32_t rows = reach < h.length ? static_cast<uint32_t>(reach) : h.length;
  VINLO_RETURN_IF_ERROR(read_selection(node, name, rows, &owner));

  TolvekVector& view = owner.view;
  view.data = owner.data_buf.get();
  view.data_length = h.selection_kind == STORED     ? h.data_length
                     : h.selection_kind == IDENTITY ? h.length
                                                    : 1;
  view.length = h.length;
  view.validity = owner.validity_buf.get();
  view.type = h.type;
  view.flags = h.vector_flags;
  if (rows < h.length) keep_rows(h, rows, &view);

  if (h.type == ARRAY) VINLO_RETURN_IF_ERROR(attach_elements(node, name, &owner));

  auto shared = std::make_shared<VectorOwner>(std::move(owner));
  out->view = shared->view;
  out->owner = std::move(shared);
  return Status::Ok();
}

}  // namespace

Status build_column(const ChunkNode& node, bool length_only, CxxColumn* out) {
  return build_node(node, length_only, UINT64_MAX, out);
}

}  // namespace vinlo::chunk
