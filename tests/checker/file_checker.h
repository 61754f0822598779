// A second opinion on written files: walks a version-3 file from its own
// reading of the layout tables (nothing of the library is used) and checks
// every checksum, the placement and alignment of every block and section, the
// directory sizes, the data, index and block extents, and the head and tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vinlo_check {

// Empty when the file is sound; otherwise the first problem found.
std::string check_file(const uint8_t* bytes, size_t size);

inline std::string check_file(const std::vector<uint8_t>& file) {
  return check_file(file.data(), file.size());
}

}  // namespace vinlo_check
