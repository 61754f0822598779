/*
 * Validates a vinlo file held in memory, parses it for patching, and takes in a donor column with
 * its one value. parse_file compares head and tail with each other and with the one version,
 * endianness and checksum algorithm handled here, and verifies the footer checksum. It then parses
 * the footer into reader state, attaches each node's directory block, and reads the top-level
 * schema entries again so they can be written back as stored. take_donor needs a Parsed that
 * parse_file filled: it reads the donor's sections through that state and copies their stored
 * bytes into the Donor.
 */
#include "vinlo/src/patch/patch_input.h"

#include <cstdarg>
#include <cstring>
#include <memory>

#include "vinlo/src/common/checksum.h"
#include "vinlo/src/read/section_resolver.h"
#include "vinlo/src/read/v3_directories.h"

namespace vinlo::patch {
namespace {

using ull = unsigned long long;

template <typename T>
T read_at(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Hands the variable arguments to vfail, which formats them within kReadMessageBytes; va_end runs
// before the Status is returned.
Status fail_patch(Code code, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Status s = vfail(kReadMessageBytes, code, fmt, args);
  va_end(args);
  return s;
}

Status parse_file(const uint8_t* data, std::size_t size, const char* what, Parsed* parsed) {
  // The size is checked before the two copies below, which read the head from the first bytes and
  // the tail from the last bytes of the buffer.
  if (size < kMinFileBytes) {
    return fail_patch(Code::Truncated, "patch_columns: %s is too small to be a vinlo file", what);
  }
  // The head and tail are copied into local structs, so the buffer needs no particular alignment.
  FileHead head;
  std::memcpy(&head, data, sizeof head);
  FileTail tail;
  std::memcpy(&tail, data + (size - kFileTailBytes), sizeof tail);
  if (head.magic != kFileMagic || tail.magic != kFileMagic) {
    return fail_patch(Code::NotVinlo, "patch_columns: %s is not a vinlo file", what);
  }
  if (head.version != kWriteVersion || tail.version != kWriteVersion) {
    // The version that is not 3 is the one to name.
    const unsigned offending = tail.version != kWriteVersion ? tail.version : head.version;
    return fail_patch(Code::UnsupportedVersion,
                      "patch_columns: %s is v%u; this build patches only v%u — migrate the file "
                      "forward first (vinlo::migrate_file)",
                      what, offending, unsigned{kWriteVersion});
  }
  if (head.reserved != 0) {
    return fail_patch(Code::Malformed, "patch_columns: %s head reserved bytes are %llu, not 0",
                      what, static_cast<ull>(head.reserved));
  }
  if (head.endianness != tail.endianness || head.checksum_algorithm != tail.checksum_algorithm) {
    return fail_patch(Code::Malformed,
                      "patch_columns: %s head and tail disagree (endianness %u/%u, checksum "
                      "%u/%u)",
                      what, unsigned{head.endianness}, unsigned{tail.endianness},
                      unsigned{head.checksum_algorithm}, unsigned{tail.checksum_algorithm});
  }
  if (tail.endianness != LITTLE) {
    return fail_patch(Code::WrongEndianness,
                      "patch_columns: %s declares endianness %u; this build reads only "
                      "little-endian (%u)",
                      what, unsigned{tail.endianness}, unsigned{LITTLE});
  }
  if (tail.checksum_algorithm != XXH3_64) {
    return fail_patch(Code::UnknownChecksum,
                      "patch_columns: %s uses checksum algorithm %u; this build implements only "
                      "%u (XXH3-64)",
                      what, unsigned{tail.checksum_algorithm}, unsigned{XXH3_64});
  }
  if (tail.reserved != 0) {
    return fail_patch(Code::Malformed, "patch_columns: %s tail reserved bytes are %u, not 0", what,
                      tail.reserved);
  }
  // The footer must fit between head and tail, so footer_offset below can land no earlier than the
  // end of the head.
  if (tail.footer_bytes > size - kFileHeadBytes - kFileTailBytes) {
    return fail_patch(Code::Truncated, "patch_columns: %s footer runs past its head", what);
  }
  // The footer ends just before the tail: with a 1000-byte file and a 300-byte footer, it starts
  // at 1000 - kFileTailBytes - 300.
  const uint64_t footer_offset = size - kFileTailBytes - tail.footer_bytes;
  const uint8_t* footer = data + footer_offset;
  // The checksum is checked before parse_footer runs, so the footer bytes are parsed only if they
  // match the value stored in the tail.
  if (checksum_xxh3_64(footer, tail.footer_bytes) != tail.footer_checksum_value()) {
    return fail_patch(Code::ChecksumMismatch, "patch_columns: %s footer checksum mismatch", what);
  }

  // These fields are set before the footer is parsed, so a failure in any later step returns with
  // *parsed partly filled.
  parsed->data = data;
  parsed->size = size;
  parsed->tail = tail;
  parsed->footer_offset = footer_offset;
  VINLO_RETURN_IF_ERROR(v3::parse_footer(footer, tail.footer_bytes, footer_offset,
                                         &parsed->metadata, &parsed->state));
  // The footer placed every directory block inside the data region.
  for (uint32_t n = 0; n < parsed->state.nodes.size(); ++n) {
    // Each block is addressed as the start of the buffer plus its stored offset, and
    // attach_directory is called once per node, in index order.
    const ColumnSummary& s = parsed->state.nodes[n].summary;
    VINLO_RETURN_IF_ERROR(
        v3::attach_directory(&parsed->state, n, data + s.directory_offset, s.directory_bytes));
  }

  // The schema again, entry by entry, so that it can be written back as
  // stored. The footer parsed, so every entry is there.
  const FooterHeader& h = parsed->state.header;
  // The cursor skips the footer header, the writer tag and one RowGroupEntry per row group to
  // reach the first schema entry; the product is formed in 64 bits.
  footer::Cursor cursor{footer, footer + tail.footer_bytes};
  cursor.pos += sizeof(FooterHeader) + h.writer_tag_bytes +
                uint64_t{h.row_group_count} * sizeof(RowGroupEntry);
  // One entry per top-level column, read in order from the cursor at depth 0.
  parsed->schema.assign(h.column_count, footer::ParsedSchema{});
  for (footer::ParsedSchema& entry : parsed->schema) {
    VINLO_RETURN_IF_ERROR(footer::parse_schema(cursor, &entry, 0));
  }
  return Status::Ok();
}

Status take_donor(const Parsed& parsed, Donor* donor) {
  const v3::ReaderState& state = parsed.state;
  // A donor holds exactly one top-level column, one row group and one row; any other shape is
  // refused before a node is looked at.
  if (state.top_level.size() != 1 || state.row_groups.size() != 1 || state.header.row_count != 1) {
    return Status(Code::Malformed, "patch_columns: a donor must hold exactly one column of one row");
  }
  const uint32_t n = state.top_level[0];
  const v3::Node& node = state.nodes[n];
  if (!node.children.empty()) {
    return fail_patch(Code::Malformed,
                      "patch_columns: donor column '%s' is nested; adding an ARRAY column is not "
                      "supported",
                      node.name.c_str());
  }
  // With one top-level column and one row group, schema entry 0 and chunk 0 are the donor's only
  // ones.
  donor->schema = parsed.schema[0];
  donor->chunk = node.chunks[0];

  // Kept sections are resolved (extent, then checksum) before their bytes
  // are copied.
  const chunk::ByteSource source(
      std::vector<FetchedRange>{FetchedRange{0, parsed.size, parsed.data}});
  const ColumnSummary& s = node.summary;
  // The byte source is a single range over the whole donor file, so the resolver here and
  // read_row_group below read sections in place from parsed.data, bounded by the column's data and
  // index extents.
  const chunk::SectionResolver resolver(source, node.sections,
                                        chunk::Extent{s.data_offset, s.data_bytes},
                                        chunk::Extent{s.index_offset, s.index_bytes},
                                        node.label.c_str(), kWriteVersion);
  const ChunkRecord& c = donor->chunk;
  // Only the chunk's data slice is walked: with data_first 4 and data_count 3, entries 4, 5 and 6.
  // Validity is skipped because the null flag set below takes its place.
  for (uint32_t e = c.data_first; e < c.data_first + c.data_count; ++e) {
    const SectionEntry& entry = node.sections[e];
    if (entry.kind == kSelection) {
      return Status(Code::Malformed, "patch_columns: donor column carries a stored selection");
    }
    if (entry.kind == kValidity) continue;
    chunk::SectionRef ref;
    // A failed resolve returns before the entry is pushed, so sections and payloads always keep
    // equal lengths.
    VINLO_RETURN_IF_ERROR(resolver.resolve(entry, node.name.c_str(), false, &ref));
    donor->sections.push_back(entry);
    // The stored bytes are copied, so the Donor does not point into the donor's buffer.
    donor->payloads.emplace_back(ref.data, ref.data + ref.stored_bytes);
  }

  // The value itself: read as any reader reads it, so the null bit comes from
  // a resolved and decoded validity section whatever its encoding and codec.
  CxxMorsel value;
  // Row group 0, the donor's only one, is read with default options.
  VINLO_RETURN_IF_ERROR(v3::read_row_group(state, source, 0, ReadOptions{}, &value));
  if (value.columns.size() != 1 || value.columns[0].view.length != 1) {
    return Status(Code::Malformed, "patch_columns: a donor must hold exactly one column of one row");
  }
  const TolvekVector& v = value.columns[0].view;
  // Without a validity bitmap the value counts as present; with one, bit 0 of its first byte set
  // means present and clear means null.
  donor->null = v.validity != nullptr && (v.validity[0] & 1) == 0;
  return Status::Ok();
}

}  // namespace vinlo::patch
