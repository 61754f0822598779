// The ranged-read protocol over arbitrary bytes taken as a remote object: the
// tail, the footer and every planned range are cut from the input, each into
// an allocation of exactly its size, and freed before the batch that was read
// from them is touched. Each input runs as given and with its checksums
// recomputed, each within an allowance of work of its own (fuzz_support.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/read/ranged_read.h"
#include "vinlo/src/read/read_ops.h"

namespace {

using namespace vinlo;

constexpr uint32_t kMaxRowGroups = 8;
constexpr size_t kMaxColumns = 8;

// The object as a remote: serves copies of ranges of the input.
struct Remote {
  const std::vector<uint8_t>& object;
  std::vector<std::unique_ptr<uint8_t[]>> served;

  FetchedRange fetch(uint64_t offset, uint64_t length) {
    // A plan never reaches past the object: the footer placed every region
    // inside it.
    if (offset > object.size() || length > object.size() - offset) std::abort();
    served.push_back(std::make_unique<uint8_t[]>(length));
    if (length > 0) std::memcpy(served.back().get(), object.data() + offset, length);
    return FetchedRange{offset, length, served.back().get()};
  }
  std::vector<FetchedRange> fetch(const std::vector<ByteRange>& plan) {
    std::vector<FetchedRange> out;
    for (const ByteRange& r : plan) out.push_back(fetch(r.offset, r.length));
    return out;
  }
  void release() { served.clear(); }
};

std::string describe(const std::vector<std::string>& columns) {
  if (columns.empty()) return "every column";
  std::string out;
  for (const std::string& c : columns) out += (out.empty() ? "" : ", ") + c;
  return out;
}

void read_ranged(const std::vector<uint8_t>& object, const FetchPolicy& policy,
                 bool with_first_block, fuzz::Allowance* allowance) {
  Remote remote{object, {}};
  const uint64_t tail_len = std::min<uint64_t>(object.size(), 40);
  if (tail_len < kFileTailBytes) return;
  const FetchedRange tail = remote.fetch(object.size() - tail_len, tail_len);
  uint64_t footer_offset = 0, footer_bytes = 0;
  if (!footer_extent(tail.data, tail.length, object.size(), &footer_offset, &footer_bytes).ok()) {
    return;
  }
  const FetchedRange footer = remote.fetch(footer_offset, footer_bytes);
  FileReader reader;
  const Status opened = open_reader_ranged(tail.data, tail.length, footer.data, footer.length,
                                           footer_offset, object.size(), &reader);
  remote.release();
  if (!opened.ok()) return;

  // Every column together, then the first few one by one.
  std::vector<std::vector<std::string>> subsets = {{}};
  for (size_t c = 0; c < reader.metadata.columns.size() && c < kMaxColumns; ++c) {
    subsets.push_back({reader.metadata.columns[c].name});
  }
  const uint32_t row_groups =
      static_cast<uint32_t>(std::min<size_t>(reader.metadata.row_groups.size(), kMaxRowGroups));
  std::vector<uint32_t> all_groups;
  for (uint32_t g = 0; g < row_groups; ++g) all_groups.push_back(g);

  for (const auto& columns : subsets) {
    std::vector<ByteRange> plan;
    if (!plan_directory_fetch(reader, columns, with_first_block, policy, &plan).ok()) continue;
    const Status attached = attach_directories(&reader, columns, remote.fetch(plan));
    remote.release();
    if (!attached.ok()) continue;
    if (!plan_fetch(reader, columns, all_groups, policy, &plan).ok()) continue;
    for (uint32_t g = 0; g <= row_groups; ++g) {  // one past the last, too
      const uint64_t price = fuzz::price_of(fuzz::column_prices(reader, g, object.data()), columns);
      CxxMorsel m;
      const std::string what = "row group " + std::to_string(g) + ", " + describe(columns);
      const bool read = allowance->make(price, what, [&] {
        const Status st = read_morsel(reader, g, ReadOptions{columns, {}}, remote.fetch(plan), &m);
        remote.release();
        return st;
      });
      if (read) allowance->touch(m);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> object(data, data + size);
  // The size's parity picks the policy, so both merging styles get explored.
  const bool wide = (size & 1) != 0;
  {
    fuzz::Allowance as_given("as given");
    read_ranged(object, wide ? FetchPolicy{1.0, 0} : FetchPolicy{0.0, 256}, wide, &as_given);
  }
  fuzz::reseal(object);
  fuzz::Allowance resealed("resealed");
  read_ranged(object, FetchPolicy{0.25, 0}, true, &resealed);
  return 0;
}
