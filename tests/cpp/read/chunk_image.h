// A column chunk's sections in a file image and the node that reads them,
// for the tests of column assembly that build chunks section by section.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "read/section_image.h"
#include "vinlo/src/read/chunk_node.h"
#include "vinlo/src/read/section_resolver.h"

namespace vinlo::fixture {

// One chunk's sections in a file image, and the node that reads them; the
// data slice is every section added.
struct Chunk {
  std::vector<uint8_t> file = std::vector<uint8_t>(64);
  std::vector<SectionEntry> entries;
  chunk::ByteSource source;
  std::unique_ptr<chunk::SectionResolver> resolver;
  chunk::ChunkNode node;

  Chunk(uint32_t type, uint32_t length, uint32_t data_length, uint8_t selection_kind,
        uint8_t flags = 0) {
    node.name = "c";
    node.head.type = type;
    node.head.length = length;
    node.head.data_length = data_length;
    node.head.selection_kind = selection_kind;
    node.head.vector_flags = flags;
  }

  // Encoded with the writer's encoders (values must make them pay), then
  // compressed when asked.
  Chunk& add(uint16_t kind, const std::vector<uint8_t>& plain, uint8_t encoding = PLAIN,
             uint8_t codec = CODEC_NONE, size_t width = 4) {
    entries.push_back(append_section(file, kind, plain, encoding, codec, width));
    return *this;
  }

  // `payload`, the section's bytes after its encoding (which undoes them to
  // `plain_bytes`, the payload's own size when PLAIN), in one zstd frame made
  // as `how` says, as a streaming compressor writes it.
  Chunk& add_zstd_frame(uint16_t kind, const std::vector<uint8_t>& payload, ZstdHow how,
                        uint8_t encoding = PLAIN, uint64_t plain_bytes = 0) {
    entries.push_back(append_stored(file, kind, zstd_frame(payload, how), encoding, CODEC_ZSTD,
                                    payload.size(), encoding == PLAIN ? payload.size() : plain_bytes));
    return *this;
  }

  // Built once: copies of the node keep pointing at this resolver.
  const chunk::ChunkNode& done() {
    if (resolver) return node;
    source = chunk::ByteSource({{0, file.size(), file.data()}});
    resolver = std::make_unique<chunk::SectionResolver>(source, entries, chunk::Extent{0, file.size()},
                                                        chunk::Extent{0, file.size()}, "x", 3);
    node.head.data_count = static_cast<uint32_t>(entries.size());
    node.resolver = resolver.get();
    return node;
  }
};

}  // namespace vinlo::fixture
