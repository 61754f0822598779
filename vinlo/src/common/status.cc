/*
 * Builds Status values whose messages are printf output cut to a per-unit buffer size, names
 * codes, and turns allocation failures into OutOfMemory. fail_codec, fail_read and the fail
 * template go through vfail, which formats with vformat_cut inside catch_out_of_memory, so neither
 * a failed string allocation nor a failed buffer allocation can escape as an exception.
 */
#include "vinlo/src/common/status.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vinlo {

const char* code_name(Code code) {
  switch (code) {
    case Code::Ok: return "Ok";
    case Code::NotVinlo: return "NotVinlo";
    case Code::Truncated: return "Truncated";
    case Code::UnsupportedVersion: return "UnsupportedVersion";
    case Code::WrongEndianness: return "WrongEndianness";
    case Code::UnknownChecksum: return "UnknownChecksum";
    case Code::ChecksumMismatch: return "ChecksumMismatch";
    case Code::Malformed: return "Malformed";
    case Code::UnsupportedSection: return "UnsupportedSection";
    case Code::UnsupportedEncoding: return "UnsupportedEncoding";
    case Code::UnsupportedType: return "UnsupportedType";
    case Code::OutOfMemory: return "OutOfMemory";
  }
  // Reached only for a number that is none of the enumerators, such as one cast from an int; the
  // caller gets null rather than text.
  return nullptr;
}

std::string vformat_cut(std::size_t buffer_bytes, const char* fmt, va_list args) {
  // A zero-byte buffer cannot even hold the terminator, so nothing is formatted.
  if (buffer_bytes == 0) return std::string();
  // The buffers are at most a few hundred bytes: keep them on the stack.
  char stack_buffer[1024];
  std::vector<char> heap_buffer;
  char* buffer = stack_buffer;
  // All the unit buffer sizes in the header are 640 bytes or fewer, so they use the stack array;
  // only a larger request allocates.
  if (buffer_bytes > sizeof(stack_buffer)) {
    heap_buffer.resize(buffer_bytes);
    buffer = heap_buffer.data();
  }
  int n = std::vsnprintf(buffer, buffer_bytes, fmt, args);
  // A negative result is a formatting error; the message is left empty rather than failing the
  // operation.
  if (n < 0) return std::string();
  // vsnprintf returns the full length it wanted. For a 192-byte buffer and a 250-character text, n
  // is 250 and 191 characters are kept, which is what it wrote before the terminator; a
  // 50-character text keeps all 50.
  std::size_t kept = static_cast<std::size_t>(n) < buffer_bytes ? static_cast<std::size_t>(n)
                                                                 : buffer_bytes - 1;
  return std::string(buffer, kept);
}

std::string format_cut(std::size_t buffer_bytes, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = vformat_cut(buffer_bytes, fmt, args);
  va_end(args);
  return s;
}

Status vfail(std::size_t buffer_bytes, Code code, const char* fmt, va_list args) {
  // The lambda's allocations, the result string and any heap buffer, happen under
  // catch_out_of_memory, so a failure while reporting a failure still returns out_of_memory().
  return catch_out_of_memory([&] { return Status(code, vformat_cut(buffer_bytes, fmt, args)); });
}

Status out_of_memory() noexcept {
  // 13 characters: within what std::string keeps in place (15 in libstdc++,
  // 22 in libc++), so the message costs no allocation when none can be had.
  static constexpr char kText[] = "out of memory";
  static_assert(sizeof kText - 1 <= 15);
  Status s;
  s.code = Code::OutOfMemory;
  try {
    s.message = kText;
  } catch (...) {
    // A string that did allocate for it: the code alone still says it.
  }
  return s;
}

void on_length_error([[maybe_unused]] const std::length_error& e) noexcept {
#if defined(VINLO_CHECKED_SIZES)
  // std::abort does not flush stdio streams, so the explicit flush gets the line out before the
  // process ends.
  std::fprintf(stderr, "vinlo: std::length_error (%s): a size computed wrong, not memory run out\n", e.what());
  std::fflush(stderr);
  std::abort();
#endif
}

Status fail_codec(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // va_start and va_end bracket the single call that consumes the arguments.
  Status s = vfail(kCodecMessageBytes, Code::Malformed, fmt, args);
  va_end(args);
  return s;
}

Status fail_read(Code code, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Status s = vfail(kReadMessageBytes, code, fmt, args);
  va_end(args);
  return s;
}

}  // namespace vinlo
