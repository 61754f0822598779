#include "vinlo/src/write/stage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace vinlo {

const uint8_t kZeros[64] = {};

namespace {

// Writes all n bytes at the descriptor's file position, resuming after short
// writes and retrying after interruptions. On failure errno tells why.
bool write_all(int fd, const uint8_t* bytes, uint64_t n) {
  while (n > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, 1u << 30));
    const ssize_t r = ::write(fd, bytes, piece);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      // A regular file never accepts nothing without saying why; do not spin.
      errno = EIO;
      return false;
    }
    bytes += r;
    n -= static_cast<uint64_t>(r);
  }
  return true;
}

// Blocks of a staged stream grow with it, between these bounds, so that a
// node of a few small sections costs little memory and a large one few
// allocations.
constexpr uint64_t kMinBlockBytes = 4096;
constexpr uint64_t kMaxBlockBytes = 16u << 20;
constexpr uint64_t kHugePageBytes = 2u << 20;

// Large blocks are mapped and unmapped here rather than taken from the heap:
// the heap keeps freed blocks of this size, so a block released after its
// copy out would not lower the process's footprint, and the peak of a write
// would be two whole files instead of one file and a block. Small blocks come
// from the heap, so that a table of many narrow columns does not spend one
// mapping per column and kind against the system's limit on mappings.
uint8_t* allocate_block(uint64_t capacity) {
  const std::size_t bytes = static_cast<std::size_t>(capacity);
  if (capacity < kHugePageBytes) {
    void* p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
  }
  // Large blocks start on a huge page boundary, so that they can sit on
  // huge pages where the system offers them, which takes most of the cost
  // out of first touching them: map a huge page more, trim both ends.
  const std::size_t over = bytes + static_cast<std::size_t>(kHugePageBytes);
  void* p = ::mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t raw = reinterpret_cast<uintptr_t>(p);
  const uintptr_t begin = (raw + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1};
  if (begin > raw) ::munmap(p, begin - raw);
  const uintptr_t tail = raw + over - (begin + bytes);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(begin + bytes), tail);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(begin), bytes, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<uint8_t*>(begin);
}

void free_block(StagedStream::Block& b) {
  if (b.bytes == nullptr) return;
  if (b.capacity < kHugePageBytes) {
    std::free(b.bytes);
  } else {
    ::munmap(b.bytes, static_cast<std::size_t>(b.capacity));
  }
  b.bytes = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// StagedStream

StagedStream::StagedStream(StagedStream&& other) noexcept
    : blocks(std::move(other.blocks)), size(other.size), released(other.released) {
  other.blocks.clear();
  other.size = 0;
  other.released = 0;
}

StagedStream& StagedStream::operator=(StagedStream&& other) noexcept {
  if (this != &other) {
    for (Block& b : blocks) free_block(b);
    blocks = std::move(other.blocks);
    size = other.size;
    released = other.released;
    other.blocks.clear();
    other.size = 0;
    other.released = 0;
  }
  return *this;
}

StagedStream::~StagedStream() {
  for (Block& b : blocks) free_block(b);
}

uint8_t* StagedStream::reserve(uint64_t n) {
  if (blocks.empty() || blocks.back().bytes == nullptr ||
      blocks.back().capacity - blocks.back().used < n) {
    Block b;
    b.start = size;
    b.capacity = std::max(n, std::clamp(size, kMinBlockBytes, kMaxBlockBytes));
    const uint64_t unit = b.capacity >= kHugePageBytes ? kHugePageBytes : kMinBlockBytes;
    b.capacity = (b.capacity + unit - 1) / unit * unit;
    // Room for the block's record before the block: a block that could not
    // be recorded would be lost.
    if (blocks.size() == blocks.capacity()) blocks.reserve(2 * blocks.size() + 1);
    // Not zeroed beyond what the system does: every byte handed out is
    // written before it is committed.
    b.bytes = allocate_block(b.capacity);
    blocks.push_back(b);
  }
  Block& last = blocks.back();
  return last.bytes + last.used;
}

void StagedStream::release_before(uint64_t offset) {
  for (Block& b : blocks) {
    if (b.start + b.used > offset) break;
    // An empty last block ends where it starts; keep it for later sections.
    if (b.used == 0 && &b == &blocks.back()) break;
    free_block(b);
    released = std::max(released, b.start + b.used);
  }
}

// ---------------------------------------------------------------------------
// EncodeScratch

uint8_t* EncodeScratch::get(unsigned slot, uint64_t n) {
  Buffer& b = buffers_[slot];
  if (b.capacity < n) {
    // Grown with headroom: a row group's sections differ a little in size.
    const uint64_t capacity = std::max(n, b.capacity + b.capacity / 2);
    // From the allocator's kept blocks, which the next row group, or the
    // next writer, finds again: from the heap, glibc would map and unmap
    // them, or trim them away, and fault them in afresh every time.
    b.bytes.reset();
    b.capacity = 0;
    b.bytes.reset(static_cast<uint8_t*>(tolvek::temporary_alloc(capacity)));
    if (b.bytes == nullptr) throw std::bad_alloc();
    b.capacity = capacity;
  }
  return b.bytes.get();
}

void EncodeScratch::clear() {
  for (Buffer& b : buffers_) b = Buffer{};
}

// ---------------------------------------------------------------------------
// Sink

Sink::~Sink() { abandon(); }

void Sink::open_memory(std::vector<uint8_t>* out) {
  mem = out;
  stream = nullptr;
  position = out != nullptr ? out->size() : 0;
}

void Sink::open_stream(OutputStream* out) {
  mem = nullptr;
  stream = out;
  buffer.reserve(kSinkBufferBytes);
  position = 0;
}

Status Sink::open_file(const std::string& path) {
  return catch_out_of_memory([&]() -> Status {
    mem = nullptr;
    stream = nullptr;
    // What the sink allocates comes before the partial file, so that a failed
    // allocation leaves no file behind it.
    final_path = path;
    buffer.reserve(kSinkBufferBytes);
    VINLO_RETURN_IF_ERROR(file.open_partial(path, 0644));
    position = 0;
    return Status::Ok();
  });
}

Status Sink::to_stream(const uint8_t* bytes, std::size_t n) {
  try {
    return stream->write(bytes, n);
  } catch (...) {
    // Kept for the writer's call to throw again once it has ended the
    // writer: let through, a std::bad_alloc or std::length_error would be
    // taken on the way for a failure of the library's own. The failure
    // returned only ends the writes; its words are never seen.
    thrown = std::current_exception();
    return Status(Code::Malformed, "stream threw");
  }
}

Status Sink::write(const void* bytes, uint64_t n) {
  return catch_out_of_memory([&]() -> Status {
    if (n == 0) return Status::Ok();
    position += n;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (mem != nullptr) {
      mem->insert(mem->end(), p, p + n);
      return Status::Ok();
    }
    if (buffer.size() + n > kSinkBufferBytes) VINLO_RETURN_IF_ERROR(flush());
    if (n < kSinkBufferBytes) {
      buffer.insert(buffer.end(), p, p + n);
      return Status::Ok();
    }
    // Large pieces bypass the buffer so they are not copied twice.
    if (stream != nullptr) return to_stream(p, static_cast<std::size_t>(n));
    if (file.is_open()) {
      if (!write_all(file.fd(), p, n)) return io_error("write failed on", file.name());
      return Status::Ok();
    }
    return fail<kWriteMessageBytes>(Code::Malformed,
                                    "internal: %llu bytes written to an output that is not open",
                                    static_cast<unsigned long long>(n));
  });
}

Status Sink::zeros(uint64_t n) {
  return catch_out_of_memory([&]() -> Status {
    while (n > 0) {
      const uint64_t piece = std::min<uint64_t>(n, sizeof(kZeros));
      VINLO_RETURN_IF_ERROR(write(kZeros, piece));
      n -= piece;
    }
    return Status::Ok();
  });
}

Status Sink::flush() {
  return catch_out_of_memory([&]() -> Status {
    if (buffer.empty()) return Status::Ok();
    if (stream != nullptr) {
      Status s = to_stream(buffer.data(), buffer.size());
      buffer.clear();
      return s;
    }
    if (mem == nullptr && file.is_open()) {
      const bool written = write_all(file.fd(), buffer.data(), buffer.size());
      Status s = written ? Status::Ok() : io_error("write failed on", file.name());
      buffer.clear();
      return s;
    }
    return Status::Ok();
  });
}

Status Sink::commit() {
  return catch_out_of_memory([&]() -> Status {
    if (mem != nullptr) return Status::Ok();
    Status flushed = flush();
    if (stream != nullptr) return flushed;
    VINLO_RETURN_IF_ERROR(flushed);
    if (!file.is_open()) return Status::Ok();
    return file.commit(final_path);
  });
}

int Sink::abandon() {
  // Deleted while the lock is still held: by then no other writer can be
  // using the file under that name. A name that came to hold something else
  // is left to whoever put it there.
  return file.abandon();
}

// ---------------------------------------------------------------------------
// Stage

Stage::~Stage() { close(); }

void Stage::open_memory() {
  file_mode = 0;
  lead = nullptr;
}

Status Stage::open_file(const std::string& scratch_path) {
  return catch_out_of_memory([&]() -> Status {
    if (file.is_open()) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "internal: a scratch file is already open at '%s'",
                                      file.name().c_str());
    }
    VINLO_RETURN_IF_ERROR(file.create(scratch_path, 0600, "cannot create scratch file"));
    file_pos = 0;
    file_mode = 1;
    lead = nullptr;
    return Status::Ok();
  });
}

void Stage::open_lead_stream(Sink* sink) {
  file_mode = 0;
  lead = sink;
}

Status Stage::append(uint32_t node, bool index, const void* bytes, uint64_t n,
                     uint64_t* offset) {
  return catch_out_of_memory([&]() -> Status {
    if (uint8_t* room = reserve(node, index, n)) {
      std::memcpy(room, bytes, static_cast<std::size_t>(n));
      commit(node, index, n, offset);
      return Status::Ok();
    }
    staged_total += n;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (lead != nullptr && node == 0 && !index) {
      const uint64_t gap = (64 - lead->position % 64) % 64;
      VINLO_RETURN_IF_ERROR(lead->zeros(gap));
      if (offset != nullptr) *offset = lead->position;
      return lead->write(p, n);
    }
    if (file_mode) {
      if (offset != nullptr) *offset = file_pos;
      if (!write_all(file.fd(), p, n)) return io_error("write failed on", file.name());
      file_pos += n;
      return Status::Ok();
    }
    // An empty section in memory: it sits at the stream's current end.
    const std::vector<StagedStream>& bufs = index ? index_bufs : data_bufs;
    if (offset != nullptr) *offset = node < bufs.size() ? bufs[node].size : 0;
    return Status::Ok();
  });
}

uint8_t* Stage::reserve(uint32_t node, bool index, uint64_t n) {
  if (file_mode || (lead != nullptr && node == 0 && !index) || n == 0) return nullptr;
  std::vector<StagedStream>& bufs = index ? index_bufs : data_bufs;
  if (bufs.size() <= node) bufs.resize(static_cast<std::size_t>(node) + 1);
  return bufs[node].reserve(n);
}

void Stage::commit(uint32_t node, bool index, uint64_t n, uint64_t* offset) {
  StagedStream& stream = (index ? index_bufs : data_bufs)[node];
  if (offset != nullptr) *offset = stream.size;
  stream.blocks.back().used += n;
  stream.size += n;
  staged_total += n;
}

Status Stage::copy_to(uint32_t node, bool index, uint64_t offset, uint64_t length, Sink& sink) {
  return catch_out_of_memory([&]() -> Status {
    if (lead != nullptr && node == 0 && !index) {
      return Status(Code::Malformed,
                    "internal: the streamed lead column has no staged bytes to copy");
    }
    if (file_mode) {
      if (length == 0) return Status::Ok();
      // At most one buffer's worth of extra memory whatever the section size.
      std::vector<uint8_t> piece(
          static_cast<std::size_t>(std::min<uint64_t>(length, kSinkBufferBytes)));
      while (length > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(length, piece.size()));
        const ssize_t r = ::pread(file.fd(), piece.data(), want, static_cast<off_t>(offset));
        if (r < 0) {
          if (errno == EINTR) continue;
          return io_error("read failed on scratch file", file.name());
        }
        if (r == 0) return Status(Code::Truncated, "scratch file ended before a staged section");
        VINLO_RETURN_IF_ERROR(sink.write(piece.data(), static_cast<uint64_t>(r)));
        offset += static_cast<uint64_t>(r);
        length -= static_cast<uint64_t>(r);
      }
      return Status::Ok();
    }
    const std::vector<StagedStream>& bufs = index ? index_bufs : data_bufs;
    if (node >= bufs.size() || offset > bufs[node].size || length > bufs[node].size - offset) {
      return Status(Code::Malformed, "internal: staged section lies outside its node's stream");
    }
    if (length > 0 && offset < bufs[node].released) {
      return Status(Code::Malformed, "internal: staged section was released before its copy");
    }
    const std::vector<StagedStream::Block>& blocks = bufs[node].blocks;
    // The block holding `offset` is the last one starting at or before it;
    // blocks follow one another without gaps.
    auto after = std::upper_bound(
        blocks.begin(), blocks.end(), offset,
        [](uint64_t at, const StagedStream::Block& b) { return at < b.start; });
    for (std::size_t b = static_cast<std::size_t>(after - blocks.begin()); length > 0; ++b) {
      const StagedStream::Block& block = blocks[b - 1];
      const uint64_t within = offset - block.start;
      const uint64_t piece = std::min(length, block.used - within);
      VINLO_RETURN_IF_ERROR(sink.write(block.bytes + within, piece));
      offset += piece;
      length -= piece;
    }
    return Status::Ok();
  });
}

void Stage::release(uint32_t node, bool index) {
  if (file_mode) return;
  std::vector<StagedStream>& bufs = index ? index_bufs : data_bufs;
  if (node < bufs.size()) bufs[node] = StagedStream();
}

void Stage::release_before(uint32_t node, bool index, uint64_t offset) {
  if (file_mode) return;
  std::vector<StagedStream>& bufs = index ? index_bufs : data_bufs;
  if (node < bufs.size()) bufs[node].release_before(offset);
}

void Stage::close() {
  // The scratch path may have come to name another file (the finished output
  // renamed onto it, for one); it is deleted only while it is ours.
  file.abandon();
  std::vector<StagedStream>().swap(data_bufs);
  std::vector<StagedStream>().swap(index_bufs);
  scratch.clear();
}

// ---------------------------------------------------------------------------

Status check_scratch_path(const std::string& scratch_path, const std::string& output_path) {
  return catch_out_of_memory([&]() -> Status {
    if (scratch_path == output_path) {
      return fail<kWriteMessageBytes>(Code::Malformed,
                                      "scratch_path and the output path are both '%s'",
                                      output_path.c_str());
    }
    if (scratch_path == output_path + kPartialSuffix) {
      return fail<kWriteMessageBytes>(
          Code::Malformed,
          "scratch_path '%s' is the output's partial file — the output would overwrite the "
          "staged sections",
          scratch_path.c_str());
    }
    return Status::Ok();
  });
}

Status check_scratch_apart(const Stage& stage, const Sink& sink) {
  return catch_out_of_memory([&]() -> Status {
    if (!stage.file.is_open() || !sink.file.is_open()) return Status::Ok();
    struct stat st;
    if (::fstat(sink.file.fd(), &st) != 0) return io_error("cannot stat", sink.file.name());
    if (static_cast<uint64_t>(st.st_dev) == stage.file.dev() &&
        static_cast<uint64_t>(st.st_ino) == stage.file.ino()) {
      return fail<kWriteMessageBytes>(
          Code::Malformed,
          "scratch file '%s' and the partial file '%s' are one file — the output would "
          "overwrite the staged sections",
          stage.file.name().c_str(), sink.file.name().c_str());
    }
    return Status::Ok();
  });
}

}  // namespace vinlo
