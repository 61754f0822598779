// Arbitrary bytes into the first look at a file: the version probe, the footer
// locator, whole-buffer metadata reading and opening, and the footer parser.
//
// A mutated file almost never keeps a matching footer checksum, so each input
// is also tried with its checksum repaired, and as a bare footer whose offset
// agrees with its declared data region: both let mutations reach the checks
// behind the checksum.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vinlo/src/common/checksum.h"
#include "vinlo/src/common/layout.h"
#include "vinlo/src/common/read_records.h"
#include "vinlo/src/read/open.h"
#include "vinlo/src/read/read_ops.h"
#include "vinlo/src/read/v3_footer.h"

namespace {

void read_whole(const uint8_t* data, size_t size) {
  vinlo::FileMetadata metadata;
  (void)vinlo::read_metadata(data, size, &metadata);
  vinlo::FileReader reader;
  (void)vinlo::open_reader(data, size, &reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t version = 0;
  if (vinlo::probe_version(data, size, &version).ok()) {
    char advice[vinlo::kAdviceMessageBytes];
    vinlo::migration_advice(version, advice, sizeof advice);
  }

  // The input as the last bytes of an object, at its own size and at a
  // larger one (a caller that fetched only the end of the object).
  uint64_t offset = 0, length = 0;
  (void)vinlo::footer_extent(data, size, size, &offset, &length);
  (void)vinlo::footer_extent(data, size, uint64_t{size} << 4, &offset, &length);

  read_whole(data, size);

  if (size >= vinlo::kMinFileBytes) {
    std::vector<uint8_t> file(data, data + size);
    vinlo::FileTail tail;
    std::memcpy(&tail, file.data() + size - sizeof tail, sizeof tail);
    if (tail.footer_bytes <= size - vinlo::kFileHeadBytes - vinlo::kFileTailBytes) {
      const uint64_t at = size - vinlo::kFileTailBytes - tail.footer_bytes;
      tail.set_footer_checksum(vinlo::checksum_xxh3_64(file.data() + at, tail.footer_bytes));
      std::memcpy(file.data() + size - sizeof tail, &tail, sizeof tail);
      read_whole(file.data(), file.size());
    }
  }

  if (size >= sizeof(vinlo::FooterHeader)) {
    vinlo::FooterHeader header;
    std::memcpy(&header, data, sizeof header);
    const uint64_t footer_offset =
        header.data_region_bytes <= UINT64_MAX - 16 ? header.data_region_bytes + 16 : 0;
    vinlo::FileMetadata metadata;
    vinlo::v3::ReaderState state;
    (void)vinlo::v3::parse_footer(data, size, footer_offset, &metadata, &state);
  }
  return 0;
}
