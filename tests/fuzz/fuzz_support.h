// What the fuzz targets share: the work an input may make them do, reading
// every value of a batch, and resealing a mutated file so that mutations
// reach the checks behind the footer, directory and section checksums.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tolvek/core/column.h"
#include "tolvek/core/string_layout.h"
#include "tolvek/core/types.h"
#include "tolvek/runtime/mem_hooks.h"
#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/read/chunk_node.h"
#include "vinlo/src/read/section_resolver.h"
#include "vinlo/src/read/v3_directories.h"
#include "vinlo/src/read/v3_footer.h"
#include "vinlo/src/v2/reader.h"
#include "vinlo/src/v2/row_group.h"

// The allocator's limits of run.sh, so that a target run by hand (as with
// FUZZ_REPORT_WORK) reads as it does there. Only in the targets: tests that
// borrow this header keep their sanitizer's own settings.
#if defined(VINLO_FUZZ_TARGET)
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
#endif

namespace fuzz {

using namespace vinlo;

inline volatile uint64_t g_sink = 0;

// A file of a few kilobytes may declare work that a read must do, and this
// build does it tens of times slower than a release build: the 66 KB of
// tests/data/untrusted/list_of_2p32_strings.vinlo, whose 2^32 - 1 string
// lengths are each read (4.5 to 5 s in release on one core of a 2.45 GHz
// AMD EPYC; README, "Files you do not trust"), took 556 s as one input of
// fuzz_read. The format allows it, so it is no hang, but run.sh fails an
// input that runs past 30 s. So each pass over an input (as given, and
// resealed) gets an allowance of work of its own, in units of about a row or
// a value, and each read is charged what it did:
//   - before it, its price: the most that its declarations let it do. Each
//     row of a top-level chunk (four for a string column, whose slots are
//     built one by one); for each section that the reader's own resolution
//     accepts, a unit for each 16 bytes of a plain one copied from the file
//     and for each 4 bytes of a plain one that a codec decodes (its output,
//     written into a block just allocated), four for each byte of a
//     bit-packed or delta-coded one (up to eight values, each unpacked and
//     checked), and for a delta-coded one
//     a unit for each value it yields, since they are summed one by one even
//     at width 0 (at most 1 GiB of them: they go into one allocation, and
//     run.sh makes a larger one fail). A section that lies outside the file,
//     fails its checksum or declares more than its stored bytes can yield is
//     refused before it is decoded, and costs nothing. The read is made only
//     when its price fits what is left of the pass's allowance;
//   - after it, its price if it read, or if it failed having allocated a
//     block that the allocator counts (64 KiB or more), as decoding a
//     section or building rows does; a read refused before that (at a
//     checksum, a directory, an allocation it could not have) costs one
//     unit, however much it declared. Then the element rows that the batch's
//     lists reach (four for strings), which are known only then (an element
//     chunk may declare 2^32 - 1 rows of which a read keeps the one a list
//     reaches, as seeds do): a pass goes past its allowance by at most that
//     one read, whose largest, a selection of 1 GiB, took 3 s;
//   - touching the batch, each row visited (an element as often as lists
//     reach it) and each 16 bytes of a longer value; touching stops where the
//     allowance runs out.
// fuzz_v2 prices a migration from the whole reads of the same pass, whose
// batches it reads and writes again (fuzz_v2.cc). With other builds running
// (a load of about 5 on 8 processors), inputs that declare 2^24 to 2^28 of
// each of these took at most 17 ns a unit in any target (delta-coded values
// at width 0; string lengths at width 4 read a window at a time took 10,
// empty strings 14, an accelerated migration 10, touching about 3; a codec's
// output 4.5 s for 2^28 units at worst, at a load of 20), so a pass's 2^28
// units take about 4.5 s at most, and the two passes and that one read about
// 12 s, under half the limit, and a committed input, seed or file of
// tests/data/untrusted/, within a third of it on a machine loaded past its
// processors (crafted_strings.vinlo in fuzz_read, the slowest, took 4.3 s at
// a load of 20 on 8 processors). So what was read within the limit before
// there was an allowance is read in full in both passes, unless what a pass
// declares goes past its allowance: the seeds (the largest,
// crafted_strings.vinlo in fuzz_read, takes 15.6% of a pass), a 128 MiB zstd
// section that fails to decode, 3 x 2^24 rows of one value whose section
// fails its checksum until it is resealed. A section that a codec decodes to
// 1 GiB does not fit a pass: the reads of the 33 KB of
// dictionary_in_a_wide_window.vinlo, which took up to 50 s an input in
// fuzz_read at that load while they fitted, are cut short in every target.
// FUZZ_REPORT_WORK=1 in the environment makes a target print, for each pass,
// every read with its price, its charge and its time, and the share of the
// allowance that the pass used; with -detect_leaks=0, since libFuzzer runs
// an input again when it suspects a leak, which would print it twice.
inline constexpr uint64_t kPassWork = uint64_t{1} << 28;

// The most of a pass's allowance that a committed seed may use: a seed is
// read in full with room to spare, so that a change that makes reads
// dearer shows here before it cuts a seed short.
inline constexpr double kSeedShareMax = 0.40;

// Declared counts are 64-bit and may sum past 2^64.
inline uint64_t add_work(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t times(uint64_t a, uint64_t k) { return a > UINT64_MAX / k ? UINT64_MAX : a * k; }

// Bytes of a plain section copied from the file, or of a value touched, that
// cost a unit.
inline constexpr uint64_t kBytesPerUnit = 16;
// Bytes of a codec's output that cost a unit: a few kilobytes of repeated
// blocks decode into a block that the read has just allocated, and faulting
// its pages in is most of the work, which the machine's other work slows:
// the 1 GiB of dictionary_in_a_wide_window.vinlo took 0.25 to 4.5 s a read.
inline constexpr uint64_t kDecodedBytesPerUnit = 4;
// The most that one allocation may take under run.sh (max_allocation_size_mb).
inline constexpr uint64_t kLargestAllocation = uint64_t{1} << 30;

// The units of each row of a column of `type`.
inline uint64_t row_units(uint32_t type) { return tolvek_is_string_type(type) ? 4 : 1; }

// The price of a section of a column of `type`.
inline uint64_t section_price(const chunk::SectionRef& ref, uint32_t type) {
  if (ref.encoding == PLAIN) {
    return ref.encoded_bytes / (ref.codec == CODEC_NONE ? kBytesPerUnit : kDecodedBytesPerUnit) + 1;
  }
  uint64_t units = add_work(times(ref.encoded_bytes, 4), 1);
  if (ref.encoding == DELTA_BITPACK) {
    // Items of 8 bytes, or 4: the reader refuses a header of another width.
    const uint64_t item = tolvek_type_itemsize(type, nullptr) == 8 ? 8 : 4;
    units = add_work(units, std::min(ref.plain_bytes, kLargestAllocation) / item);
  }
  return units;
}

// The price of the sections of a column chunk and its descendants.
inline uint64_t sections_price(const chunk::ChunkNode& node) {
  const chunk::SectionResolver& resolver = *node.resolver;
  uint64_t sum = 0;
  auto add_slice = [&](uint32_t first, uint32_t count, bool index) {
    for (uint64_t i = first; i < uint64_t{first} + count && i < resolver.entries->size(); ++i) {
      chunk::SectionRef ref;
      if (resolver.resolve((*resolver.entries)[i], node.name.c_str(), index, &ref).ok()) {
        sum = add_work(sum, section_price(ref, node.head.type));
      }
    }
  };
  add_slice(node.head.data_first, node.head.data_count, false);
  add_slice(node.head.index_first, node.head.index_count, true);
  for (const chunk::ChunkNode& child : node.children) sum = add_work(sum, sections_price(child));
  return sum;
}

// The price of a read of one top-level column of a row group.
struct ColumnPrice {
  std::string name;
  uint64_t units = 0;
};

// Each top-level column's price in row group `group` of `file`, the
// reader.size bytes that `reader` was opened on, in file order. A column
// whose chunks the reader cannot reach (a directory not attached, a
// row-group footer refused) costs nothing: its read fails before decoding.
inline std::vector<ColumnPrice> column_prices(const FileReader& reader, uint32_t group, const uint8_t* file) {
  std::vector<ColumnPrice> out;
  auto add = [&out](const chunk::ChunkNode& node) {
    const uint64_t rows = times(node.head.length, row_units(node.head.type));
    out.push_back({node.name, add_work(rows, sections_price(node))});
  };
  if (reader.v3_state && group < reader.v3_state->row_groups.size()) {
    const v3::ReaderState& state = *reader.v3_state;
    const chunk::ByteSource source({FetchedRange{0, reader.size, file}});
    for (uint32_t n : state.top_level) {
      if (!v3::require_attached(state, n).ok()) {
        out.push_back({state.nodes[n].name, 0});
        continue;
      }
      std::vector<std::unique_ptr<chunk::SectionResolver>> resolvers;
      chunk::ChunkNode node;
      v3::build_chunk_node(state, n, group, source, &resolvers, &node);
      add(node);
    }
  } else if (reader.v2_state && group < reader.v2_state->row_groups.size()) {
    v2::OpenedRowGroup opened;
    if (v2::open_row_group_nodes(file, reader.v2_state->row_groups[group], group, &opened).ok()) {
      for (const chunk::ChunkNode& node : opened.nodes) add(node);
    }
  }
  return out;
}

// The price of a read of `columns` (every column when empty; a name given
// twice is read twice) of a row group whose columns cost `group`.
inline uint64_t price_of(const std::vector<ColumnPrice>& group,
                         const std::vector<std::string>& columns = {}) {
  uint64_t units = 0;
  if (columns.empty()) {
    for (const ColumnPrice& c : group) units = add_work(units, c.units);
  }
  for (const std::string& name : columns) {
    for (const ColumnPrice& c : group) {
      if (c.name == name) {
        units = add_work(units, c.units);
        break;
      }
    }
  }
  return units;
}

// The element rows that a batch column's lists reach, which its price did
// not know, in units.
inline uint64_t reached(const TolvekVector& v, const VectorOwner* owner) {
  if (v.type != ARRAY || owner == nullptr || !owner->child) return 0;
  const TolvekVector& elements = owner->child->view;
  return add_work(times(elements.length, row_units(elements.type)), reached(elements, owner->child.get()));
}

inline uint64_t reached(const CxxMorsel& m) {
  uint64_t n = 0;
  for (const CxxColumn& c : m.columns) n = add_work(n, reached(c.view, c.owner.get()));
  return n;
}

// Whether the environment variable `name` is set to something but "0".
inline bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// Whether FUZZ_REPORT_WORK asks for the report of each pass.
inline bool report_work() {
  static const bool on = env_flag("FUZZ_REPORT_WORK");
  return on;
}

// Whether FUZZ_CHECK_SEED says that every input is a committed seed, which
// each pass must read in full within kSeedShareMax of its allowance
// (run.sh replays the seeds so before it fuzzes, and then the inputs of
// tests/fuzz/past_share/, on each of which the check must end the target).
inline bool check_seed() {
  static const bool on = env_flag("FUZZ_CHECK_SEED");
  return on;
}

// The work that one pass over an input may still make a target do.
class Allowance {
 public:
  explicit Allowance(const char* pass) : pass_(pass) {
    if (report_work()) std::fprintf(stderr, "fuzz work, %s:\n", pass_);
  }
  Allowance(const Allowance&) = delete;
  Allowance& operator=(const Allowance&) = delete;
  ~Allowance() {
    const bool seed_over = check_seed() && (cut_ > 0 || share() >= kSeedShareMax);
    if (report_work() || seed_over) {
      // A pass cut short fails a seed whatever its share: the bound beside
      // the share is then the one it missed.
      char bound[48];
      if (cut_ > 0) {
        std::snprintf(bound, sizeof bound, "a seed is never cut short");
      } else {
        std::snprintf(bound, sizeof bound, "a seed stays under %.0f%%", 100.0 * kSeedShareMax);
      }
      std::fprintf(stderr, "fuzz work, %s: %llu of %llu units (%.1f%%; %s), %u reads made, %u cut short\n", pass_,
                   static_cast<unsigned long long>(kPassWork - left_), static_cast<unsigned long long>(kPassWork),
                   100.0 * share(), bound, made_, cut_);
    }
    if (seed_over) {
      std::fputs("fuzz work: a seed must be read in full within its share of the allowance\n", stderr);
      std::abort();
    }
  }

  // Makes `read` (which returns its Status) when `price` fits what is left,
  // and charges it what it did; true when it read. `what` names it in the
  // report.
  template <class Read>
  bool make(uint64_t price, const std::string& what, Read&& read) {
    if (!fits(price, what)) return false;
    ++made_;
    const uint64_t blocks = tolvek_runtime_charge_calls();
    const auto start = std::chrono::steady_clock::now();
    const Status status = read();
    const uint64_t charged = status.ok() || tolvek_runtime_charge_calls() != blocks ? price : 1;
    spend(charged);
    if (report_work()) {
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      std::fprintf(stderr, "  %s: %s, price %llu, charged %llu, %.3f s\n", what.c_str(),
                   status.ok() ? "read" : status.message.c_str(), static_cast<unsigned long long>(price),
                   static_cast<unsigned long long>(charged), took.count());
    }
    return status.ok();
  }

  uint64_t left() const { return left_; }

  // Whether reads priced at `price` in all fit what is left; when not, they
  // are cut short, and `what` names them in the report.
  bool fits(uint64_t price, const std::string& what) {
    if (price <= left_) return true;
    ++cut_;
    if (report_work()) {
      std::fprintf(stderr, "  %s: cut short, price %llu, %llu left\n", what.c_str(),
                   static_cast<unsigned long long>(price), static_cast<unsigned long long>(left_));
    }
    return false;
  }

  // Counts work already done, which may be more than was left.
  void spend(uint64_t units) { left_ = units < left_ ? left_ - units : 0; }

  // Reads every value of `m`, after counting the element rows it reached,
  // as far as the allowance goes.
  void touch(const CxxMorsel& m) {
    spend(reached(m));
    uint64_t h = m.row_count;
    for (const CxxColumn& c : m.columns) h += touch_rows(c.view, c.owner.get(), 0, c.view.length);
    g_sink = g_sink + h;
  }

 private:
  double share() const { return static_cast<double>(kPassWork - left_) / static_cast<double>(kPassWork); }

  // Takes `units` of work about to be done, when they are left.
  bool take(uint64_t units) {
    if (units > left_) return false;
    left_ -= units;
    return true;
  }

  uint64_t touch_rows(const TolvekVector& v, const VectorOwner* owner, uint32_t begin, uint32_t end);

  const char* pass_;
  uint64_t left_ = kPassWork;
  uint32_t made_ = 0;
  uint32_t cut_ = 0;
};

// Touching is the targets' own work, no path of the code under test: the
// fuzzer's coverage and comparison hooks, which it would call for every row,
// are left out of it.
#if defined(__clang__)
#define FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_UNTRACED
#endif

// Reads bytes [at, at + n) of a value longer than a word, every eighth and
// the last: any 8 bytes in a row hold one of them, and AddressSanitizer's
// red zones are 16 bytes or more, so a value that runs out of its block is
// caught as if every byte were read.
FUZZ_UNTRACED inline uint64_t touch_bytes(const uint8_t* at, uint64_t n) {
  uint64_t h = at[n - 1];
  for (uint64_t k = 0; k < n; k += 8) h += at[k];
  return h;
}

// Reads every row of [begin, end) that the allowance covers: its validity
// bit, its selection entry and the bytes of its value; a list's elements
// row by row. One loop for each kind of column, since this build makes a
// call for each row cost more than the row.
FUZZ_UNTRACED inline uint64_t Allowance::touch_rows(const TolvekVector& v, const VectorOwner* owner,
                                                   uint32_t begin, uint32_t end) {
  if (end <= begin) return 0;
  end = begin + static_cast<uint32_t>(std::min<uint64_t>(end - begin, left_));
  left_ -= end - begin;
  uint64_t h = 0;
  if (v.validity != nullptr) {
    for (uint32_t i = begin; i < end; ++i) h += (v.validity[i / 8] >> (i % 8)) & 1;
  }
  if (v.type == NULL_TYPE || v.data == nullptr) return h;
  const uint32_t* selection = v.selection;
  const auto* data = static_cast<const uint8_t*>(v.data);
  if (v.type == BOOL) {
    for (uint32_t i = begin; i < end; ++i) h += data[selection[i] / 8];
  } else if (tolvek_is_string_type(v.type)) {
    const auto* block = static_cast<const TolvekStringBuffer*>(v.data);
    for (uint32_t i = begin; i < end; ++i) {
      const TolvekStringSlot& s = block->slots[selection[i]];
      h += s.length + s.prefix + s.lane2 + s.offset;
      if (s.length > kStringInlineMax && !block->payloads_elided && take(s.length / kBytesPerUnit)) {
        h += touch_bytes(block->arena + s.offset, s.length);
      }
    }
  } else if (v.type == ARRAY) {
    const auto* offsets = reinterpret_cast<const int32_t*>(data);
    for (uint32_t i = begin; i < end; ++i) {
      const uint32_t j = selection[i];
      h += static_cast<uint32_t>(offsets[j]) + static_cast<uint32_t>(offsets[j + 1]);
      if (owner != nullptr && owner->child) {
        h += touch_rows(owner->child->view, owner->child.get(), static_cast<uint32_t>(offsets[j]),
                        static_cast<uint32_t>(offsets[j + 1]));
      }
    }
  } else {
    const uint64_t width = tolvek_type_itemsize(v.type, owner ? owner->logical : nullptr);
    if (width == 0) return h;
    const uint64_t extra = width / kBytesPerUnit;
    for (uint32_t i = begin; i < end && take(extra); ++i) {
      const uint8_t* value = data + uint64_t{selection[i]} * width;
      h += width <= 8 ? value[0] + value[width - 1] : touch_bytes(value, width);
    }
  }
  return h;
}

inline void put_checksum(std::vector<uint8_t>& f, size_t at, uint64_t value) {
  std::memcpy(f.data() + at, &value, sizeof value);
}

// Every section's checksum, every directory block's, then the footer's.
inline void reseal(std::vector<uint8_t>& f) {
  if (f.size() < kMinFileBytes) return;
  const size_t tail_at = f.size() - kFileTailBytes;
  FileTail tail;
  std::memcpy(&tail, f.data() + tail_at, sizeof tail);
  if (tail.footer_bytes > f.size() - kFileHeadBytes - kFileTailBytes) return;
  const uint64_t footer_offset = tail_at - tail.footer_bytes;
  auto seal_footer = [&] {
    put_checksum(f, tail_at + 4, checksum_xxh3_64(f.data() + footer_offset, tail.footer_bytes));
  };
  seal_footer();

  FileMetadata metadata;
  v3::ReaderState state;
  if (!v3::parse_footer(f.data() + footer_offset, tail.footer_bytes, footer_offset, &metadata, &state).ok()) {
    return;
  }
  for (const v3::Node& node : state.nodes) {
    const ColumnSummary& s = node.summary;
    uint8_t* block = f.data() + s.directory_offset;  // inside the data region: the footer checked it
    if (s.directory_bytes >= sizeof(DirectoryBlockHeader)) {
      DirectoryBlockHeader header;
      std::memcpy(&header, block, sizeof header);
      const uint64_t first = sizeof header + uint64_t{sizeof(ChunkRecord)} * header.chunk_count;
      for (uint64_t i = 0; i < header.section_count; ++i) {
        const uint64_t at = first + sizeof(SectionEntry) * i;
        if (at + sizeof(SectionEntry) > s.directory_bytes) break;
        SectionEntry e;
        std::memcpy(&e, block + at, sizeof e);
        if (e.offset > f.size() || e.stored_bytes > f.size() - e.offset) continue;
        e.checksum = checksum_xxh3_64(f.data() + e.offset, e.stored_bytes);
        std::memcpy(block + at, &e, sizeof e);
      }
    }
    // The summary as the footer holds it: find it and seal the block.
    const uint8_t* footer = f.data() + footer_offset;
    for (size_t at = 0; at + sizeof(ColumnSummary) <= tail.footer_bytes; ++at) {
      if (std::memcmp(footer + at, &s, sizeof s) == 0) {
        put_checksum(f, footer_offset + at + offsetof(ColumnSummary, directory_checksum),
                     checksum_xxh3_64(block, s.directory_bytes));
        break;
      }
    }
  }
  seal_footer();
}

}  // namespace fuzz
