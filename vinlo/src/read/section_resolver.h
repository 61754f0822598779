// The one gate between a column chunk's stored section list and the bytes of
// a section, shared by both file versions. Resolving a section checks its
// entry (reserved bytes, encoding, codec, byte counts, extent, availability,
// checksum last) and yields a checked pointer to the stored bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/common/status.h"

namespace vinlo::chunk {

// A byte span of the file.
struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The file bytes the caller holds, as one or more fetched ranges. A
// whole-buffer read uses one range {0, file size, file bytes}.
struct ByteSource {
  // Sorted by offset ascending; ranges may overlap or repeat.
  std::vector<FetchedRange> ranges;

  ByteSource() = default;
  explicit ByteSource(std::vector<FetchedRange> fetched);

  // The bytes [offset, offset + length) inside the latest-starting range that
  // wholly covers them; null when no range does.
  const uint8_t* find(uint64_t offset, uint64_t length) const;
};

// One resolved section. Every field but `found` is zero when it was not found.
struct SectionRef {
  bool found = false;
  const uint8_t* data = nullptr;  // null only for a section of 0 stored bytes
  uint64_t stored_bytes = 0;      // on disk
  uint64_t encoded_bytes = 0;     // after undoing the codec
  uint64_t plain_bytes = 0;       // after undoing the encoding
  Encoding encoding = PLAIN;
  SectionCodec codec = CODEC_NONE;
  // The largest window a frame of a zstd payload declares: above
  // kZstdStreamWindowMax the payload cannot be decoded in windows.
  uint64_t zstd_window = 0;
  // What decoding the payload in windows holds: the streaming decoder's
  // memory for its largest frame (ZstdWindows).
  uint64_t zstd_decoder_bytes = 0;
  // Set only by find_copy_verified: the stored bytes are still to be checked
  // against `checksum`, which the pass that copies them out does.
  bool checksum_pending = false;
  uint16_t kind = 0;
  uint64_t checksum = 0;
};

// The error of a section whose bytes do not hash to the recorded checksum.
Status checksum_mismatch(const char* column, unsigned kind, uint64_t recorded, uint64_t computed);

// `later` unless `ref` still owes its checksum and fails it: whatever a
// reader finds wrong after resolving a section, a damaged section is
// reported as damaged first.
Status checksum_failure_first(const SectionRef& ref, const char* column, Status later);

// One column node in one row group: identity, shape and its two slices of the
// section list.
struct ChunkHead {
  uint32_t field_id = 0;
  uint32_t type = 0;  // physical type code
  uint8_t has_logical = 0;
  uint8_t vector_flags = 0;
  uint8_t selection_kind = 0;  // SelectionKind
  uint8_t value_order = 0;     // ValueOrder
  uint8_t payloads_elided = 0;
  uint32_t length = 0;       // rows
  uint32_t data_length = 0;  // physical values
  uint32_t data_first = 0;
  uint32_t data_count = 0;
  uint32_t index_first = 0;
  uint32_t index_count = 0;
};

// A column node's section list with the file extents its sections must lie
// in. Borrows everything it points to; the borrowed objects outlive it.
struct SectionResolver {
  const ByteSource* source = nullptr;
  const std::vector<SectionEntry>* entries = nullptr;
  Extent data_extent;
  Extent index_extent;
  const char* label = "";  // the extents' name in messages
  uint16_t version = 0;    // the file's format version, printed in messages

  SectionResolver(const ByteSource& source, const std::vector<SectionEntry>& entries, Extent data,
                  Extent index, const char* label, uint16_t version);

  // first + count must not pass the end of the section list. `prefix` is ""
  // for a data slice and "index " for an index slice.
  Status check_slice(uint32_t first, uint32_t count, const char* prefix, const char* column) const;
  Status check_data_slice(const ChunkHead& head, const char* column) const;
  // Refuses required kinds this reader does not implement.
  Status check_kinds(const ChunkHead& head, const char* column) const;
  // The section of `kind` in the data slice; `ref` stays not found when absent.
  Status find(const ChunkHead& head, const char* column, SectionKind kind, SectionRef* ref) const;
  // The section of `kind` in the index slice; `ref` stays not found when absent.
  Status find_index(const ChunkHead& head, const char* column, SectionKind kind,
                    SectionRef* ref) const;
  // As find, but a section stored PLAIN without a codec, whose decoding is a
  // copy, is not hashed here: it comes back with its checksum pending, to be
  // hashed piece by piece as it is copied out (decode_into does) while each
  // piece is in cache. Every error before that copy goes through
  // checksum_failure_first, so the errors and their order stay those of find.
  Status find_copy_verified(const ChunkHead& head, const char* column, SectionKind kind,
                            SectionRef* ref) const;
  Status resolve(const SectionEntry& entry, const char* column, bool index, SectionRef* ref,
                 bool defer_plain_checksum = false) const;
};

}  // namespace vinlo::chunk
