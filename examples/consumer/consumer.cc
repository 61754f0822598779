// A program that uses vinlo as a library: it writes a table with an int64
// column that has nulls and a string column into a file image in memory,
// reads the image back and checks every row.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tolvek/core/vector_constructors.h"  // column views over the program's own memory
#include "vinlo/src/format.h"                  // the format library

namespace {

// A string column over caller memory: the 56-byte header, one 16-byte slot per
// string, then the bytes of the strings longer than 12 (shorter ones stand in
// their slot). `block` must outlive the column.
TolvekVector string_column(const std::vector<std::string>& values, std::vector<uint64_t>& block) {
  size_t arena = 0;
  for (const std::string& s : values) arena += s.size() > kStringInlineMax ? s.size() : 0;
  const size_t slots = values.size() * sizeof(TolvekStringSlot);
  block.assign((sizeof(TolvekStringBuffer) + slots + arena + 7) / 8, 0);
  auto* base = reinterpret_cast<uint8_t*>(block.data());
  auto* h = reinterpret_cast<TolvekStringBuffer*>(base);
  h->slots = reinterpret_cast<TolvekStringSlot*>(base + sizeof(TolvekStringBuffer));
  h->arena = arena != 0 ? base + sizeof(TolvekStringBuffer) + slots : nullptr;
  h->slot_count = values.size();
  h->arena_used = h->arena_capacity = arena;
  h->type = VARCHAR;
  uint32_t at = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& s = values[i];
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
  return tolvek_vector_from_dense(base, static_cast<uint32_t>(values.size()), VARCHAR, nullptr);
}

std::optional<int64_t> int_at(const TolvekVector& v, uint32_t row) {
  if (!tolvek_row_valid(v.validity, row)) return std::nullopt;
  return static_cast<const int64_t*>(v.data)[v.selection[row]];
}

std::string string_at(const TolvekVector& v, uint32_t row) {
  const auto* h = static_cast<const TolvekStringBuffer*>(v.data);
  const TolvekStringSlot& s = h->slots[v.selection[row]];
  const uint8_t* bytes = s.length <= kStringInlineMax ? s.inline_bytes : h->arena + s.offset;
  return std::string(reinterpret_cast<const char*>(bytes), s.length);
}

bool ok(const vinlo::Status& st, const char* what) {
  if (!st.ok()) std::fprintf(stderr, "%s: %s\n", what, st.message.c_str());
  return st.ok();
}

}  // namespace

int main() {
  const std::vector<std::optional<int64_t>> ids = {7, std::nullopt, -3, 1LL << 40, std::nullopt};
  const std::vector<std::string> names = {"ant", "bee", "a name longer than twelve bytes", "", "eel"};

  // Columns are views: these borrow the vectors above, which outlive the write.
  std::vector<int64_t> id_values(ids.size(), 0);
  uint8_t id_valid = 0;  // one bit per row, least significant first, 1 = valid
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i]) id_values[i] = *ids[i], id_valid |= static_cast<uint8_t>(1u << i);
  }
  std::vector<uint64_t> name_block;
  CxxMorsel table;
  table.names = {"id", "name"};
  table.columns = {CxxColumn{tolvek_vector_from_dense(id_values.data(), 5, INT64, &id_valid), nullptr},
                   CxxColumn{string_column(names, name_block), nullptr}};

  vinlo::WriteOptions options;
  options.codec = vinlo::CODEC_ZSTD;
  options.zstd_level = 3;
  std::vector<uint8_t> file;
  if (!ok(vinlo::write_morsel(table, options, &file), "write_morsel")) return 1;

  CxxMorsel back;
  if (!ok(vinlo::read_morsel(file.data(), file.size(), 0, vinlo::ReadOptions{}, &back), "read_morsel")) return 1;
  int wrong = back.names == table.names && back.columns[0].view.length == ids.size() ? 0 : 1;
  for (uint32_t row = 0; wrong == 0 && row < ids.size(); ++row) {
    wrong += int_at(back.columns[0].view, row) != ids[row];
    wrong += string_at(back.columns[1].view, row) != names[row];
  }
  std::printf("%zu-byte file, %zu rows read back: %s\n", file.size(), ids.size(), wrong == 0 ? "as written" : "WRONG");
  return wrong == 0 ? 0 : 1;
}
