// Column patching of arbitrary bytes with fixed donors: the first column is
// dropped, the second renamed, and a valued and a null donor are added. A
// patch that succeeds must give a file that opens with every directory block
// verified and whose batches read (when the source's do) with every value
// touched. Each input runs as given and with its checksums recomputed, each
// within an allowance of work of its own (fuzz_support.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "tests/cpp/testing/column_builders.h"
#include "vinlo/src/patch/patch_columns.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/write/file_writer.h"

namespace {

using namespace vinlo;

constexpr uint32_t kMaxRowGroups = 8;

std::vector<uint8_t> donor_file(const std::string& name, CxxColumn value) {
  std::vector<std::pair<std::string, CxxColumn>> cols;
  cols.emplace_back(name, std::move(value));
  CxxMorsel m = builders::morsel(std::move(cols));
  std::vector<uint8_t> out;
  FileWriter w;
  if (!w.begin(WriteOptions{}, &out).ok() || !w.add_row_group(m).ok() || !w.finish().ok()) {
    std::abort();
  }
  return out;
}

const std::vector<std::vector<uint8_t>>& donors() {
  static const std::vector<std::vector<uint8_t>> d = {
      donor_file("patched_value", builders::dense<int64_t>(INT64, {42})),
      donor_file("patched_null", builders::dense<int64_t>(INT64, {0}, {false})),
  };
  return d;
}

void patch_and_read(const std::vector<uint8_t>& source, fuzz::Allowance* allowance) {
  FileMetadata metadata;
  std::vector<std::string> drops;
  std::vector<std::pair<std::string, std::string>> renames;
  if (read_metadata(source.data(), source.size(), &metadata).ok()) {
    if (!metadata.columns.empty()) drops.push_back(metadata.columns[0].name);
    if (metadata.columns.size() > 1) renames.emplace_back(metadata.columns[1].name, "renamed");
  }
  std::vector<uint8_t> out;
  if (!patch_columns(source.data(), source.size(), drops, renames, donors(), &out).ok()) return;

  // The source opened with every directory attached, so its patch must too.
  FileReader patched;
  if (!open_reader(out.data(), out.size(), &patched).ok()) std::abort();
  FileReader original;
  const bool source_opens = open_reader(source.data(), source.size(), &original).ok();
  const uint32_t row_groups =
      static_cast<uint32_t>(std::min<size_t>(patched.metadata.row_groups.size(), kMaxRowGroups));
  for (uint32_t g = 0; g < row_groups; ++g) {
    const std::string group = "row group " + std::to_string(g);
    const uint64_t source_price =
        source_opens ? fuzz::price_of(fuzz::column_prices(original, g, source.data())) : 0;
    const uint64_t patched_price = fuzz::price_of(fuzz::column_prices(patched, g, out.data()));
    // Both reads or neither, so that the comparison always has both; each is
    // charged what it did.
    if (!allowance->fits(fuzz::add_work(source_price, patched_price), group + ", source and patch")) continue;
    CxxMorsel before;
    const bool source_reads =
        source_opens && allowance->make(source_price, group + ", source", [&] {
          return read_morsel(original, g, ReadOptions{}, &before);
        });
    CxxMorsel after;
    // The source's charge leaves the patch's price: it is made.
    const bool patch_reads = allowance->make(patched_price, group + ", patch", [&] {
      return read_morsel(patched, g, ReadOptions{}, &after);
    });
    allowance->spend(fuzz::reached(before));
    // Kept bytes are the source's and donors are sound: what read before reads after.
    if (source_reads && !patch_reads) std::abort();
    if (patch_reads) allowance->touch(after);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> source(data, data + size);
  {
    fuzz::Allowance as_given("as given");
    patch_and_read(source, &as_given);
  }
  fuzz::reseal(source);
  fuzz::Allowance resealed("resealed");
  patch_and_read(source, &resealed);
  return 0;
}
