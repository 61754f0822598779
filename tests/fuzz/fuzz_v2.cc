// Version-2 files of arbitrary bytes: the metadata, every row group's batch
// (the first eight's metadata and columns one by one too), and one-hop
// migration.
// Whatever migration accepts must open and read back, every row group, with
// the version-3 reader; a migrated file that the reader refuses is a crash.
//
// Each input runs twice: as given, and with its section, row-group footer and
// file footer checksums recomputed, so that mutations reach the checks behind
// them; each within an allowance of work of its own (fuzz_support.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tolvek/core/column.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/migrate/migrate.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/v2/file_footer.h"
#include "vinlo/src/v2/row_group.h"

namespace {

using namespace vinlo;

constexpr uint32_t kMaxRowGroups = 8;
constexpr size_t kMaxColumns = 16;

// A row group's whole read in this pass, which is what migration reads of it
// again: whether it was made and read, its price, and the rows its batch
// holds, element rows included, each of which migration writes.
struct WholeRead {
  bool made = false;
  bool read = false;
  uint64_t price = 0;
  uint64_t rows = 0;
};

uint64_t rows_of(const TolvekVector& v, const VectorOwner* owner) {
  uint64_t n = v.length;
  if (v.type == ARRAY && owner != nullptr && owner->child) {
    n = fuzz::add_work(n, rows_of(owner->child->view, owner->child.get()));
  }
  return n;
}

// Every row group is read whole (migration reads them all); the first few
// are read column by column too. Returns the file's version, 0 when it does
// not open.
uint16_t read_everything(const uint8_t* data, size_t size, fuzz::Allowance* allowance,
                         std::vector<WholeRead>* whole) {
  FileMetadata metadata;
  (void)read_metadata(data, size, &metadata);
  FileReader reader;
  if (!open_reader(data, size, &reader).ok()) return 0;
  const uint32_t row_groups = static_cast<uint32_t>(reader.metadata.row_groups.size());
  whole->assign(row_groups, WholeRead{});
  for (uint32_t g = 0; g <= row_groups; ++g) {  // one past the last, too
    const std::vector<fuzz::ColumnPrice> prices = fuzz::column_prices(reader, g, data);
    const std::string group = "row group " + std::to_string(g);
    const uint64_t price = fuzz::price_of(prices);
    const bool fits = price <= allowance->left();
    // The metadata decodes the index sections, which the whole batch's price counts.
    CxxMorsel all;
    const bool read = allowance->make(price, group, [&] {
      if (g < kMaxRowGroups) {
        RowGroupMetadata rg;
        (void)read_row_group_metadata(data, size, g, &rg);
      }
      return read_morsel(reader, g, ReadOptions{}, &all);
    });
    allowance->spend(fuzz::reached(all));
    if (g < row_groups) {
      WholeRead& w = (*whole)[g];
      w.made = fits;
      w.read = read;
      w.price = price;
      for (const CxxColumn& c : all.columns) w.rows = fuzz::add_work(w.rows, rows_of(c.view, c.owner.get()));
    }
    if (g >= kMaxRowGroups) continue;
    for (size_t c = 0; c < reader.metadata.columns.size() && c < kMaxColumns; ++c) {
      const std::string& name = reader.metadata.columns[c].name;
      CxxMorsel one;
      (void)allowance->make(fuzz::price_of(prices, {name}), group + ", " + name + ", length only",
                            [&] { return read_morsel(reader, g, ReadOptions{{name}, {1}}, &one); });
      allowance->spend(fuzz::reached(one));
    }
  }
  return reader.version;
}

// Units of each row that migration writes: the writer's statistics, value
// ordering, sketches, zone maps and Bloom filters took about 250 to 380 ns a
// row; a plain write, and reading a row group, take a few dozen.
constexpr uint64_t kAcceleratedRowUnits = 20;
constexpr uint64_t kPlainRowUnits = 2;

// Migration reads each row group whole, as this pass did, and writes its
// batch; the check reads the output again. It stops at the first row group
// that does not read. Unpriced (UINT64_MAX) when a row group it reaches was
// not read here, whose batch is unknown.
uint64_t migration_price(uint16_t version, const std::vector<WholeRead>& whole, bool accelerate) {
  // Migration refuses these before it reads a row group.
  if (version != 2) return 0;
  uint64_t units = 0;
  for (const WholeRead& w : whole) {
    if (!w.made) return UINT64_MAX;
    units = fuzz::add_work(units, fuzz::add_work(w.price, w.price));
    units = fuzz::add_work(units, fuzz::times(w.rows, accelerate ? kAcceleratedRowUnits : kPlainRowUnits));
    if (!w.read) break;
  }
  return units;
}

void migrate_and_check(const uint8_t* data, size_t size, bool accelerate, uint64_t price,
                       fuzz::Allowance* allowance) {
  (void)allowance->make(price, accelerate ? "migration, accelerated" : "migration", [&] {
    WriteOptions posture;
    posture.read_acceleration = accelerate;
    std::vector<uint8_t> out;
    const Status migrated = migrate_file(data, size, posture, &out);
    if (!migrated.ok()) return migrated;
    FileReader reader;
    Status st = open_reader(out.data(), out.size(), &reader);
    for (uint32_t g = 0; st.ok() && g < reader.metadata.row_groups.size(); ++g) {
      CxxMorsel m;
      st = read_morsel(reader, g, ReadOptions{}, &m);
    }
    if (!st.ok()) {
      std::fprintf(stderr, "migration succeeded but its output does not read: %s\n",
                   st.message.c_str());
      std::abort();
    }
    return st;
  });
}

void run_pass(const std::vector<uint8_t>& file, bool accelerate, const char* pass) {
  fuzz::Allowance allowance(pass);
  std::vector<WholeRead> whole;
  const uint16_t version = read_everything(file.data(), file.size(), &allowance, &whole);
  migrate_and_check(file.data(), file.size(), accelerate, migration_price(version, whole, accelerate),
                    &allowance);
}

void put_u64(std::vector<uint8_t>& f, size_t at, uint64_t v) { std::memcpy(f.data() + at, &v, 8); }

// Recomputes the checksums of a file whose footer still parses: every
// section's, every row-group footer's, then the file footer's.
void reseal(std::vector<uint8_t>& f) {
  if (f.size() < kMinFileBytes) return;
  const size_t tail_at = f.size() - kFileTailBytes;
  FileTail tail;
  std::memcpy(&tail, f.data() + tail_at, sizeof tail);
  if (tail.footer_bytes > f.size() - kFileHeadBytes - kFileTailBytes) return;
  const uint64_t footer_offset = tail_at - tail.footer_bytes;
  const auto seal_footer = [&] {
    put_u64(f, tail_at + 4, checksum_xxh3_64(f.data() + footer_offset, tail.footer_bytes));
  };
  seal_footer();
  v2::ParsedFileFooter parsed;
  if (!v2::parse_file_footer(f.data() + footer_offset, tail.footer_bytes, footer_offset, &parsed).ok()) {
    return;
  }
  // Each entry's checksum field, found by its bytes in the footer.
  for (uint32_t r = 0; r < parsed.row_groups.size(); ++r) {
    const v2::RowGroupEntry& entry = parsed.row_groups[r];
    const size_t entry_at = footer_offset + sizeof(v2::FileFooterHeader) + parsed.writer_tag.size() +
                            sizeof(v2::RowGroupEntry) * r;
    uint8_t* rg_footer = f.data() + entry.footer_offset;  // inside the file: the footer checked it
    const auto seal_row_group = [&] {
      put_u64(f, entry_at + offsetof(v2::RowGroupEntry, footer_checksum),
              checksum_xxh3_64(rg_footer, entry.footer_bytes));
    };
    seal_row_group();
    v2::RowGroupEntry sealed;
    std::memcpy(&sealed, f.data() + entry_at, sizeof sealed);
    v2::OpenedRowGroup opened;
    if (!v2::open_row_group_nodes(f.data(), sealed, r, &opened).ok()) continue;
    for (size_t at = 0; at + sizeof(SectionEntry) <= entry.footer_bytes; ++at) {
      for (const SectionEntry& e : opened.sections) {
        if (std::memcmp(rg_footer + at, &e, sizeof e) != 0) continue;
        if (e.offset > f.size() || e.stored_bytes > f.size() - e.offset) continue;
        SectionEntry fixed = e;
        fixed.checksum = checksum_xxh3_64(f.data() + e.offset, e.stored_bytes);
        std::memcpy(rg_footer + at, &fixed, sizeof fixed);
        break;
      }
    }
    seal_row_group();
  }
  seal_footer();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reads get a buffer of exactly the input's size, so that a read past
  // its end shows.
  std::vector<uint8_t> file(data, data + size);
  run_pass(file, size % 2 == 0, "as given");
  reseal(file);
  run_pass(file, size % 2 == 1, "resealed");
  return 0;
}
