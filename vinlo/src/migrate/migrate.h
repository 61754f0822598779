// One-hop migration: a whole version-2 file held in memory rewritten as a
// version-3 image, row group by row group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vinlo/src/common/status.h"
#include "vinlo/src/write/write_options.h"

namespace vinlo {

// Reads `data` (a version-2 file, borrowed for the call) through one opened
// reader and writes every row group through a FileWriter with buffer output
// into `out`. The file identity, creation time, writer tag and top-level field
// ids are carried from the source, so `posture` must leave them unset; every
// other option (codec, read acceleration, Bloom filters, block size, cluster
// keys) is the posture's. After a failure the contents of `out` are
// unspecified.
Status migrate_file(const void* data, std::size_t size, const WriteOptions& posture,
                    std::vector<uint8_t>* out);

}  // namespace vinlo
