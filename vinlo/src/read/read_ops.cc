/*
 * Whole-file reads from a buffer in memory: metadata, one row group's metadata, an opened reader
 * and a row-group batch. Each public call runs its body inside catch_out_of_memory, checks its
 * output pointer, then locate_footer accepts only versions 2 and 3 and the call dispatches to the
 * v2 or v3 code. Version-3 reads go through a ByteSource that presents the whole buffer as one
 * fetched range, the same input the ranged reader builds from fetched bytes. FileReader fields are
 * set on a local reader and handed out in one move.
 */
#include "vinlo/src/read/read_ops.h"

#include <cstdarg>
#include <memory>
#include <utility>

#include "vinlo/src/read/open.h"
#include "vinlo/src/read/section_resolver.h"
#include "vinlo/src/read/v3_directories.h"
#include "vinlo/src/read/v3_footer.h"
#include "vinlo/src/v2/reader.h"

namespace vinlo {
namespace {

const uint8_t* bytes_of(const void* file) { return static_cast<const uint8_t*>(file); }

// A version this build reads neither as 2 nor as 3: the advice for it is the
// whole message.
Status unreadable_version(uint16_t version) {
  char advice[kAdviceMessageBytes];
  // The advice text is cut to kAdviceMessageBytes and becomes the whole status message.
  migration_advice(version, advice, sizeof advice);
  return Status(Code::UnsupportedVersion, advice);
}

// Opens a version-2 file into `local`: its footer and row-group directory.
Status open_v2(const void* file, std::size_t size, uint64_t footer_offset, uint32_t footer_bytes,
               FileReader* local) {
  auto state = std::make_shared<v2::ReaderState>();
  // The footer parse writes metadata straight into local; local reaches the caller only through
  // open_reader's final move.
  VINLO_RETURN_IF_ERROR(v2::read_metadata(bytes_of(file), size, footer_offset, footer_bytes,
                                          &local->metadata, state.get()));
  local->data = bytes_of(file);
  local->size = size;
  local->version = 2;
  local->v2_state = std::move(state);
  return Status::Ok();
}

// Opens a version-3 file into `local`: footer, then every directory block in
// node order.
Status open_v3(const void* file, std::size_t size, uint64_t footer_offset, uint32_t footer_bytes,
               FileReader* local) {
  auto state = std::make_shared<v3::ReaderState>();
  VINLO_RETURN_IF_ERROR(v3::parse_footer(bytes_of(file) + footer_offset, footer_bytes,
                                         footer_offset, &local->metadata, state.get()));
  // The footer placed every directory block inside the data region, so the
  // bytes handed on lie inside the buffer.
  for (uint32_t n = 0; n < state->nodes.size(); ++n) {
    const ColumnSummary& s = state->nodes[n].summary;
    // Node order, index n; the first node whose block fails the check ends the open with that
    // status.
    VINLO_RETURN_IF_ERROR(v3::attach_directory(
        state.get(), n, bytes_of(file) + s.directory_offset, s.directory_bytes));
  }
  // Set only after every directory block attached, so a failed open leaves these fields as they
  // were.
  local->data = bytes_of(file);
  local->size = size;
  local->version = 3;
  local->v3_state = std::move(state);
  return Status::Ok();
}

// Checks head, tail and footer checksum: only a version-2 or version-3 file
// gets past, with its footer's place.
Status locate_footer(const void* file, std::size_t size, uint16_t* version,
                     uint64_t* footer_offset, uint32_t* footer_bytes) {
  VINLO_RETURN_IF_ERROR(open_file(file, size, version, footer_offset, footer_bytes));
  // open_file's checks can pass a version this build cannot decode; it becomes UnsupportedVersion
  // with migration advice.
  if (*version != 2 && *version != 3) return unreadable_version(*version);
  return Status::Ok();
}

// One range from offset 0 spanning the whole buffer, so every section a v3 read asks for lies
// inside it.
chunk::ByteSource whole_buffer(const void* file, uint64_t size) {
  FetchedRange range;
  range.offset = 0;
  range.length = size;
  range.data = bytes_of(file);
  return chunk::ByteSource(std::vector<FetchedRange>{range});
}

}  // namespace

Status read_metadata(const void* file, std::size_t size, FileMetadata* out) {
  return catch_out_of_memory([&]() -> Status {
    if (out == nullptr) return Status(Code::Malformed, "read_metadata: out is null");
    uint16_t version = 0;
    uint64_t footer_offset = 0;
    uint32_t footer_bytes = 0;
    VINLO_RETURN_IF_ERROR(locate_footer(file, size, &version, &footer_offset, &footer_bytes));
    if (version == 2) {
      // Only the metadata is wanted, so no v2 reader state is passed.
      return v2::read_metadata(bytes_of(file), size, footer_offset, footer_bytes, out, nullptr);
    }
    // Receives what the footer parse records about nodes and is dropped on return: no directory
    // block is attached or read.
    v3::ReaderState scratch;
    return v3::parse_footer(bytes_of(file) + footer_offset, footer_bytes, footer_offset, out,
                            &scratch);
  });
}

Status read_row_group_metadata(const void* file, std::size_t size, uint32_t row_group,
                               RowGroupMetadata* out) {
  return catch_out_of_memory([&]() -> Status {
    if (out == nullptr) return Status(Code::Malformed, "read_row_group_metadata: out is null");
    uint16_t version = 0;
    uint64_t footer_offset = 0;
    uint32_t footer_bytes = 0;
    VINLO_RETURN_IF_ERROR(locate_footer(file, size, &version, &footer_offset, &footer_bytes));
    if (version == 2) {
      return v2::read_row_group_metadata(bytes_of(file), size, footer_offset, footer_bytes,
                                         row_group, out);
    }
    // Opened from the footer located above, not located again: the head that
    // chose version 3 must be the one that was read, whatever another thread
    // writes into the buffer meanwhile.
    FileReader reader;
    // open_v3 checks and attaches every directory block, which is why this call reads them all.
    VINLO_RETURN_IF_ERROR(open_v3(file, size, footer_offset, footer_bytes, &reader));
    chunk::ByteSource source = whole_buffer(file, size);
    return v3::read_row_group_metadata(*reader.v3_state, source, row_group, out);
  });
}

Status open_reader(const void* file, std::size_t size, FileReader* out) {
  return catch_out_of_memory([&]() -> Status {
    if (out == nullptr) return Status(Code::Malformed, "open_reader: out is null");
    uint16_t version = 0;
    uint64_t footer_offset = 0;
    uint32_t footer_bytes = 0;
    VINLO_RETURN_IF_ERROR(locate_footer(file, size, &version, &footer_offset, &footer_bytes));
    // Built apart from *out so a failing open leaves the caller's reader untouched.
    FileReader local;
    if (version == 2) {
      VINLO_RETURN_IF_ERROR(open_v2(file, size, footer_offset, footer_bytes, &local));
    } else {
      VINLO_RETURN_IF_ERROR(open_v3(file, size, footer_offset, footer_bytes, &local));
    }
    *out = std::move(local);
    return Status::Ok();
  });
}

Status read_morsel(const void* file, std::size_t size, uint32_t row_group,
                   const ReadOptions& options, CxxMorsel* out) {
  return catch_out_of_memory([&]() -> Status {
    if (out == nullptr) return Status(Code::Malformed, "read_morsel: out is null");
    FileReader reader;
    // The footer and every directory block are parsed again on each call; reading several row
    // groups through one open_reader result avoids that.
    VINLO_RETURN_IF_ERROR(open_reader(file, size, &reader));
    return read_morsel(reader, row_group, options, out);
  });
}

Status read_morsel(const FileReader& reader, uint32_t row_group, const ReadOptions& options,
                   CxxMorsel* out) {
  return catch_out_of_memory([&]() -> Status {
    if (out == nullptr) return Status(Code::Malformed, "read_morsel: out is null");
    // Version 0 is a FileReader that no successful open ever filled.
    if (reader.version == 0) {
      return fail_read(Code::Malformed,
                       "%s: the FileReader was never opened (open_reader failed or was not called)",
                       "read_morsel");
    }
    // A reader from open_reader_ranged keeps no file bytes; it needs the read_morsel that takes
    // fetched ranges.
    if (reader.data == nullptr) {
      return Status(Code::Malformed,
                    "read_morsel: this reader was opened ranged and holds no file bytes — pass the "
                    "fetched ranges");
    }
    if (reader.version == 2) {
      if (!reader.v2_state) {
        return Status(Code::Malformed, "read_morsel: the FileReader says v2 but holds no v2 state");
      }
      return v2::read_morsel_at(reader.data, *reader.v2_state, row_group, options, out);
    }
    // Any version other than 2 or 3 gets the same advice error that opening would give.
    if (reader.version != 3) return unreadable_version(reader.version);
    if (!reader.v3_state) {
      return Status(Code::Malformed, "read_morsel: the FileReader says v3 but holds no v3 state");
    }
    // The same whole-buffer source as read_row_group_metadata, bounded by the size recorded at
    // open.
    chunk::ByteSource source = whole_buffer(reader.data, reader.size);
    return v3::read_row_group(*reader.v3_state, source, row_group, options, out);
  });
}

}  // namespace vinlo
