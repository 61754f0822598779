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

// How regions may be placed. The writer packs them; the column patcher moves
// a copied region to an offset congruent to its old one modulo 64, so an
// empty data extent may start up to 63 zero bytes after its directory block,
// and a donor column's chunks record their empty index slices at 0.
enum class Placement { written, patched };

// Empty when the file is sound; otherwise the first problem found.
std::string check_file(const uint8_t* bytes, size_t size, Placement placement = Placement::written);

inline std::string check_file(const std::vector<uint8_t>& file,
                              Placement placement = Placement::written) {
  return check_file(file.data(), file.size(), placement);
}

}  // namespace vinlo_check
