// Staging of encoded sections and the writer's output.
//
// A section cannot be placed until every row group is known, so the writer
// stages each encoded section (in memory, or in a scratch file for path
// output) and copies the staged bytes to the output in file order at finish.
// `Sink` is that output: the caller's byte vector, the caller's OutputStream,
// or a partial file that is renamed onto the output path at commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tolvek/core/vector_alloc.h"
#include "vinlo/src/common/status.h"
#include "vinlo/src/common/file_io.h"

namespace vinlo {

// Output goes through one buffer of this size; a single write of this size or
// more bypasses it.
inline constexpr std::size_t kSinkBufferBytes = 4194304;

// Every alignment gap is written from this block.
extern const uint8_t kZeros[64];

// A byte sink the caller implements and owns. The library only calls
// `write`, in file order, never with 0 bytes: each call is either a flushed
// buffer of at most kSinkBufferBytes or one piece of kSinkBufferBytes or more.
// A call consumes all its bytes or returns a failure; an exception it throws,
// of whatever type (std::bad_alloc and std::length_error too), passes through
// the writer's call unchanged, which ends the writer first.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Status write(const uint8_t* bytes, std::size_t n) = 0;
};

struct Sink {
  std::vector<uint8_t>* mem = nullptr;  // memory mode: the caller's vector
  OutputStream* stream = nullptr;       // stream mode: the caller's stream
  PartialFile file;                     // file mode: the partial file until committed
  std::string final_path;               // file mode: renamed onto at commit
  std::vector<uint8_t> buffer;          // stream and file mode: not yet handed on
  uint64_t position = 0;                // bytes accepted, buffered ones included
  std::exception_ptr thrown;            // stream mode: what the stream threw

  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  // Closes the partial file and deletes it when it was never committed.
  ~Sink();

  // Appends to `out`; position starts at its current size.
  void open_memory(std::vector<uint8_t>* out);
  void open_stream(OutputStream* out);
  // Creates path + kPartialSuffix, mode 0644, under an exclusive lock held
  // until the rename (see PartialFile::open_partial); emptied once locked.
  Status open_file(const std::string& path);

  Status write(const void* bytes, uint64_t n);
  // Hands bytes to the stream; an exception it throws is kept in `thrown`,
  // and the writes end with a failure.
  Status to_stream(const uint8_t* bytes, std::size_t n);
  // n zero bytes, taken from kZeros.
  Status zeros(uint64_t n);
  Status flush();
  // Flushes; in file mode closes the partial file and renames it into place
  // (PartialFile::commit: a failed close is reported before the rename, and a
  // target that is no longer a regular file, or a partial name that no longer
  // holds the file written, is refused). After a failure the partial file
  // stays until abandon().
  Status commit();
  // Closes the partial file and deletes it when uncommitted, while the partial
  // name still holds it (PartialFile::abandon); the result is the deletion's
  // result code (0 when nothing was deleted).
  int abandon();
};

// One node's stream of one kind, staged in memory. Its blocks never move
// once allocated, so staging a section never copies what came before it, and
// a section never straddles two blocks. Blocks are given back as soon as
// their bytes have been copied out (large ones straight to the system), so
// that the staged copy of a file shrinks while its output grows.
struct StagedStream {
  struct Block {
    uint8_t* bytes = nullptr;  // `capacity` bytes; null once released
    uint64_t start = 0;        // stream offset of bytes[0]
    uint64_t used = 0;
    uint64_t capacity = 0;
  };
  std::vector<Block> blocks;
  uint64_t size = 0;      // bytes staged
  uint64_t released = 0;  // every byte before this offset is gone

  StagedStream() = default;
  StagedStream(StagedStream&& other) noexcept;
  StagedStream& operator=(StagedStream&& other) noexcept;
  ~StagedStream();

  // Room for n more bytes at the end of the stream (n > 0).
  uint8_t* reserve(uint64_t n);
  // Gives back every block that ends at or before `offset`; the caller will
  // not read those bytes again.
  void release_before(uint64_t offset);
};

// Working buffers the encoder reuses from section to section (string lanes,
// candidate forms and their compressed bytes), so that encoding a section
// does not fault in fresh memory each time. Freed with the stage.
class EncodeScratch {
 public:
  static constexpr unsigned kSlots = 10;
  // At least n bytes for `slot` (below kSlots); its previous contents are
  // gone, and the other slots' buffers stay where they are.
  uint8_t* get(unsigned slot, uint64_t n);
  void clear();

 private:
  struct Release {
    void operator()(uint8_t* p) const noexcept { tolvek::temporary_free(p); }
  };
  struct Buffer {
    std::unique_ptr<uint8_t[], Release> bytes;
    uint64_t capacity = 0;
  };
  Buffer buffers_[kSlots];
};

struct Stage {
  uint8_t file_mode = 0;  // 1: sections go to the scratch file
  // The scratch file, deleted by close() while its path still names it.
  PartialFile file;
  uint64_t file_pos = 0;  // next write offset in the scratch file
  std::vector<StagedStream> data_bufs;   // memory mode, per node
  std::vector<StagedStream> index_bufs;  // memory mode, per node
  uint64_t staged_total = 0;  // bytes handed to append so far
  EncodeScratch scratch;
  Sink* lead = nullptr;       // node 0's data sections go straight here

  Stage() = default;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage();

  void open_memory();
  // Creates the scratch file exclusively, mode 0600.
  Status open_file(const std::string& scratch_path);
  void open_lead_stream(Sink* sink);

  // Stages one section; *offset receives where it went (see the writer's
  // layout: relative to the node's buffer in memory mode, the scratch-file
  // offset in file mode, the output position for a streamed lead section).
  Status append(uint32_t node, bool index, const void* bytes, uint64_t n, uint64_t* offset);
  // Memory-mode staging without an intermediate copy: reserve() returns room
  // for n > 0 bytes at the end of the node's stream, the caller fills it, and
  // commit() stages exactly those bytes as append would. Null when the
  // section goes to the scratch file or the stream instead; use append then.
  uint8_t* reserve(uint32_t node, bool index, uint64_t n);
  void commit(uint32_t node, bool index, uint64_t n, uint64_t* offset);
  Status copy_to(uint32_t node, bool index, uint64_t offset, uint64_t length, Sink& sink);
  // Memory mode: frees the node's buffer of that kind.
  void release(uint32_t node, bool index);
  // Memory mode: frees the blocks of the node's buffer that end at or before
  // `offset` (bytes already copied out and never read again).
  void release_before(uint32_t node, bool index, uint64_t offset);
  // Closes and deletes the scratch file, frees every node's buffers.
  void close();
};

// Path output: refuses a scratch path that is the output path or its partial
// path, since two descriptors would then write one file.
Status check_scratch_path(const std::string& scratch_path, const std::string& output_path);

// Path output, once both files are open: refuses when the scratch file and
// the partial file are one file under two names.
Status check_scratch_apart(const Stage& stage, const Sink& sink);

}  // namespace vinlo
