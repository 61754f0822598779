/*
 * Serves a reader that fetches a remote object by byte ranges instead of holding it whole. The
 * caller opens with only the tail and footer (open_reader_ranged), asks plan_directory_fetch for
 * ranges covering the columns' directory blocks, fetches them and passes them to
 * attach_directories, then asks plan_fetch for the section bytes of chosen row groups and passes
 * those fetches to read_morsel. Both plans go through coalesce, which merges nearby ranges unless
 * the FetchPolicy's waste ratio or length cap forbids it. The shared v3_state is updated by
 * attach_directories, and plan_chunks requires every node to be attached first. Only version-3
 * files are served.
 */
#include "vinlo/src/read/ranged_read.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "vinlo/src/common/checksum.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/read/section_resolver.h"
#include "vinlo/src/read/v3_directories.h"
#include "vinlo/src/read/v3_footer.h"

namespace vinlo {
namespace {

using ull = unsigned long long;

// What every operation after opening checks first, once its output pointer
// has passed: an opened reader of a version-3 file. `name` is the operation's
// name in messages.
Status check_ranged_reader(const FileReader& reader, const char* name) {
  // A version of 0 is taken to mean a reader that was never opened.
  if (reader.version == 0) {
    return fail_read(Code::Malformed,
                     "%s: the FileReader was never opened (open_reader failed or was not called)",
                     name);
  }
  if (reader.version != 3) {
    return fail_read(Code::UnsupportedVersion,
                     "%s needs a v3 file; this one is v%u, whose decode metadata lives in "
                     "per-row-group footers",
                     name, unsigned{reader.version});
  }
  if (!reader.v3_state) {
    return fail_read(Code::Malformed, "%s: the FileReader says v3 but holds no v3 state", name);
  }
  return Status::Ok();
}

}  // namespace

// The ranges are taken by value so they can be sorted in place.
void coalesce(std::vector<ByteRange> ranges, const FetchPolicy& policy,
              std::vector<ByteRange>* out) {
  out->clear();
  if (ranges.empty()) return;
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) {
    // Sorted by offset, then by length, so each range starts at or after the start of the current
    // merged range.
    return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
  });
  uint64_t start = ranges[0].offset;
  uint64_t length = ranges[0].length;
  uint64_t useful = length;
  uint64_t gap = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const uint64_t o = ranges[i].offset;
    const uint64_t n = ranges[i].length;
    // End of the merged range being grown.
    const uint64_t end = start + length;
    // Every range's length counts as useful, even where it overlaps bytes already counted.
    useful += n;
    // The gap grows only when the next range begins past the current end; overlapping or touching
    // ranges add no waste.
    if (o > end) gap += o - end;
    // A range lying wholly inside the current one leaves the length unchanged.
    const uint64_t merged = std::max(end, o + n) - start;
    // Written so that a NaN ratio, which compares false, splits too.
    const bool too_wasteful =
        o > end && !(policy.max_waste_ratio * static_cast<double>(useful) >= static_cast<double>(gap));
    // Only a range that extends the end can make the merge too long. A cap of 0 means no cap, and
    // a single range longer than the cap is still emitted whole.
    const bool too_long =
        o + n > end && policy.max_range_bytes != 0 && merged > policy.max_range_bytes;
    if (too_wasteful || too_long) {
      out->push_back(ByteRange{start, length});
      start = o;
      length = n;
      useful = n;
      gap = 0;
    } else {
      length = merged;
    }
  }
  // The last merged range has not been flushed inside the loop.
  out->push_back(ByteRange{start, length});
}

namespace v3 {

Status plan_directories(const ReaderState& state, const std::vector<uint32_t>& nodes,
                        bool with_first_block, const FetchPolicy& policy,
                        std::vector<ByteRange>* out) {
  return catch_out_of_memory([&]() -> Status {
    std::vector<ByteRange> ranges;
    for (uint32_t n : nodes) {
      const Node& node = state.nodes[n];
      // An attached node's directory is already parsed, so it is not fetched again.
      if (node.attached) continue;
      const ColumnSummary& s = node.summary;
      // The footer placed both the block and the first block extent inside the
      // data region, so neither end wraps.
      uint64_t end = s.directory_offset + s.directory_bytes;
      // The first block's extent is folded into the same range so it arrives in the same request;
      // a zero-length block is ignored.
      if (with_first_block && !node.blocks.empty() && node.blocks[0].length != 0) {
        end = std::max(end, node.blocks[0].offset + node.blocks[0].length);
      }
      ranges.push_back(ByteRange{s.directory_offset, end - s.directory_offset});
    }
    coalesce(std::move(ranges), policy, out);
    return Status::Ok();
  });
}

Status plan_chunks(const ReaderState& state, const std::vector<uint32_t>& nodes,
                   const std::vector<uint32_t>& row_groups, const FetchPolicy& policy,
                   std::vector<ByteRange>* out) {
  return catch_out_of_memory([&]() -> Status {
    const std::size_t count = state.row_groups.size();
    for (std::size_t i = 0; i < row_groups.size(); ++i) {
      // Each index must exist, and the list must be strictly ascending; the run detection below
      // depends on that order.
      if (row_groups[i] >= count) {
        return fail_read(Code::Malformed, "row group %u was requested but this file has %u",
                         row_groups[i], static_cast<unsigned>(count));
      }
      if (i > 0 && row_groups[i] <= row_groups[i - 1]) {
        return Status(Code::Malformed, "plan_fetch: row groups must be ascending and distinct");
      }
    }

    std::vector<ByteRange> ranges;
    for (uint32_t n : nodes) {
      VINLO_RETURN_IF_ERROR(require_attached(state, n));
      const Node& node = state.nodes[n];
      std::size_t i = 0;
      // For example, row groups {2, 3, 4, 7} form the runs 2..4 and 7. Each run yields one range
      // from its lowest section offset to its highest section end, so any bytes between those
      // sections are fetched too.
      while (i < row_groups.size()) {
        // One run of consecutive row groups: [i, j).
        std::size_t j = i + 1;
        while (j < row_groups.size() && row_groups[j] == row_groups[j - 1] + 1) ++j;
        uint64_t first = UINT64_MAX;
        uint64_t last = 0;
        for (std::size_t k = i; k < j; ++k) {
          // Attachment checked the slice against the section list and every
          // section against the data extent.
          const ChunkRecord& c = node.chunks[row_groups[k]];
          for (uint32_t e = c.data_first; e < c.data_first + c.data_count; ++e) {
            const SectionEntry& section = node.sections[e];
            // Empty sections are skipped so their offsets cannot stretch the range.
            if (section.stored_bytes == 0) continue;
            first = std::min(first, section.offset);
            last = std::max(last, section.offset + section.stored_bytes);
          }
        }
        // A run whose sections store no bytes adds no range.
        if (first != UINT64_MAX) ranges.push_back(ByteRange{first, last - first});
        i = j;
      }
    }
    coalesce(std::move(ranges), policy, out);
    return Status::Ok();
  });
}

}  // namespace v3

Status open_reader_ranged(const void* tail, std::size_t tail_len, const void* footer,
                          std::size_t footer_len, uint64_t footer_offset, uint64_t object_size,
                          FileReader* out) {
  return catch_out_of_memory([&]() -> Status {
    if (out == nullptr) return Status(Code::Malformed, "open_reader_ranged: out is null");
    if (tail == nullptr || tail_len < kFileTailBytes || footer == nullptr) {
      return fail_read(Code::Truncated,
                       "open_reader_ranged: need the last %zu bytes and the footer",
                       static_cast<std::size_t>(kFileTailBytes));
    }
    if (object_size < kMinFileBytes) {
      return fail_read(Code::Truncated,
                       "object is %llu bytes; the smallest well-formed .vinlo file is %zu",
                       static_cast<ull>(object_size), static_cast<std::size_t>(kMinFileBytes));
    }
    FileTail t;
    // The tail is the last kFileTailBytes of what the caller passes.
    std::memcpy(&t, static_cast<const uint8_t*>(tail) + (tail_len - kFileTailBytes), sizeof t);
    uint64_t located = 0;
    VINLO_RETURN_IF_ERROR(validate_tail(t, object_size, &located));
    // The footer passed in must be exactly the one the tail locates, both in offset and in length.
    if (footer_offset != located || footer_len != t.footer_bytes) {
      return fail_read(Code::Malformed,
                       "open_reader_ranged: handed a footer at [%llu, +%zu) but the tail locates it "
                       "at [%llu, +%u)",
                       static_cast<ull>(footer_offset), footer_len, static_cast<ull>(located),
                       t.footer_bytes);
    }
    // Version is checked after the tail is validated, so an unreadable version has already been
    // reported with migration advice.
    if (t.version != 3) {
      return fail_read(Code::UnsupportedVersion,
                       "file is v%u; a ranged read needs v3, because a v%u file keeps its decode "
                       "metadata in per-row-group footers. Read it whole, or migrate it to v3.",
                       unsigned{t.version}, unsigned{t.version});
    }
    const auto* footer_bytes = static_cast<const uint8_t*>(footer);
    // The footer is checksummed before parsing, so no offset from a corrupt footer is ever used.
    const uint64_t computed = checksum_xxh3_64(footer_bytes, footer_len);
    if (computed != t.footer_checksum_value()) {
      return fail_read(Code::ChecksumMismatch,
                       "footer checksum mismatch: recorded %llu, computed %llu — the directory is "
                       "corrupt and every offset in it is suspect",
                       static_cast<ull>(t.footer_checksum_value()), static_cast<ull>(computed));
    }
    // Built in a local value and moved out only on success, so `*out` is untouched when parsing
    // fails.
    FileReader local;
    auto state = std::make_shared<v3::ReaderState>();
    VINLO_RETURN_IF_ERROR(
        v3::parse_footer(footer_bytes, footer_len, footer_offset, &local.metadata, state.get()));
    // No whole buffer is held; size records the object's length instead.
    local.data = nullptr;
    local.size = object_size;
    local.version = 3;
    local.v3_state = std::move(state);
    *out = std::move(local);
    return Status::Ok();
  });
}

Status plan_directory_fetch(const FileReader& reader, const std::vector<std::string>& columns,
                            bool with_first_block, const FetchPolicy& policy,
                            std::vector<ByteRange>* out) {
  return catch_out_of_memory([&]() -> Status {
    if (out == nullptr) return Status(Code::Malformed, "plan_directory_fetch: out is null");
    VINLO_RETURN_IF_ERROR(check_ranged_reader(reader, "plan_directory_fetch"));
    std::vector<uint32_t> top, all;
    // Every node the columns reach is planned, not just the top-level ones.
    VINLO_RETURN_IF_ERROR(v3::resolve_columns(*reader.v3_state, columns, &top, &all));
    return v3::plan_directories(*reader.v3_state, all, with_first_block, policy, out);
  });
}

Status attach_directories(FileReader* reader, const std::vector<std::string>& columns,
                          const std::vector<FetchedRange>& fetched) {
  return catch_out_of_memory([&]() -> Status {
    if (reader == nullptr) return Status(Code::Malformed, "attach_directories: null reader");
    VINLO_RETURN_IF_ERROR(check_ranged_reader(*reader, "attach_directories"));
    v3::ReaderState& state = *reader->v3_state;
    std::vector<uint32_t> top, all;
    VINLO_RETURN_IF_ERROR(v3::resolve_columns(state, columns, &top, &all));
    const chunk::ByteSource source(fetched);
    // Nodes that are already attached are skipped, so calling this again with a superset of
    // columns parses only the new directories.
    for (uint32_t n : all) {
      const v3::Node& node = state.nodes[n];
      if (node.attached) continue;
      const ColumnSummary& s = node.summary;
      // A null result means no fetched range covers the whole directory block.
      const uint8_t* bytes = source.find(s.directory_offset, s.directory_bytes);
      if (bytes == nullptr) {
        return fail_read(Code::Malformed,
                         "attach_directories: column '%s''s directory block [%llu, +%u) lies in no "
                         "fetched range",
                         node.name.c_str(), static_cast<ull>(s.directory_offset),
                         s.directory_bytes);
      }
      VINLO_RETURN_IF_ERROR(v3::attach_directory(&state, n, bytes, s.directory_bytes));
    }
    return Status::Ok();
  });
}

Status plan_fetch(const FileReader& reader, const std::vector<std::string>& columns,
                  const std::vector<uint32_t>& row_groups, const FetchPolicy& policy,
                  std::vector<ByteRange>* out) {
  return catch_out_of_memory([&]() -> Status {
    if (out == nullptr) return Status(Code::Malformed, "plan_fetch: out is null");
    VINLO_RETURN_IF_ERROR(check_ranged_reader(reader, "plan_fetch"));
    std::vector<uint32_t> top, all;
    VINLO_RETURN_IF_ERROR(v3::resolve_columns(*reader.v3_state, columns, &top, &all));
    return v3::plan_chunks(*reader.v3_state, all, row_groups, policy, out);
  });
}

Status read_morsel(const FileReader& reader, uint32_t row_group, const ReadOptions& options,
                   const std::vector<FetchedRange>& fetched, CxxMorsel* out) {
  return catch_out_of_memory([&]() -> Status {
    if (out == nullptr) return Status(Code::Malformed, "read_morsel: out is null");
    VINLO_RETURN_IF_ERROR(check_ranged_reader(reader, "read_morsel (ranged)"));
    // The fetched ranges are looked up through this source while the row group is decoded.
    const chunk::ByteSource source(fetched);
    return v3::read_row_group(*reader.v3_state, source, row_group, options, out);
  });
}

}  // namespace vinlo
