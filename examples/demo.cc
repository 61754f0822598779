// The main job end to end: build two batches of columns (dense with nulls and
// a logical type, dictionary strings, a constant, a list), write them as the
// two row groups of a vinlo file through a scratch file and an atomic rename,
// then read the file back: its metadata, each row group's column metadata, and
// every row, checked against what was written.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "tolvek/core/column.h"
#include "tolvek/core/logical_type.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/vector_alloc.h"
#include "tolvek/core/vector_constructors.h"
#include "vinlo/src/format.h"

namespace {

// Asks tolvek_malloc for one byte when `bytes` is 0, so the request is never of size zero, throws
// std::bad_alloc when it returns null, and hands the block to tolvek_adopt, whose TolvekBuffer
// then holds it.
TolvekBuffer copy_to_buffer(const void* src, size_t bytes) {
  void* p = tolvek_malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  if (bytes != 0) std::memcpy(p, src, bytes);
  return tolvek_adopt(p);
}

// The returned column carries a copy of the owner's view together with the shared owner, so the
// buffers that view points into stay alive as long as any copy of the column does.
CxxColumn share(VectorOwner&& o) {
  auto owner = std::make_shared<VectorOwner>(std::move(o));
  return CxxColumn{owner->view, owner};
}

// Dense int64 values with one null row, qualified by a logical type.
CxxColumn amounts(int64_t base) {
  // With base 1000 the stored values are 2250, 960, 0 and 987655321; the 0 at row 2 is never shown
  // because that row is null.
  const int64_t values[] = {base + 1250, base - 40, 0, base + 987654321};
  // 0x0B is binary 00001011, read least significant bit first as show() reads it: rows 0, 1 and 3
  // are valid and bit 2 is clear. Only the first of the 8 bytes is used for 4 rows.
  const uint8_t valid[8] = {0x0B};  // row 2 is null
  VectorOwner o;
  o.data_buf = copy_to_buffer(values, sizeof values);
  o.validity_buf = copy_to_buffer(valid, sizeof valid);
  // The descriptor (kind, precision 18, scale 2) is interned, and the owner keeps what
  // logical_type_intern returns.
  LogicalType money;
  money.kind = 7;
  money.precision = 18;
  money.scale = 2;
  o.logical = logical_type_intern(money);
  o.view.data = o.data_buf.get();
  o.view.validity = o.validity_buf.get();
  // An identity selection maps row i to stored value i, and the flags record that this selection
  // is both identity and a permutation.
  o.view.selection = tolvek_identity_sel(4);
  // Both counts are 4 because every row has its own stored value, unlike cities() and flag(),
  // where rows share stored values.
  o.view.data_length = o.view.length = 4;
  o.view.type = INT64_ALIAS_40;
  o.view.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return share(std::move(o));
}

// Strings stored once and referenced per row through a selection.
CxxColumn cities(const char* first) {
  // The first name is short enough to sit inline in its slot. The second, 22 bytes, goes to the
  // arena as long as it exceeds kStringInlineMax, which makes the arena size below 22.
  const std::vector<std::string> dict = {first, "Rio de Janeiro, Brazil"};
  // Row i shows dict[codes[i]], so the rows read the second name, the first, the first, then the
  // second.
  const uint32_t codes[] = {1, 0, 0, 1};
  const size_t header = sizeof(TolvekStringBuffer), slots = dict.size() * sizeof(TolvekStringSlot);
  size_t arena = 0;
  for (const auto& s : dict) arena += s.size() > kStringInlineMax ? s.size() : 0;
  // The zeroed block is copied into an adopted buffer first, and the header is then filled in that
  // copy. This way its slot and arena pointers point into memory that outlives this function, not
  // into the local vector.
  std::vector<uint8_t> block(header + slots + arena, 0);
  VectorOwner o;
  o.data_buf = copy_to_buffer(block.data(), block.size());
  auto* h = reinterpret_cast<TolvekStringBuffer*>(o.data_buf.get());
  h->slots = reinterpret_cast<TolvekStringSlot*>(o.data_buf.get() + header);
  // With no string longer than the inline limit there is no arena, and the pointer is left null.
  h->arena = arena ? o.data_buf.get() + header + slots : nullptr;
  h->slot_count = dict.size();
  h->arena_used = h->arena_capacity = arena;
  h->type = VARCHAR;
  // `at` is the next free arena offset. Each long string is appended there, and its slot records
  // the offset and a prefix; a short string keeps its bytes in the slot itself.
  uint32_t at = 0;
  for (size_t i = 0; i < dict.size(); ++i) {
    const std::string& s = dict[i];
    TolvekStringSlot& slot = h->slots[i];
    slot.length = static_cast<uint32_t>(s.size());
    if (s.size() <= kStringInlineMax) {
      std::memcpy(slot.inline_bytes, s.data(), s.size());
    } else {
      slot.prefix = tolvek_string_prefix(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      slot.offset = at;
      std::memcpy(h->arena + at, s.data(), s.size());
      at += slot.length;
    }
  }
  // The selection is the code list itself, so four rows share two stored slots, and no identity
  // flag is set.
  o.selection_buf = copy_to_buffer(codes, sizeof codes);
  o.view.data = o.data_buf.get();
  o.view.selection = reinterpret_cast<const uint32_t*>(o.selection_buf.get());
  // data_length counts stored slots (2), while length counts rows (4).
  o.view.data_length = 2;
  o.view.length = 4;
  o.view.type = VARCHAR;
  return share(std::move(o));
}

// One value for every row.
CxxColumn flag(double one) {
  VectorOwner o;
  o.data_buf = copy_to_buffer(&one, sizeof one);
  o.view.data = o.data_buf.get();
  // A zero selection sends every row to stored value 0, so one double serves all four rows.
  o.view.selection = tolvek_zero_sel(4);
  o.view.data_length = 1;
  o.view.length = 4;
  o.view.type = FLOAT64;
  return share(std::move(o));
}

// A list per row (array<int32>): int32 offsets into an element column that
// the list column's owner holds as its child. Row 1 is empty, row 2 null.
CxxColumn visits(int32_t year) {
  // For year 2020 the elements are 2020, 2022 and 2021.
  const int32_t elements[] = {year, year + 2, year + 1};
  // Tracing the offsets: row 0 covers elements 0..1, giving [2020 2022]. Row 1 covers 2..1 and is
  // empty, shown as []. Row 2 has equal offsets and is null. Row 3 covers element 2, giving
  // [2021].
  const int32_t offsets[] = {0, 2, 2, 2, 3};  // row i: elements offsets[i] .. offsets[i + 1] - 1
  // Same bitmap as amounts(): row 2 is null.
  const uint8_t valid[8] = {0x0B};
  VectorOwner element;
  element.data_buf = copy_to_buffer(elements, sizeof elements);
  element.view = tolvek_vector_from_dense(element.data_buf.get(), 3, INT32, nullptr);
  VectorOwner o;
  o.data_buf = copy_to_buffer(offsets, sizeof offsets);
  o.validity_buf = copy_to_buffer(valid, sizeof valid);
  // The list view has 4 rows over the 5 offsets. Its element owner moves into o.child, so the
  // element data lives and dies with the list column's owner, which is where show() looks for it.
  o.view = tolvek_vector_from_dense(o.data_buf.get(), 4, ARRAY, o.validity_buf.get());
  o.child = std::make_unique<VectorOwner>(std::move(element));
  return share(std::move(o));
}

// Renders one row as text so that written and read-back columns can be compared whatever their
// layout. The row is mapped through the selection first, so dense, dictionary and constant columns
// are read the same way.
std::string show(const CxxColumn& c, uint32_t row) {
  const TolvekVector& v = c.view;
  // The validity bit for a row sits in byte row / 8 at bit row % 8; a column with no validity
  // bitmap has no nulls.
  if (v.validity != nullptr && !((v.validity[row / 8] >> (row % 8)) & 1)) return "null";
  const uint32_t j = v.selection[row];
  if (v.type == ARRAY) {
    const auto* offsets = static_cast<const int32_t*>(v.data);
    // The element column is rebuilt with no owner. Its elements here are INT32, so the recursion
    // never reaches this branch again, which is the only place that needs an owner.
    const CxxColumn element{c.owner->child->view, nullptr};
    std::string list = "[";
    // Elements offsets[j] through offsets[j + 1] - 1 are printed, space-separated, each through
    // the child's own selection; equal offsets give "[]".
    for (int32_t k = offsets[j]; k < offsets[j + 1]; ++k) {
      if (k > offsets[j]) list += ' ';
      list += show(element, static_cast<uint32_t>(k));
    }
    return list + ']';
  }
  char buf[64];
  if (v.type == INT32) {
    std::snprintf(buf, sizeof buf, "%" PRId32, static_cast<const int32_t*>(v.data)[j]);
  } else if (v.type == INT64_ALIAS_40) {
    std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<const int64_t*>(v.data)[j]);
  } else if (v.type == FLOAT64) {
    std::snprintf(buf, sizeof buf, "%g", static_cast<const double*>(v.data)[j]);
  } else {
    // Any type not matched above is read as a string column: inline bytes when short, otherwise
    // arena bytes at the slot's offset.
    const auto* h = static_cast<const TolvekStringBuffer*>(v.data);
    const TolvekStringSlot& s = h->slots[j];
    const char* bytes = s.length <= kStringInlineMax ? reinterpret_cast<const char*>(s.inline_bytes)
                                                     : reinterpret_cast<const char*>(h->arena + s.offset);
    std::string quoted = "\"";
    quoted.append(bytes, s.length);
    return quoted + '"';
  }
  return buf;
}

// The two groups differ in base amount, first city, weight and year, so a read that mixed up row
// groups would show as a mismatch. Names follow the column order.
CxxMorsel batch(int group) {
  CxxMorsel m;
  m.columns = {amounts(group * 1000), cities(group == 0 ? "Oslo" : "Lima"), flag(0.5 + group),
               visits(2020 + group)};
  m.names = {"amount", "city", "weight", "visits"};
  return m;
}

// Prints the status code as well as the message, then returns whether the call succeeded.
bool check(const vinlo::Status& st, const char* what) {
  if (st.ok()) return true;
  std::fprintf(stderr, "%s failed: %s (code %d)\n", what, st.message.c_str(), static_cast<int>(st.code));
  return false;
}

}  // namespace

int main() {
  // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array and not a
  // string literal.
  char dir[] = "/tmp/vinlo-demo-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/cities.vinlo";

  // Write: two row groups, statistics and sketches on, zstd sections.
  vinlo::WriteOptions options;
  options.read_acceleration = true;
  options.codec = vinlo::CODEC_ZSTD;
  options.zstd_level = 3;
  options.writer_tag = "vinlo demo";
  options.scratch_path = std::string(dir) + "/scratch";
  std::vector<CxxMorsel> written = {batch(0), batch(1)};
  {
    // The writer lives in its own scope, so it is destroyed before the file is read back.
    vinlo::FileWriter writer;
    if (!check(writer.begin(options, path), "begin")) return 1;
    for (const CxxMorsel& m : written) {
      if (!check(writer.add_row_group(m), "add_row_group")) return 1;
    }
    if (!check(writer.finish(), "finish")) return 1;
  }

  // Read it back.
  std::vector<uint8_t> file;
  // The whole file is read into memory, and every later call works on that byte image.
  if (!check(vinlo::read_file(path, &file), "read_file")) return 1;
  uint16_t version = 0;
  if (!check(vinlo::probe_version(file.data(), file.size(), &version), "probe_version")) return 1;
  std::printf("wrote %s: %zu bytes, format version %u\n", path.c_str(), file.size(), version);

  vinlo::FileMetadata meta;
  if (!check(vinlo::read_metadata(file.data(), file.size(), &meta), "read_metadata")) return 1;
  std::printf("%llu rows in %zu row groups, writer tag '%s'\n", static_cast<unsigned long long>(meta.row_count),
              meta.row_groups.size(), meta.writer_tag.c_str());
  for (const vinlo::ColumnSchema& c : meta.columns) {
    std::printf("  column '%s': type %u%s", c.name.c_str(), c.type, c.has_logical ? " with a logical type" : "");
    for (const vinlo::ColumnSchema& e : c.children) std::printf(", elements '%s' of type %u", e.name.c_str(), e.type);
    std::printf("\n");
  }

  int mismatches = 0;
  // For each row group, the metadata gives the per-column sizes and statistics, and read_morsel
  // gives the values.
  for (uint32_t g = 0; g < meta.row_groups.size(); ++g) {
    vinlo::RowGroupMetadata rg;
    if (!check(vinlo::read_row_group_metadata(file.data(), file.size(), g, &rg), "read_row_group_metadata")) return 1;
    CxxMorsel back;
    if (!check(vinlo::read_morsel(file.data(), file.size(), g, vinlo::ReadOptions{}, &back), "read_morsel")) return 1;
    std::printf("\nrow group %u: %llu rows\n", g, static_cast<unsigned long long>(rg.row_count));
    for (size_t c = 0; c < back.columns.size(); ++c) {
      const vinlo::ColumnMetadata& cm = rg.columns[c];
      // The null count is printed only when the column chunk has statistics.
      const vinlo::ColumnStatistics stats = cm.statistics;
      std::printf("  '%s': %u rows, %u stored values, %llu bytes on disk", back.names[c].c_str(), cm.length,
                  cm.data_length, static_cast<unsigned long long>(cm.byte_bytes));
      if (cm.has_statistics) std::printf(", %llu nulls", static_cast<unsigned long long>(stats.null_count));
      std::printf("\n   ");
      const CxxColumn& got = back.columns[c];
      const CxxColumn& want = written[g].columns[c];
      // Rows are compared as rendered text against the batch that was written, so each row's value
      // must match the original whatever layout the reader returns.
      for (uint32_t row = 0; row < got.view.length; ++row) {
        const std::string a = show(got, row), b = show(want, row);
        if (a != b) ++mismatches;
        std::printf(" %s", a.c_str());
      }
      std::printf("\n");
    }
  }
  // Removes the file, then the directory; the result of neither call is checked.
  unlink(path.c_str());
  rmdir(dir);
  std::printf("\n%s\n", mismatches == 0 ? "every value read back as written" : "MISMATCH");
  return mismatches == 0 ? 0 : 1;
}
