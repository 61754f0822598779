// A tour of the vector core: build a small batch of columns in the three
// selection shapes, give one a logical type, and print each row with its row
// hash from the kernel table.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/logical_type.h"
#include "tolvek/core/ops_table.h"
#include "tolvek/core/sentinels.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/vector_alloc.h"

namespace {

TolvekBuffer copy_to_buffer(const void* src, size_t bytes) {
  void* p = tolvek_malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  if (bytes != 0) std::memcpy(p, src, bytes);
  return tolvek_adopt(p);
}

CxxColumn share(VectorOwner&& o) {
  auto owner = std::make_shared<VectorOwner>(std::move(o));
  return CxxColumn{owner->view, owner};
}

// Dense int64 values with one null row, qualified by a logical type.
CxxColumn amounts() {
  const int64_t values[] = {1250, -40, 0, 987654321};
  const uint8_t valid[8] = {0x0B};  // row 2 is null
  VectorOwner o;
  o.data_buf = copy_to_buffer(values, sizeof values);
  o.validity_buf = copy_to_buffer(valid, sizeof valid);
  LogicalType money;
  money.kind = 7;
  money.precision = 18;
  money.scale = 2;
  o.logical = logical_type_intern(money);
  o.view.data = o.data_buf.get();
  o.view.validity = o.validity_buf.get();
  o.view.selection = tolvek_identity_sel(4);
  o.view.data_length = o.view.length = 4;
  o.view.type = INT64_ALIAS_40;
  o.view.flags = SEL_IDENTITY | SEL_PERMUTATION;
  return share(std::move(o));
}

// Strings stored once and referenced per row through a selection.
CxxColumn cities() {
  const std::vector<std::string> dict = {"Oslo", "Rio de Janeiro, Brazil"};
  const uint32_t codes[] = {1, 0, 0, 1};
  const size_t header = sizeof(TolvekStringBuffer), slots = dict.size() * sizeof(TolvekStringSlot);
  size_t arena = 0;
  for (const auto& s : dict) arena += s.size() > kStringInlineMax ? s.size() : 0;
  std::vector<uint8_t> block(header + slots + arena, 0);
  VectorOwner o;
  o.data_buf = copy_to_buffer(block.data(), block.size());
  auto* h = reinterpret_cast<TolvekStringBuffer*>(o.data_buf.get());
  h->slots = reinterpret_cast<TolvekStringSlot*>(o.data_buf.get() + header);
  h->arena = arena ? o.data_buf.get() + header + slots : nullptr;
  h->slot_count = dict.size();
  h->arena_used = h->arena_capacity = arena;
  h->type = VARCHAR;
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
  o.selection_buf = copy_to_buffer(codes, sizeof codes);
  o.view.data = o.data_buf.get();
  o.view.selection = reinterpret_cast<const uint32_t*>(o.selection_buf.get());
  o.view.data_length = 2;
  o.view.length = 4;
  o.view.type = VARCHAR;
  return share(std::move(o));
}

// One value for every row.
CxxColumn flag() {
  const double one = 0.5;
  VectorOwner o;
  o.data_buf = copy_to_buffer(&one, sizeof one);
  o.view.data = o.data_buf.get();
  o.view.selection = tolvek_zero_sel(4);
  o.view.data_length = 1;
  o.view.length = 4;
  o.view.type = FLOAT64;
  return share(std::move(o));
}

std::string show(const TolvekVector& v, uint32_t row) {
  if (v.validity != nullptr && !((v.validity[row / 8] >> (row % 8)) & 1)) return "null";
  const uint32_t j = v.selection[row];
  char buf[64];
  if (v.type == INT64_ALIAS_40) {
    std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<const int64_t*>(v.data)[j]);
  } else if (v.type == FLOAT64) {
    std::snprintf(buf, sizeof buf, "%g", static_cast<const double*>(v.data)[j]);
  } else {
    const auto* h = static_cast<const TolvekStringBuffer*>(v.data);
    const TolvekStringSlot& s = h->slots[j];
    const char* bytes = s.length <= kStringInlineMax ? reinterpret_cast<const char*>(s.inline_bytes)
                                                     : reinterpret_cast<const char*>(h->arena + s.offset);
    return "\"" + std::string(bytes, s.length) + "\"";
  }
  return buf;
}

}  // namespace

int main() {
  CxxMorsel batch;
  batch.columns = {amounts(), cities(), flag()};
  batch.names = {"amount", "city", "weight"};

  std::printf("batch of %u rows, %zu columns\n", batch.columns[0].view.length, batch.columns.size());
  for (size_t c = 0; c < batch.columns.size(); ++c) {
    const TolvekVector& v = batch.columns[c].view;
    const char* shape = (v.flags & SEL_IDENTITY) ? "dense" : v.data_length == 1 ? "constant" : "dictionary";
    std::printf("\ncolumn '%s': type %u, %s, %u physical values", batch.names[c].c_str(), v.type, shape,
                v.data_length);
    if (const LogicalType* lt = batch.columns[c].owner->logical) {
      std::printf(", logical kind %u precision %u scale %u", lt->kind, lt->precision, lt->scale);
    }
    std::printf("\n");
    std::vector<uint64_t> hashes(v.length);
    tolvek_hash(v, hashes.data(), v.length);
    for (uint32_t row = 0; row < v.length; ++row) {
      std::printf("  row %u  %-26s hash %016" PRIx64 "\n", row, show(v, row).c_str(), hashes[row]);
    }
  }
  std::printf("\nkernel table: %s\n", g_ops_table().has(ARRAY, kSlotHash) ? "ARRAY has a hash" : "ARRAY has no hash");
  return 0;
}
