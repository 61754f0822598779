#include "vinlo/src/read/column_assembly.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tolvek/core/logical_type.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "vinlo/src/common/offsets_order.h"
#include "vinlo/src/read/largest_code.h"
#include "vinlo/src/read/part_read.h"
#include "vinlo/src/read/read_buffers.h"
#include "vinlo/src/read/section_decode.h"
#include "vinlo/src/read/section_stream.h"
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

Status read_validity(const ChunkNode& node, const char* name, uint32_t rows, VectorOwner* owner) {
  SectionRef ref;
  VINLO_RETURN_IF_ERROR(node.resolver->find_copy_verified(node.head, name, kValidity, &ref));
  if (!ref.found) return Status::Ok();
  const uint64_t need = (uint64_t{node.head.length} + 7) / 8;
  if (ref.plain_bytes != need) {
    return checksum_failure_first(
        ref, name,
        fail(Code::Malformed, "column '%s': validity is %llu bytes but %u rows require %llu", name,
             static_cast<ull>(ref.plain_bytes), node.head.length, static_cast<ull>(need)));
  }
  // A bit per row: only the rows kept keep theirs.
  const uint64_t keep = (uint64_t{rows} + 7) / 8;
  return decode_kept(ref, name, 0, 0, keep, keep, &owner->validity_buf);
}

// The data section, which must decode to the `required` bytes of the
// declared shape.
Status find_data(const ChunkNode& node, const char* name, uint64_t required, SectionRef* ref) {
  VINLO_RETURN_IF_ERROR(node.resolver->find_copy_verified(node.head, name, kData, ref));
  if (!ref->found) return fail(Code::Malformed, "column '%s' has no data section", name);
  if (ref->plain_bytes != required) {
    return checksum_failure_first(
        *ref, name,
        fail(Code::Malformed,
             "column '%s': data section decodes to %llu bytes but the declared shape requires "
             "%llu",
             name, static_cast<ull>(ref->plain_bytes), static_cast<ull>(required)));
  }
  return Status::Ok();
}

// Fixed-width values or BOOL bits, sized by the declared shape before
// anything is allocated; only the first `values`, those the rows read, are
// kept.
Status read_data(const ChunkNode& node, const char* name, uint32_t values, VectorOwner* owner) {
  const ChunkHead& h = node.head;
  uint64_t required = 0;
  uint64_t keep = 0;
  uint64_t width = 0;
  const uint32_t kept = std::min(values, h.data_length);
  if (h.type == BOOL) {
    required = (uint64_t{h.data_length} + 7) / 8;
    keep = (uint64_t{kept} + 7) / 8;
  } else {
    width = tolvek_type_itemsize(h.type, owner->logical);
    if (width == 0) {
      return fail(Code::UnsupportedType, "column '%s': no fixed item width for physical type %u",
                  name, h.type);
    }
    if (__builtin_mul_overflow(width, uint64_t{h.data_length}, &required)) {
      return size_overflow(name, h.data_length, width);
    }
    keep = width * kept;
  }

  SectionRef ref;
  VINLO_RETURN_IF_ERROR(find_data(node, name, required, &ref));
  // A constant announces one value even over zero rows of any data_length:
  // make the buffer hold it.
  uint64_t size = keep;
  if (h.selection_kind == CONSTANT) size = std::max(size, width);
  return decode_kept(ref, name, h.data_length, width, keep, size, &owner->data_buf);
}

Status code_out_of_range(const char* name, uint32_t row, uint32_t code, uint32_t data_length) {
  return fail(Code::Malformed, "column '%s': selection[%u] == %u is out of range for data_length %u",
              name, row, code, data_length);
}

// The failure of the first of `n` codes out of range, the first of them
// being row `first`; the caller found that one is.
Status first_out_of_range(const char* name, const uint32_t* codes, uint64_t first, uint64_t n,
                          uint32_t data_length) {
  uint64_t i = 0;
  while (i + 1 < n && codes[i] < data_length) ++i;
  return code_out_of_range(name, static_cast<uint32_t>(first + i), codes[i], data_length);
}

// The codes of the first `rows` of a STORED chunk's declared rows, for an
// element chunk whose parent reaches no further. Every declared code is still
// checked, a piece at a time, so the chunk is refused exactly when it would
// be whole; only the reachable ones are kept. No encoding or codec makes
// the section's whole size be allocated: one bit-packed at width 0 declares
// any number of codes in 8 bytes. Codes that their encoding keeps below
// data_length (that width-0 section's, for one) are all in range, and those
// not kept are then not read at all: such a section declares 2^32 - 1 codes
// as cheaply as a few. `*largest` is the largest code kept. `windows` and
// `*refused` are as for decode_part.
Status read_selection_prefix(const SectionRef& ref, const ChunkHead& h, const char* name,
                             uint32_t rows, bool windows, VectorOwner* owner, uint32_t* largest,
                             bool* refused) {
  const uint64_t bytes = 4 * uint64_t{rows};
  VINLO_RETURN_IF_ERROR(allocate_buffer(bytes, 8, &owner->selection_buf, bytes));
  auto* kept = reinterpret_cast<uint32_t*>(owner->selection_buf.get());
  SectionStream stream;
  auto ended = [&](Status st) {
    *refused = stream.refused_in_windows();
    return st;
  };
  Status opened = stream.open(ref, name, h.length, 4, windows);
  if (!opened.ok()) return ended(std::move(opened));
  constexpr uint32_t kPiece = SectionStream::kPiece;
  alignas(8) uint32_t room[kPiece];
  uint32_t most = 0;
  const uint64_t end = stream.most() < h.data_length ? rows : h.length;
  // In 64 bits: a count near 2^32 would wrap a 32-bit step past it.
  for (uint64_t first = 0; first < end; first += kPiece) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, end - first));
    const auto* codes =
        reinterpret_cast<const uint32_t*>(stream.next(n, reinterpret_cast<uint8_t*>(room)));
    // Plain codes may be read straight from the caller's buffer, which
    // another thread may write: each code is checked in a copy, a kept one
    // in its own, the others in the room.
    const uint32_t keep = first < rows ? static_cast<uint32_t>(std::min<uint64_t>(n, rows - first)) : 0;
    if (keep > 0) std::memcpy(kept + first, codes, 4 * uint64_t{keep});
    if (codes != room && keep < n) std::memcpy(room + keep, codes + keep, 4 * uint64_t{n - keep});
    const uint32_t kept_most = largest_code(kept + first, keep);
    if (std::max(kept_most, largest_code(room + keep, n - keep)) >= h.data_length) {
      return ended(stream.codec_failure_first(
          keep > 0 && kept_most >= h.data_length
              ? first_out_of_range(name, kept + first, first, keep, h.data_length)
              : first_out_of_range(name, room + keep, first + keep, n - keep, h.data_length)));
    }
    most = std::max(most, kept_most);
  }
  VINLO_RETURN_IF_ERROR(ended(stream.end()));
  owner->view.selection = kept;
  *largest = most;
  return Status::Ok();
}

// The codes of a STORED chunk's first `rows` as the part-read policy plans
// them; `*largest` is the largest of them. `windows` and `*refused` are as
// for decode_part.
Status read_codes(const SectionRef& ref, const ChunkHead& h, const char* name, uint32_t rows,
                  bool windows, VectorOwner* owner, uint32_t* largest, bool* refused) {
  const PartPlan plan = plan_part_read(ref, 4 * uint64_t{rows}, WholeInto::kColumn, {}, windows);
  if (!plan.whole) {
    return read_selection_prefix(ref, h, name, rows, plan.windows, owner, largest, refused);
  }
  // The codes past the rows kept, when a codec decodes them anyway, are
  // checked in the same buffer.
  VINLO_RETURN_IF_ERROR(allocate_buffer(plan.room, 8, &owner->selection_buf, plan.room));
  VINLO_RETURN_IF_ERROR(decode_into(ref, name, h.length, 4, owner->selection_buf.get()));
  const auto* codes = reinterpret_cast<const uint32_t*>(owner->selection_buf.get());
  *largest = largest_code(codes, rows);
  const uint32_t rest = largest_code(codes + rows, h.length - rows);
  if (h.length > 0 && std::max(*largest, rest) >= h.data_length) {
    return first_out_of_range(name, codes, 0, h.length, h.data_length);
  }
  owner->view.selection = codes;
  return Status::Ok();
}

// `rows` is the chunk's length, or fewer for an element chunk whose parent's
// offsets reach fewer: only those rows get a selection. Of a STORED chunk,
// `*values` becomes how many of its values those rows read: up to the
// largest code kept. (The other kinds read the first `rows`, or the one.)
Status read_selection(const ChunkNode& node, const char* name, uint32_t rows, VectorOwner* owner,
                      uint32_t* values) {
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
      // The getters end the process when a shared selection cannot grow; a
      // read fails instead.
      if (!tolvek::reserve_shared_buffers(rows, h.selection_kind == IDENTITY ? tolvek::kSharedIdentitySel
                                                                             : tolvek::kSharedZeroSel)) {
        return fail(Code::OutOfMemory, "column '%s': failed to allocate the shared selection of %u rows",
                    name, rows);
      }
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
  uint32_t largest = 0;
  bool refused = false;
  Status st = read_codes(ref, h, name, rows, true, owner, &largest, &refused);
  if (refused) {
    // What the read in windows kept goes back to the system before the codes
    // are read again.
    give_back_now(&owner->selection_buf);
    st = read_codes(ref, h, name, rows, false, owner, &largest, &refused);
  }
  VINLO_RETURN_IF_ERROR(st);
  *values = rows == 0 ? 0 : largest + 1;
  return Status::Ok();
}

// The view of a chunk cut to its first `rows` rows and the first `values`
// values they read keeps a shape a writer stores as it is. Flags that the
// cut may falsify go.
void cut_view(const ChunkHead& h, uint32_t rows, uint32_t values, TolvekVector* view) {
  const uint32_t declared = h.selection_kind == STORED     ? h.data_length
                            : h.selection_kind == IDENTITY ? h.length
                                                           : 1;
  view->length = rows;
  view->data_length = values;
  if (rows == h.length && values == declared) return;
  view->flags &= static_cast<uint8_t>(~DATA_ALL_REFERENCED);
  if (values != rows) view->flags &= static_cast<uint8_t>(~(SEL_IDENTITY | SEL_PERMUTATION));
}

Status offset_refused(const char* name, uint32_t i, int32_t value, int32_t previous,
                      uint32_t element_count) {
  return vinlo::offset_refused(name, i, value, previous, element_count, kReadMessageBytes);
}

// An ARRAY's offsets decoded whole into its buffer, then checked.
Status read_offsets_whole(const SectionRef& ref, const ChunkHead& h, const char* name,
                          uint32_t element_count, int32_t* offsets) {
  // To the decoders offsets are values of no item width, so an encoded
  // section fails their size check.
  VINLO_RETURN_IF_ERROR(decode_into(ref, name, h.data_length, 0, reinterpret_cast<uint8_t*>(offsets)));
  if (offsets_in_order(offsets, uint64_t{h.length} + 1, 0, element_count)) return Status::Ok();
  for (uint64_t i = 0; i <= h.length; ++i) {
    VINLO_RETURN_IF_ERROR(offset_refused(name, static_cast<uint32_t>(i), offsets[i],
                                         i > 0 ? offsets[i - 1] : 0, element_count));
  }
  return Status::Ok();
}

// An ARRAY's offsets streamed a piece at a time: the first `kept` are copied
// into its buffer, and every one is checked as it streams past. `windows`
// and `*refused` are as for decode_part.
Status read_offsets_streamed(const SectionRef& ref, const ChunkHead& h, const char* name,
                             uint32_t element_count, uint64_t kept, bool windows,
                             int32_t* offsets, bool* refused) {
  VINLO_RETURN_IF_ERROR(checksum_failure_first(ref, name, Status::Ok()));
  // An encoded section fails the decoders' size check here as it would
  // whole; a plain one is read 4 bytes apiece, straight from the file.
  const bool plain = ref.encoding == PLAIN;
  SectionStream stream;
  auto ended = [&](Status st) {
    *refused = stream.refused_in_windows();
    return st;
  };
  Status opened = stream.open(ref, name, plain ? h.length + 1 : h.data_length, plain ? 4 : 0, windows);
  if (!opened.ok()) return ended(std::move(opened));
  constexpr uint32_t kPiece = SectionStream::kPiece;
  alignas(8) int32_t room[kPiece];
  int32_t previous = 0;
  for (uint64_t first = 0; first <= h.length; first += kPiece) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, uint64_t{h.length} + 1 - first));
    const auto* piece =
        reinterpret_cast<const int32_t*>(stream.next(n, reinterpret_cast<uint8_t*>(room)));
    // Plain offsets may be read straight from the caller's buffer, which
    // another thread may write: they are checked in the room, and those kept
    // are copied from there.
    if (piece != room) std::memcpy(room, piece, 4 * uint64_t{n});
    const uint32_t copied = first < kept ? static_cast<uint32_t>(std::min<uint64_t>(n, kept - first)) : 0;
    if (copied > 0) std::memcpy(offsets + first, room, 4 * uint64_t{copied});
    if (!offsets_in_order(room, n, previous, element_count)) {
      for (uint32_t i = 0; i < n; ++i) {
        Status out_of_order =
            offset_refused(name, static_cast<uint32_t>(first + i), room[i], previous, element_count);
        if (!out_of_order.ok()) return ended(stream.codec_failure_first(std::move(out_of_order)));
        previous = room[i];
      }
    }
    previous = room[n - 1];
  }
  return ended(stream.end());
}

// An ARRAY's `length` + 1 offsets, of which the first `kept` are kept: those
// that bound the lists its rows and values read. All of them are checked
// (non-negative, in order, within the element count the file declares)
// before anything is sized from them, so a file refused for its offsets
// allocates nothing for the element rows they claim, and an element column
// cut to what they reach is refused for exactly the offsets it would be
// refused for whole. Where the part-read policy decodes them whole, the
// buffer holds all of them.
Status read_offsets(const ChunkNode& node, const char* name, uint64_t kept, VectorOwner* owner) {
  // The schema parsers give an ARRAY exactly one child; a node built
  // otherwise has no element count to check its offsets against.
  if (node.children.size() != 1) {
    return fail(Code::Malformed, "column '%s': ARRAY with %zu children", name, node.children.size());
  }
  const uint32_t element_count = node.children[0].head.length;
  const ChunkHead& h = node.head;
  uint64_t required = 0;
  if (__builtin_mul_overflow(uint64_t{h.length} + 1, uint64_t{4}, &required)) {
    return size_overflow(name, uint64_t{h.length} + 1, 4);
  }
  SectionRef ref;
  VINLO_RETURN_IF_ERROR(find_data(node, name, required, &ref));
  auto once = [&](bool windows, bool* refused) {
    const PartPlan plan = plan_part_read(ref, 4 * kept, WholeInto::kColumn, {}, windows);
    VINLO_RETURN_IF_ERROR(allocate_section_buffer(ref, name, plan.room, &owner->data_buf, plan.room));
    auto* offsets = reinterpret_cast<int32_t*>(owner->data_buf.get());
    return plan.whole ? read_offsets_whole(ref, h, name, element_count, offsets)
                      : read_offsets_streamed(ref, h, name, element_count, kept, plan.windows,
                                              offsets, refused);
  };
  bool refused = false;
  Status st = once(true, &refused);
  if (!refused) return st;
  // What the read in windows kept goes back to the system before the offsets
  // are read again.
  give_back_now(&owner->data_buf);
  return once(false, &refused);
}

// A dictionary-coded ARRAY cut to fewer rows than the lists those rows read
// would hold more lists than rows, which its length + 1 offsets cannot
// describe and no writer stores. It is given rows up to its lists: rows no
// parent list reaches, so they are null, each reading its own list, whose
// elements are kept anyway. They cost what the offsets already did.
Status pad_to_lists(const char* name, uint32_t rows, uint32_t lists, VectorOwner* owner) {
  TolvekBuffer selection;
  TolvekBuffer validity;
  const uint64_t selection_bytes = 4 * uint64_t{lists};
  const uint64_t validity_bytes = (uint64_t{lists} + 7) / 8;
  if (!allocate_buffer(selection_bytes, 8, &selection, selection_bytes).ok() ||
      !allocate_buffer(validity_bytes, 8, &validity).ok()) {
    return fail(Code::OutOfMemory, "column '%s': failed to allocate the %u rows its %u lists need",
                name, lists, lists);
  }
  auto* codes = reinterpret_cast<uint32_t*>(selection.get());
  std::memcpy(codes, owner->view.selection, 4 * uint64_t{rows});
  for (uint32_t row = rows; row < lists; ++row) codes[row] = row;
  uint8_t* bits = validity.get();
  const uint32_t whole = rows / 8;
  const auto low = static_cast<uint8_t>((1u << (rows % 8)) - 1);
  if (owner->validity_buf) {
    std::memcpy(bits, owner->validity_buf.get(), whole);
    if (low != 0) bits[whole] = owner->validity_buf[whole] & low;
  } else {
    std::memset(bits, 0xFF, whole);
    if (low != 0) bits[whole] = low;
  }
  owner->view.selection = codes;
  owner->selection_buf = std::move(selection);
  owner->validity_buf = std::move(validity);
  return Status::Ok();
}

Status build_node(const ChunkNode& node, bool length_only, uint64_t reach, CxxColumn* out);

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

// The element column of an ARRAY, built to `reach` rows: the offset that
// ends the last list its view can read.
Status attach_elements(const ChunkNode& node, uint32_t reach, VectorOwner* owner) {
  CxxColumn elements;
  VINLO_RETURN_IF_ERROR(build_node(node.children[0], false, reach, &elements));
  owner->child = std::make_unique<VectorOwner>(std::move(*elements.owner));
  return Status::Ok();
}

// `reach` is how many element rows the parent ARRAY's offsets reach, or
// UINT64_MAX for a top-level column, whose rows the file's row count fixes.
// Nothing but the chunk itself backs an element chunk's row count, nor any
// chunk's data_length: a CONSTANT one of a few stored bytes may declare 2^31
// rows, and a width-0 section backs any number of values. Only the rows
// reached and the values they read are materialised; the sections are still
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

  const uint32_t rows = reach < h.length ? static_cast<uint32_t>(reach) : h.length;
  VINLO_RETURN_IF_ERROR(read_validity(node, name, rows, &owner));

  // A STORED chunk's codes tell how many of its values its rows read, so
  // they are read before the values; the other kinds read as many as rows,
  // or one.
  uint32_t values = h.selection_kind == IDENTITY ? rows : 1;
  if (h.selection_kind == STORED) {
    VINLO_RETURN_IF_ERROR(read_selection(node, name, rows, &owner, &values));
  }
  // An ARRAY's view reads the lists of its rows or of its values, whichever
  // reach further, and the writer stores the offsets of its rows.
  const uint32_t lists = std::min(h.length, std::max(rows, values));
  if (tolvek_is_string_type(h.type)) {
    VINLO_RETURN_IF_ERROR(build_string_data(node, length_only, values, &owner.data_buf));
    reinterpret_cast<TolvekStringBuffer*>(owner.data_buf.get())->validity =
        owner.validity_buf.get();
  } else if (h.type == ARRAY) {
    VINLO_RETURN_IF_ERROR(read_offsets(node, name, uint64_t{lists} + 1, &owner));
  } else if (h.type != NULL_TYPE) {
    VINLO_RETURN_IF_ERROR(read_data(node, name, values, &owner));
  }
  if (h.selection_kind != STORED) {
    VINLO_RETURN_IF_ERROR(read_selection(node, name, rows, &owner, &values));
  }

  uint32_t kept = rows;
  if (h.type == ARRAY && h.selection_kind == STORED && values > rows) {
    VINLO_RETURN_IF_ERROR(pad_to_lists(name, rows, values, &owner));
    kept = values;
  }

  TolvekVector& view = owner.view;
  view.data = owner.data_buf.get();
  view.validity = owner.validity_buf.get();
  view.type = h.type;
  view.flags = h.vector_flags;
  cut_view(h, kept, values, &view);
  // Padded rows read no list of the file's: what the flags said of its
  // codes need not hold of them.
  if (kept != rows) {
    view.flags &= static_cast<uint8_t>(~(DATA_ALL_REFERENCED | SEL_IDENTITY | SEL_PERMUTATION));
  }

  if (h.type == ARRAY) {
    const auto* offsets = reinterpret_cast<const int32_t*>(owner.data_buf.get());
    VINLO_RETURN_IF_ERROR(attach_elements(node, static_cast<uint32_t>(offsets[lists]), &owner));
  }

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
