/*
 * Checks that a morsel's rows are in the order its cluster keys declare, and carries the last
 * row's key values from one row group to the next. check_key_columns validates each key's column
 * once and builds a KeyColumn for it. load_row reads one row's value into a KeyValue, and
 * compare_on_key orders two such values. verify_cluster_order drives them over each adjacent pair
 * of rows. The `seams` vector is the state shared between calls, so row groups must be verified in
 * the order they are written.
 */
#include "vinlo/src/write/cluster_order.h"

#include <algorithm>
#include <cstring>

#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "vinlo/src/write/statistics.h"

namespace vinlo {
namespace {

// Shared prefix of both ordering refusals, so the seam failure and the in-group failure read
// alike.
constexpr const char* kOutOfOrder = "cluster_keys declares an order the rows do not have: ";

// Borrowed views into the morsel's column and owner, built by check_key_columns; valid only while
// the morsel lives.
struct KeyColumn {
  const TolvekVector* v = nullptr;
  const LogicalType* logical = nullptr;
  const char* name = "";
  bool is_string = false;
  bool descending = false;
};

// One row's value in one key column, ready to compare.
struct KeyValue {
  // A null row carries no ordinal or text; compare_on_key looks only at this flag for it.
  bool is_null = false;
  int64_t ordinal = 0;
  // Not owned: points at a slot's inline bytes, into the arena, or into a seam's string.
  const uint8_t* text = nullptr;
  uint64_t text_bytes = 0;
};

bool row_is_null(const TolvekVector& v, uint32_t row) {
  return !tolvek_row_valid(v.validity, row);
}

// Loads row `row` of key column `k`. The cluster check runs before the column
// encoder's structure checks, so everything this reads is bounds-checked here
// with the encoder's own messages.
Status load_row(const KeyColumn& k, size_t key_index, uint32_t row, KeyValue* out) {
  // The reset on the next line clears text left from an earlier load, so a null or non-string row
  // never carries stale bytes.
  const TolvekVector& v = *k.v;
  *out = KeyValue{};
  // Returns before the selection is read, so a null row needs no in-range code.
  if (row_is_null(v, row)) {
    out->is_null = true;
    return Status::Ok();
  }
  const uint32_t code = v.selection[row];
  if (code >= v.data_length) {
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "column '%s': selection[%u] == %u is out of range for "
                                    "data_length %u",
                                    k.name, row, code, v.data_length);
  }
  if (k.is_string) {
    const auto* sb = static_cast<const TolvekStringBuffer*>(v.data);
    const TolvekStringSlot& slot = sb->slots[code];
    if (slot.length <= kStringInlineMax) {
      out->text = slot.inline_bytes;
    } else {
      // Computed in 64 bits, so an offset near 2^32 plus a length cannot wrap past the arena_used
      // check.
      const uint64_t end = uint64_t{slot.offset} + slot.length;
      if (end > sb->arena_used) {
        return fail<kWriteMessageBytes>(
            Code::Malformed, "column '%s': slot %llu spans arena bytes [%u, %llu) but only %llu bytes are used",
            k.name, static_cast<unsigned long long>(code), slot.offset,
            static_cast<unsigned long long>(end), static_cast<unsigned long long>(sb->arena_used));
      }
      out->text = sb->arena + slot.offset;
    }
    out->text_bytes = slot.length;
  }
  // Both string and fixed-width keys get an ordinal; for strings it only settles the first eight
  // bytes, and the text breaks ties.
  if (!ordinal_of_impl(v, k.logical, code, &out->ordinal)) {
    return fail<kWriteMessageBytes>(Code::Malformed, "cluster key %zu: no ordinal for row %u",
                                    key_index, row);
  }
  return Status::Ok();
}

// -1, 0 or 1 as `a` sorts before, with or after `b` on key `k`.
int compare_on_key(const KeyColumn& k, const KeyValue& a, const KeyValue& b) {
  // Two nulls tie; one null sorts before any value ascending, and after it descending.
  if (a.is_null || b.is_null) {
    if (a.is_null && b.is_null) return 0;
    // Nulls go first ascending and last descending.
    const int r = a.is_null ? -1 : 1;
    return k.descending ? -r : r;
  }
  // Yields -1, 0 or 1 without overflow: ordinals 3 and 9 give 0 - 1 = -1.
  int r = (a.ordinal > b.ordinal) - (a.ordinal < b.ordinal);
  if (r == 0 && k.is_string) {
    // Equal ordinals only say the first eight bytes agree.
    const uint64_t common = std::min(a.text_bytes, b.text_bytes);
    const int c = common == 0 ? 0 : std::memcmp(a.text, b.text, common);
    // A shared prefix is settled by length, so "ab" against "abc" compares 2 bytes equal, then 2 <
    // 3 gives -1.
    r = c != 0 ? (c > 0 ? 1 : -1) : (a.text_bytes > b.text_bytes) - (a.text_bytes < b.text_bytes);
  }
  // Descending flips every result, including the null placement above.
  return k.descending ? -r : r;
}

// Builds `out` in key order and stops at the first bad key; `out` then holds only the keys checked
// so far.
Status check_key_columns(const CxxMorsel& morsel, const std::vector<SortKey>& keys, uint64_t rows,
                         std::vector<KeyColumn>* out) {
  out->clear();
  out->reserve(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    const SortKey& key = keys[k];
    if (key.column >= morsel.columns.size()) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "cluster key %zu names column ordinal %u but the morsel "
                                      "has %zu columns",
                                      k, key.column, morsel.columns.size());
    }
    const CxxColumn& col = morsel.columns[key.column];
    KeyColumn kc;
    kc.v = &col.view;
    // Null when the column has no owner; ordinal_of_impl receives it as given.
    kc.logical = col.owner ? col.owner->logical : nullptr;
    // Falls back to the empty name when the morsel has fewer names than columns.
    kc.name = key.column < morsel.names.size() ? morsel.names[key.column].c_str() : "";
    kc.is_string = tolvek_is_string_type(col.view.type);
    kc.descending = key.descending != 0;
    if (!type_has_min_max(col.view.type)) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "cluster key %zu ('%s') has physical type %u, which has no "
                                      "defined order — it cannot be a cluster key",
                                      k, kc.name, col.view.type);
    }
    // Read only when the key is a string; for other types this pointer is never dereferenced.
    const auto* sb = static_cast<const TolvekStringBuffer*>(col.view.data);
    if (kc.is_string && (sb == nullptr || sb->payloads_elided != 0)) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "cluster key %zu ('%s') is a length-only string column; "
                                      "its values cannot be compared",
                                      k, kc.name);
    }
    // What follows guards the reads below; the encoder repeats these checks
    // with the same messages for every column.
    if (col.view.length != rows) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "column '%s' has %u rows but the row group has %llu — "
                                      "every column of a row group holds the same rows",
                                      kc.name, col.view.length,
                                      static_cast<unsigned long long>(rows));
    }
    // Zero rows never index the selection, so a null one is accepted then.
    if (rows > 0 && col.view.selection == nullptr) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "column '%s': selection is null; the unified vector model "
                                      "guarantees it is never null",
                                      kc.name);
    }
    if (kc.is_string) {
      if (col.view.data_length > sb->slot_count) {
        return fail<kWriteMessageBytes>(Code::Malformed,
                                        "column '%s': data_length %u exceeds slot count %llu",
                                        kc.name, col.view.data_length,
                                        static_cast<unsigned long long>(sb->slot_count));
      }
      if (sb->slot_count > 0 && sb->slots == nullptr) {
        return fail<kWriteMessageBytes>(Code::Malformed, "column '%s': %llu slots but null slot array",
                                        kc.name, static_cast<unsigned long long>(sb->slot_count));
      }
      if (sb->arena_used > 0 && sb->arena == nullptr) {
        return fail<kWriteMessageBytes>(Code::Malformed,
                                        "column '%s': arena_used is %llu but the arena is null",
                                        kc.name, static_cast<unsigned long long>(sb->arena_used));
      }
    } else if (col.view.data == nullptr && col.view.data_length > 0) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "column '%s': data is null but physical type %u needs "
                                      "values to store (data_length %u, length %u)",
                                      kc.name, col.view.type, col.view.data_length,
                                      col.view.length);
    }
    out->push_back(kc);
  }
  return Status::Ok();
}

}  // namespace

// A key whose value compares greater than its predecessor's refuses the row group; equal keys are
// allowed, so ties never fail.
Status verify_cluster_order(const CxxMorsel& morsel, const std::vector<SortKey>& keys,
                            uint32_t row_group, std::vector<SeamKeyValue>& seams) {
  // Falls back to the morsel's row_count only when it has no columns; otherwise the first column
  // sets the count that every key column must match.
  const uint64_t rows =
      morsel.columns.empty() ? uint64_t{morsel.row_count} : uint64_t{morsel.columns[0].view.length};
  std::vector<KeyColumn> cols;
  // Runs before the early return, so a bad key is refused even for an empty row group.
  VINLO_RETURN_IF_ERROR(check_key_columns(morsel, keys, rows, &cols));
  // An empty row group neither checks nor moves the seam.
  if (rows == 0 || keys.empty()) return Status::Ok();

  KeyValue a, b;
  // The seam is used only when it was recorded for the same number of keys and holds a row; the
  // first row group has none.
  if (seams.size() == keys.size() && seams[0].set) {
    for (size_t k = 0; k < cols.size(); ++k) {
      const SeamKeyValue& s = seams[k];
      a = KeyValue{};
      a.is_null = s.is_null != 0;
      a.ordinal = s.ordinal;
      if (s.has_text) {
        a.text = reinterpret_cast<const uint8_t*>(s.text.data());
        a.text_bytes = s.text.size();
      }
      VINLO_RETURN_IF_ERROR(load_row(cols[k], k, 0, &b));
      const int c = compare_on_key(cols[k], a, b);
      // Comparison is lexicographic across keys: a strict increase on an earlier key settles the
      // pair, and later keys are not looked at.
      if (c < 0) break;
      if (c > 0) {
        return fail<kWriteMessageBytes>(Code::Malformed,
                                        "%srow group %u row 0 sorts before the previous row "
                                        "group's last row on key %zu ('%s')",
                                        kOutOfOrder, row_group, k, cols[k].name);
      }
    }
  }

  // Each adjacent pair is compared. With keys (a ascending, b descending), rows (1, 5) then (1, 7)
  // tie on a, then 5 against 7 gives -1, flipped to 1, so the pair is refused.
  for (uint32_t i = 1; i < rows; ++i) {
    for (size_t k = 0; k < cols.size(); ++k) {
      VINLO_RETURN_IF_ERROR(load_row(cols[k], k, i - 1, &a));
      VINLO_RETURN_IF_ERROR(load_row(cols[k], k, i, &b));
      const int c = compare_on_key(cols[k], a, b);
      if (c < 0) break;
      if (c > 0) {
        return fail<kWriteMessageBytes>(Code::Malformed,
                                        "%srow group %u rows %u and %u are out of order on key "
                                        "%zu ('%s')",
                                        kOutOfOrder, row_group, i - 1, i, k, cols[k].name);
      }
    }
  }

  // Built apart and moved in only at the end, so any refusal leaves `seams` as it was.
  std::vector<SeamKeyValue> next(cols.size());
  // rows is at least 1 here, since the zero-row case returned above.
  const uint32_t last = static_cast<uint32_t>(rows - 1);
  for (size_t k = 0; k < cols.size(); ++k) {
    VINLO_RETURN_IF_ERROR(load_row(cols[k], k, last, &a));
    SeamKeyValue& s = next[k];
    s.set = 1;
    s.is_null = a.is_null ? 1 : 0;
    s.ordinal = a.ordinal;
    // Copies the bytes into the seam's own string, so the next call can compare against them after
    // this morsel's buffers are gone.
    if (!a.is_null && cols[k].is_string) {
      s.has_text = 1;
      s.text.assign(reinterpret_cast<const char*>(a.text), a.text_bytes);
    }
  }
  seams = std::move(next);
  return Status::Ok();
}

}  // namespace vinlo
