#include "vinlo/src/common/read_records.h"

namespace vinlo {

// Out of line so that includers never instantiate the state references'
// operations on the incomplete reader-state types.
FileReader::FileReader() = default;
FileReader::~FileReader() = default;

FileReader::FileReader(FileReader&& other) noexcept
    : data(other.data),
      size(other.size),
      version(other.version),
      metadata(std::move(other.metadata)),
      v2_state(std::move(other.v2_state)),
      v3_state(std::move(other.v3_state)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this == &other) return *this;
  data = other.data;
  size = other.size;
  version = other.version;
  metadata = std::move(other.metadata);
  // The references the target held are released here; the source ends empty.
  v2_state = std::move(other.v2_state);
  v3_state = std::move(other.v3_state);
  return *this;
}

}  // namespace vinlo
