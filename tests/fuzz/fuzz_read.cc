// Whole-file reads of arbitrary bytes: metadata, every row group's metadata,
// and every row group as a batch, whole and column by column (string columns
// also length-only), with every value of every batch read back. Each input
// runs twice: as given, and with its checksums recomputed, so that mutations
// reach the checks behind the footer, directory and section checksums; each
// within an allowance of work of its own (fuzz_support.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/read/v3_footer.h"
#include "fuzz_support.h"

namespace {

using namespace vinlo;

constexpr uint32_t kMaxRowGroups = 8;
constexpr size_t kMaxColumns = 48;

void read_everything(const uint8_t* data, size_t size, fuzz::Allowance* allowance) {
  FileMetadata metadata;
  (void)read_metadata(data, size, &metadata);

  FileReader reader;
  if (!open_reader(data, size, &reader).ok()) return;
  const uint32_t row_groups =
      static_cast<uint32_t>(std::min<size_t>(reader.metadata.row_groups.size(), kMaxRowGroups));
  for (uint32_t g = 0; g <= row_groups; ++g) {  // one past the last, too
    const std::vector<fuzz::ColumnPrice> prices = fuzz::column_prices(reader, g, data);
    const std::string group = "row group " + std::to_string(g);
    // The metadata decodes the index sections, which the whole batch's price counts.
    CxxMorsel all;
    if (allowance->make(fuzz::price_of(prices), group, [&] {
          RowGroupMetadata rg;
          (void)read_row_group_metadata(data, size, g, &rg);
          return read_morsel(reader, g, ReadOptions{}, &all);
        })) {
      allowance->touch(all);
    }
    for (size_t c = 0; c < reader.metadata.columns.size() && c < kMaxColumns; ++c) {
      const ColumnSchema& column = reader.metadata.columns[c];
      CxxMorsel one;
      if (allowance->make(fuzz::price_of(prices, {column.name}), group + ", " + column.name,
                          [&] { return read_morsel(reader, g, ReadOptions{{column.name}, {}}, &one); })) {
        allowance->touch(one);
      }
      if (tolvek_is_string_type(column.type)) {
        const ReadOptions twice{{column.name, column.name}, {1, 0}};
        CxxMorsel lengths;
        const std::string what = group + ", " + column.name + " twice, lengths";
        if (allowance->make(fuzz::price_of(prices, twice.columns), what,
                            [&] { return read_morsel(reader, g, twice, &lengths); })) {
          allowance->touch(lengths);
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reads get a buffer of exactly the input's size, so that a read past
  // its end shows.
  std::vector<uint8_t> file(data, data + size);
  {
    fuzz::Allowance as_given("as given");
    read_everything(file.data(), file.size(), &as_given);
  }
  fuzz::reseal(file);
  fuzz::Allowance resealed("resealed");
  read_everything(file.data(), file.size(), &resealed);
  return 0;
}
