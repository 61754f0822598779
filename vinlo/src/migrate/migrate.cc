#include "vinlo/src/migrate/migrate.h"

#include <algorithm>
#include <cstring>

#include "vinlo/src/read/open.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/write/file_writer.h"

namespace vinlo {
namespace {

bool sets_identity(const WriteOptions& posture) {
  const bool uuid = std::any_of(posture.file_uuid.begin(), posture.file_uuid.end(),
                                [](uint8_t b) { return b != 0; });
  return uuid || posture.created_at_unix_us != 0 || !posture.writer_tag.empty();
}

}  // namespace

Status migrate_file(const void* data, std::size_t size, const WriteOptions& posture,
                    std::vector<uint8_t>* out) {
  return catch_out_of_memory([&]() -> Status {
    if (out == nullptr) return Status(Code::Malformed, "migrate_file: out is null");
    if (sets_identity(posture)) {
      return Status(Code::Malformed,
                    "migrate_file: file_uuid / created_at_unix_us / writer_tag are carried from the "
                    "source file; leave them unset on the posture");
    }
    if (!posture.field_ids.empty()) {
      return Status(Code::Malformed,
                    "migrate_file: field_ids are carried from the source file's schema; leave them "
                    "unset on the posture");
    }
    const auto already_current = [](uint16_t version) {
      return fail_read(Code::Malformed, "file is already version %u; there is nothing to migrate",
                       unsigned{version});
    };
    uint16_t version = 0;
    VINLO_RETURN_IF_ERROR(probe_version(data, std::min<std::size_t>(size, 8), &version));
    if (version == kWriteVersion) return already_current(version);
    if (version != 2) {
      char advice[kAdviceMessageBytes];
      migration_advice(version, advice, sizeof advice);
      return Status(Code::UnsupportedVersion, advice);
    }

    // One reader for the whole file: each row group is read through it, so
    // the footer is parsed once, not once per row group.
    FileReader reader;
    VINLO_RETURN_IF_ERROR(open_reader(data, size, &reader));
    // The opener reads the version again; a buffer another thread rewrote in
    // between must not get a version-3 source through as if it were version 2.
    if (reader.version != 2) return already_current(reader.version);
    const FileMetadata& source = reader.metadata;

    WriteOptions options = posture;
    std::memcpy(options.file_uuid.data(), source.file_uuid, options.file_uuid.size());
    options.created_at_unix_us = source.created_at_unix_us;
    options.writer_tag = source.writer_tag;
    options.field_ids.clear();
    for (const ColumnSchema& column : source.columns) options.field_ids.push_back(column.field_id);

    FileWriter writer;
    VINLO_RETURN_IF_ERROR(writer.begin(options, out));
    const std::size_t row_groups = source.row_groups.size();
    for (std::size_t i = 0; i < row_groups; ++i) {
      // One decoded row group at a time: each batch is released before the
      // next is read.
      CxxMorsel morsel;
      VINLO_RETURN_IF_ERROR(read_morsel(reader, static_cast<uint32_t>(i), ReadOptions{}, &morsel));
      VINLO_RETURN_IF_ERROR(writer.add_row_group(morsel));
    }
    return writer.finish();
  });
}

}  // namespace vinlo
