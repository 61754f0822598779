// The patcher's inputs: a version-3 file parsed with every directory block
// attached and its top-level schema entries kept as stored, and a donor's
// column taken in with the stored bytes of its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/read/footer_parse.h"
#include "vinlo/src/read/v3_footer.h"

namespace vinlo::patch {

// Messages of the patcher, bounded like every read-side message.
Status fail_patch(Code code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

struct Parsed {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  FileTail tail;  // as stored; its version is 3
  uint64_t footer_offset = 0;
  FileMetadata metadata;
  v3::ReaderState state;  // every node attached
  std::vector<footer::ParsedSchema> schema;  // top-level entries as stored
};

struct Donor {
  footer::ParsedSchema schema;
  ChunkRecord chunk;
  std::vector<SectionEntry> sections;         // the data slice but validity
  std::vector<std::vector<uint8_t>> payloads;  // each section's stored bytes
  bool null = false;                           // the donor's one value is null
};

// Parses one input; `what` ("file" or "donor") names it in messages. Besides
// magic and version, the head and tail get the checks every reader makes
// (reserved bytes, their agreement, endianness, checksum algorithm), so that
// no file a reader refuses is patched.
Status parse_file(const uint8_t* data, std::size_t size, const char* what, Parsed* parsed);

// Takes in a parsed donor: one column of one row, not nested, no stored
// selection. Its value is read (every section resolved and checked, its
// validity decoded) before its null flag is decided.
Status take_donor(const Parsed& parsed, Donor* donor);

}  // namespace vinlo::patch
