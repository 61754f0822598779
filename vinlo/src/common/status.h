// Outcome of every public operation of the format library: a code and a
// one-line message. No operation that returns a Status throws: a failed
// allocation, a standard container's or string's included, is OutOfMemory.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace vinlo {

// The numbers are stable: the binding's code-name table and stored test
// expectations rely on them.
enum class Code : int32_t {
  Ok = 0,
  NotVinlo = 1,
  Truncated = 2,
  UnsupportedVersion = 3,
  WrongEndianness = 4,
  UnknownChecksum = 5,
  ChecksumMismatch = 6,
  Malformed = 7,
  UnsupportedSection = 8,
  UnsupportedEncoding = 9,
  UnsupportedType = 10,
  OutOfMemory = 11,
};

// Name of a code as the binding reports it ("Malformed", ...); null for a
// number that names no code.
const char* code_name(Code code);

struct Status {
  Code code = Code::Ok;
  std::string message;  // empty on success; one line, no trailing newline

  Status() = default;
  Status(Code c, std::string m) : code(c), message(std::move(m)) {}

  static Status Ok() { return Status(); }
  bool ok() const { return code == Code::Ok; }
};

// Message buffer sizes of the library's units. A message is cut to the
// buffer size minus one characters, never rejected.
inline constexpr std::size_t kReadMessageBytes = 640;       // chunk, footer, open/read, v2, v3, migration
inline constexpr std::size_t kWriteMessageBytes = 512;      // writer units, statistics, value ordering
inline constexpr std::size_t kIoMessageBytes = 512;         // io_error
inline constexpr std::size_t kAdviceMessageBytes = 448;     // migration advice
inline constexpr std::size_t kReadFileMessageBytes = 256;   // whole-file read errors
inline constexpr std::size_t kCodecMessageBytes = 192;      // codecs, bit-packing, delta coding
inline constexpr std::size_t kProbeMessageBytes = 128;      // version probe
inline constexpr std::size_t kShortTextBytes = 64;          // supported-versions text, v2 labels

// printf into a buffer of `buffer_bytes` bytes, cut at its end.
std::string vformat_cut(std::size_t buffer_bytes, const char* fmt, va_list args)
    __attribute__((format(printf, 2, 0)));
std::string format_cut(std::size_t buffer_bytes, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

Status vfail(std::size_t buffer_bytes, Code code, const char* fmt, va_list args)
    __attribute__((format(printf, 3, 0)));

// The unit's failure builder: `fail<kReadMessageBytes>(Code::Malformed,
// "column '%s' ...", name)`. N is the unit's message buffer size.
template <std::size_t N>
__attribute__((format(printf, 2, 3))) Status fail(Code code, const char* fmt, ...) {
  static_assert(N > 0, "a message buffer holds at least the terminator");
  va_list args;
  va_start(args, fmt);
  Status s = vfail(N, code, fmt, args);
  va_end(args);
  return s;
}

// What a failed allocation makes of an operation: OutOfMemory with the fixed
// message "out of memory", which the string holds in itself, so that
// reporting it needs no allocation of its own.
Status out_of_memory() noexcept;

// What catch_out_of_memory does with a std::length_error, a container asked
// for more than it can hold. In a release build it is memory the operation
// cannot have, and the operation ends OutOfMemory. In the checked builds (the
// sanitizer and fuzz builds, VINLO_CHECKED_SIZES) no size that a check lets
// through comes near a container's limit, so one that gets there was computed
// wrong: the process ends, printing what the container said, where the tests
// and the fuzzers see it rather than an OutOfMemory they take for the
// allocation failures they provoke.
void on_length_error(const std::length_error& e) noexcept;

// Runs `body`, which returns a Status, at the boundary of a public operation:
// an allocation that fails inside it (std::bad_alloc, or std::length_error
// as on_length_error says) ends the operation with out_of_memory() instead of
// leaving it as an exception. Everything `body` holds is released on the way
// out as on any other return; state that must stay consistent past a failure
// is the operation's to keep so.
template <typename Body>
Status catch_out_of_memory(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error& e) {
    on_length_error(e);
  }
  return out_of_memory();
}

// The codecs' and bit-packing's failures: Malformed, in the 192-byte buffer.
Status fail_codec(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The read side's failures, in the 640-byte buffer.
Status fail_read(Code code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vinlo

// Return the Status of `expr` from the enclosing function when it failed.
#define VINLO_RETURN_IF_ERROR(expr)                 \
  do {                                              \
    ::vinlo::Status vinlo_status_ = (expr);         \
    if (!vinlo_status_.ok()) return vinlo_status_;  \
  } while (0)
