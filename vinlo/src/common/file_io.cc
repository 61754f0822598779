#include "vinlo/src/common/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "vinlo/src/common/layout.h"

namespace vinlo {
namespace {

// strerror_r comes in two flavours; take the text from whichever we got.
[[maybe_unused]] const char* error_text(int rc, const char* buffer) {
  return rc == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

Status io_error(const char* what, const std::string& path) {
  const int saved = errno;
  return io_error(what, path, saved);
}

Status io_error(const char* what, const std::string& path, int error_number) {
  char text[256];
  text[0] = '\0';
  const char* system_text = error_text(strerror_r(error_number, text, sizeof text), text);
  return Status(Code::Malformed,
                format_cut(kIoMessageBytes, "%s '%s': %s", what, path.c_str(), system_text));
}

Status write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string partial = path + kPartialSuffix;
  // The partial name is predictable: never follow a link planted there, or
  // the write would land wherever it points.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0666);
  if (fd < 0) return io_error("cannot create", partial);
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    const int saved = errno;
    ::close(fd);
    ::unlink(partial.c_str());
    return io_error("cannot create", partial, saved);
  }
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    const int saved = errno;
    std::fclose(f);
    ::unlink(partial.c_str());
    return io_error("short write to", partial, saved);
  }
  if (std::fclose(f) != 0) {
    const int saved = errno;
    ::unlink(partial.c_str());
    return io_error("cannot close", partial, saved);
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(partial.c_str());
    return io_error("cannot rename into place", path, saved);
  }
  return Status::Ok();
}

Status read_file(const std::string& path, std::vector<uint8_t>* out) {
  if (out == nullptr) return Status(Code::Malformed, "read_file: out is null");
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return io_error("cannot open", path);
  // A directory opens and "seeks" to a huge end on some file systems; refuse
  // it here instead of sizing a buffer from that.
  struct stat st;
  if (::fstat(::fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
    return io_error("cannot open", path, EISDIR);
  }
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return io_error("cannot seek", path);
  const long size = std::ftell(f.get());
  if (size < 0) return io_error("cannot size", path);
  std::rewind(f.get());
  if (static_cast<unsigned long>(size) < kMinFileBytes) {
    return Status(Code::Truncated,
                  format_cut(kReadFileMessageBytes,
                             "'%s' is %ld bytes; the smallest well-formed .vinlo file is %zu",
                             path.c_str(), size, static_cast<std::size_t>(kMinFileBytes)));
  }
  out->resize(static_cast<std::size_t>(size));
  const std::size_t got = std::fread(out->data(), 1, out->size(), f.get());
  if (got != out->size()) {
    const int saved = errno;
    std::vector<uint8_t>().swap(*out);
    return io_error("short read from", path, saved);
  }
  return Status::Ok();
}

}  // namespace vinlo
