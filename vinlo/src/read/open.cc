/*
 * Checks a file's framing before any of it is parsed. probe_version reads only the version from
 * the head's first bytes. footer_extent checks a tail fetched on its own and says where the footer
 * lies. open_file checks a whole buffer: its head, its tail, that the two agree, and the footer
 * checksum. validate_tail is the tail check shared by footer_extent and open_file, and it rejects
 * any unreadable version through unsupported_version, whose message is the same advice text
 * migration_advice gives callers. Each of these four checks runs inside catch_out_of_memory and
 * writes its outputs only after every check has passed.
 */
#include "vinlo/src/read/open.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vinlo/src/common/checksum.h"

namespace vinlo {
namespace {

// The advice for a version this build cannot read, cut to `size` - 1
// characters. Versions below the oldest readable one are migrated one hop per
// retained binary; newer ones need a newer build.
void format_unreadable_advice(uint16_t version, char* buffer, std::size_t size) {
  // Widened once so that every %u argument is an unsigned, as the snprintf format requires.
  const unsigned v = version;
  if (v < kMinReadVersion) {
    // For example, if this build writes v3, a v1 file gives steps = 3 - 1 = 2, and the advice
    // starts at the binary that writes v2.
    const unsigned steps = kWriteVersion - v;
    std::snprintf(buffer, size,
                  "file is v%u but this build reads v%u..v%u. Migrate it forward one version at a "
                  "time using the retained vinlo binaries: run the binary that writes v%u first, "
                  "then each version up to v%u (%u migration step%s in total). No single binary "
                  "can do this in one hop.",
                  v, unsigned{kMinReadVersion}, unsigned{kWriteVersion}, v + 1,
                  unsigned{kWriteVersion}, steps, steps == 1 ? "" : "s");
  } else {
    // This branch is reached only for versions above kWriteVersion, because both callers screen
    // out readable versions first.
    std::snprintf(buffer, size,
                  "file is v%u but this build writes v%u and reads v%u..v%u. The file is NEWER "
                  "than this build — upgrade vinlo; no retained older binary can read it.",
                  v, unsigned{kWriteVersion}, unsigned{kMinReadVersion}, unsigned{kWriteVersion});
  }
}

// Inclusive at both ends, so the oldest readable version and the written version both pass.
bool readable_version(uint16_t version) {
  return version >= kMinReadVersion && version <= kWriteVersion;
}

Status unsupported_version(uint16_t version) {
  // snprintf cuts the advice to the buffer, so an overlong message is truncated but stays
  // terminated.
  char advice[kAdviceMessageBytes];
  format_unreadable_advice(version, advice, sizeof advice);
  return Status(Code::UnsupportedVersion, advice);
}

// The supported-versions text, made by the compiler: made on first use, it
// would take an initialisation guard, which a fork can leave held (see
// tolvek/core/fork_safe_mutex.h).
struct VersionsText {
  // Zero-filled, and put and put_number never write the last byte, so the text is always
  // terminated even when it is cut short.
  char bytes[kShortTextBytes] = {};
};

// Evaluated by the compiler, because kVersionsText below is constexpr.
constexpr VersionsText make_versions_text() {
  VersionsText text;
  std::size_t at = 0;
  auto put = [&](const char* part) {
    // The at + 1 bound keeps one byte free for the terminator; any text past that point is
    // dropped.
    for (; *part != '\0' && at + 1 < sizeof text.bytes; ++part) text.bytes[at++] = *part;
  };
  auto put_number = [&](unsigned v) {
    // Ten digits are enough for any 32-bit unsigned value.
    char digits[10] = {};
    int n = 0;
    // The loop is do-while so that 0 still produces one digit. Digits come out least significant
    // first: 23 stores '3' then '2', and the loop below writes them in reverse as "23".
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && at + 1 < sizeof text.bytes) text.bytes[at++] = digits[--n];
  };
  put("vinlo format: writes v");
  put_number(kWriteVersion);
  put(", reads v");
  put_number(kMinReadVersion);
  put("..v");
  put_number(kWriteVersion);
  return text;
}

// Constant-initialised, so reading it needs no runtime initialisation.
constexpr VersionsText kVersionsText = make_versions_text();

}  // namespace

void migration_advice(uint16_t version, char* buffer, std::size_t size) {
  // With no room for even a terminator, nothing is written.
  if (buffer == nullptr || size == 0) return;
  // The text is built in the advice buffer first, so a large caller buffer
  // receives the same text as the failure message carries.
  char advice[kAdviceMessageBytes];
  if (readable_version(version)) {
    std::snprintf(advice, sizeof advice,
                  "file is v%u; this build reads v%u..v%u — no migration needed",
                  unsigned{version}, unsigned{kMinReadVersion}, unsigned{kWriteVersion});
  } else {
    format_unreadable_advice(version, advice, sizeof advice);
  }
  // "%s" copies the advice as data, so any '%' in it is not read as a format directive.
  std::snprintf(buffer, size, "%s", advice);
}

// The pointer refers to static storage and stays valid for the life of the process.
const char* supported_versions_string() { return kVersionsText.bytes; }

Status probe_version(const void* head, std::size_t size, uint16_t* out_version) {
  return catch_out_of_memory([&]() -> Status {
    if (out_version == nullptr) {
      return Status(Code::Malformed, "probe_version: out_version is null");
    }
    // The number of leading bytes required before the magic and version are read.
    constexpr std::size_t kProbeBytes = 8;
    if (head == nullptr || size < kProbeBytes) {
      return fail<kProbeMessageBytes>(Code::Truncated,
                                      "probe_version: need at least %zu bytes, got %zu",
                                      kProbeBytes, size);
    }
    const auto* bytes = static_cast<const uint8_t*>(head);
    uint32_t magic;
    // memcpy reads the field without assuming the caller's buffer is aligned; the value is
    // compared in host byte order.
    std::memcpy(&magic, bytes, sizeof magic);
    if (magic != kFileMagic) {
      return Status(Code::NotVinlo, "probe_version: not a .vinlo file (magic mismatch)");
    }
    uint16_t version;
    // Only the version field is copied, read at its FileHead offset.
    std::memcpy(&version, bytes + offsetof(FileHead, version), sizeof version);
    *out_version = version;
    return Status::Ok();
  });
}

Status validate_tail(const FileTail& tail, uint64_t object_size, uint64_t* footer_offset) {
  return catch_out_of_memory([&]() -> Status {
    // The checks run in this order: magic, version, endianness, checksum algorithm, reserved
    // bytes, then footer size. The first failure is the one reported.
    if (tail.magic != kFileMagic) {
      return Status(Code::NotVinlo, "not a .vinlo file (tail magic mismatch)");
    }
    if (!readable_version(tail.version)) return unsupported_version(tail.version);
    if (tail.endianness != LITTLE) {
      return fail_read(Code::WrongEndianness,
                       "file declares endianness %u; this build reads only little-endian (%u). The "
                       "format copies buffers verbatim, so byte-swapping is not a correct recovery.",
                       unsigned{tail.endianness}, unsigned{LITTLE});
    }
    if (tail.checksum_algorithm != XXH3_64) {
      return fail_read(Code::UnknownChecksum,
                       "file uses checksum algorithm %u; this build implements only %u (XXH3-64), so "
                       "its integrity cannot be verified",
                       unsigned{tail.checksum_algorithm}, unsigned{XXH3_64});
    }
    if (tail.reserved != 0) {
      return fail_read(Code::Malformed,
                       "tail reserved bytes are %u, not 0 — either the file is corrupt or it was "
                       "written by a version this build has misidentified",
                       tail.reserved);
    }
    // Everything between the head and the tail may be footer; the caller
    // guarantees object_size >= kMinFileBytes, so this cannot wrap.
    const uint64_t available = object_size - kFileHeadBytes - kFileTailBytes;
    // Once this holds, the footer offset is at least kFileHeadBytes, so the footer never overlaps
    // the head. With illustrative sizes, a 1,000-byte object with a 16-byte head and 32-byte tail
    // has 952 bytes available, and a 100-byte footer starts at 868.
    if (tail.footer_bytes > available) {
      return fail_read(Code::Truncated,
                       "footer claims %u bytes but only %llu are available between the head and the "
                       "tail",
                       tail.footer_bytes, static_cast<unsigned long long>(available));
    }
    *footer_offset = object_size - kFileTailBytes - tail.footer_bytes;
    return Status::Ok();
  });
}

Status footer_extent(const void* tail, std::size_t size, uint64_t object_size,
                     uint64_t* footer_offset, uint64_t* footer_bytes) {
  return catch_out_of_memory([&]() -> Status {
    if (footer_offset == nullptr || footer_bytes == nullptr) {
      return Status(Code::Malformed, "footer_extent: null output");
    }
    if (tail == nullptr || size < kFileTailBytes) {
      return fail_read(Code::Truncated, "footer_extent: need the last %zu bytes, got %zu",
                       static_cast<std::size_t>(kFileTailBytes), size);
    }
    // This establishes the precondition validate_tail relies on for its subtraction.
    if (object_size < kMinFileBytes) {
      return fail_read(Code::Truncated,
                       "footer_extent: object is %llu bytes; the smallest well-formed .vinlo file is "
                       "%zu",
                       static_cast<unsigned long long>(object_size),
                       static_cast<std::size_t>(kMinFileBytes));
    }
    FileTail record;
    // The tail is taken from the last kFileTailBytes of what the caller holds, so the caller may
    // pass more than the tail.
    std::memcpy(&record, static_cast<const uint8_t*>(tail) + (size - kFileTailBytes),
                sizeof record);
    uint64_t offset = 0;
    VINLO_RETURN_IF_ERROR(validate_tail(record, object_size, &offset));
    *footer_offset = offset;
    *footer_bytes = record.footer_bytes;
    return Status::Ok();
  });
}

Status open_file(const void* file, std::size_t size, uint16_t* version, uint64_t* footer_offset,
                 uint32_t* footer_bytes) {
  return catch_out_of_memory([&]() -> Status {
    if (file == nullptr) return Status(Code::Malformed, "file buffer is null");
    // This one check keeps both header copies inside the buffer and meets validate_tail's size
    // precondition.
    if (size < kMinFileBytes) {
      return fail_read(Code::Truncated,
                       "object is %zu bytes; the smallest well-formed .vinlo file is %zu", size,
                       static_cast<std::size_t>(kMinFileBytes));
    }
    const auto* bytes = static_cast<const uint8_t*>(file);
    FileHead head;
    std::memcpy(&head, bytes, sizeof head);
    FileTail tail;
    std::memcpy(&tail, bytes + (size - kFileTailBytes), sizeof tail);

    if (head.magic != kFileMagic) {
      return Status(Code::NotVinlo, "not a .vinlo file (head magic mismatch)");
    }
    if (head.reserved != 0) {
      return fail_read(Code::Malformed,
                       "head reserved bytes are %llu, not 0 — either the file is corrupt or it was "
                       "written by a version this build has misidentified",
                       static_cast<unsigned long long>(head.reserved));
    }
    // validate_tail checks only the tail's fields, so requiring the head to match also makes the
    // head's version and settings valid.
    if (head.version != tail.version || head.endianness != tail.endianness ||
        head.checksum_algorithm != tail.checksum_algorithm) {
      return fail_read(Code::Malformed,
                       "head and tail disagree (version %u/%u, endianness %u/%u, checksum %u/%u) — "
                       "the file is inconsistent with itself",
                       unsigned{head.version}, unsigned{tail.version}, unsigned{head.endianness},
                       unsigned{tail.endianness}, unsigned{head.checksum_algorithm},
                       unsigned{tail.checksum_algorithm});
    }
    uint64_t offset = 0;
    // The whole buffer is the object here, so the footer offset it yields lies inside `file`, and
    // the checksum below reads no bytes outside it.
    VINLO_RETURN_IF_ERROR(validate_tail(tail, size, &offset));
    const uint64_t recorded = tail.footer_checksum_value();
    // Only the footer bytes are hashed, not the whole file.
    const uint64_t computed = checksum_xxh3_64(bytes + offset, tail.footer_bytes);
    if (recorded != computed) {
      return fail_read(Code::ChecksumMismatch,
                       "footer checksum mismatch: recorded %llu, computed %llu — the directory is "
                       "corrupt and every offset in it is suspect",
                       static_cast<unsigned long long>(recorded),
                       static_cast<unsigned long long>(computed));
    }
    *version = head.version;
    *footer_offset = offset;
    *footer_bytes = tail.footer_bytes;
    return Status::Ok();
  });
}

}  // namespace vinlo
