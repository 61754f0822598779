#include "vinlo/src/common/file_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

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

// Malformed "<what> '<path>': it is a <kind>, not a regular file", the one
// wording for every name a writer will not open or replace.
Status not_regular(const char* what, const std::string& path, mode_t mode) {
  const char* kind = S_ISDIR(mode)    ? "directory"
                     : S_ISCHR(mode)  ? "character device"
                     : S_ISBLK(mode)  ? "block device"
                     : S_ISFIFO(mode) ? "FIFO"
                     : S_ISSOCK(mode) ? "socket"
                     : S_ISLNK(mode)  ? "symbolic link"
                                      : "special file";
  return Status(Code::Malformed,
                format_cut(kIoMessageBytes, "%s '%s': it is a %s, not a regular file", what,
                           path.c_str(), kind));
}

// Whether two looks saw one file.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file already at the partial name is taken for a dead writer's leftover
// and emptied. That is safe only for a file of this user's, and only while
// no other name leads to it: emptying a file planted by someone else would
// make the target theirs to rewrite at will, and emptying a hard link to the
// target would empty the target.
bool leftover_ours(const struct stat& st) {
  return st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Why a file fails leftover_ours.
Status check_leftover(const std::string& partial, const struct stat& st) {
  const uid_t user = ::geteuid();
  if (st.st_uid != user) {
    return Status(Code::Malformed,
                  format_cut(kIoMessageBytes,
                             "cannot create '%s': it is owned by uid %ju, not by this writer "
                             "(uid %ju)",
                             partial.c_str(), static_cast<uintmax_t>(st.st_uid),
                             static_cast<uintmax_t>(user)));
  }
  if (st.st_nlink != 1) {
    return Status(Code::Malformed,
                  format_cut(kIoMessageBytes,
                             "cannot create '%s': it has %ju links, and emptying it would empty "
                             "the file under its other names too",
                             partial.c_str(), static_cast<uintmax_t>(st.st_nlink)));
  }
  return Status::Ok();
}

// How many times the cleanup looks at a name before it gives up on it.
constexpr int kLookTries = 4;

// Deletes `name` while it still names the file `held` describes, looking
// again after a look that failed.
int unlink_named(const struct stat& held, const std::string& name) {
  int result = -1;
  for (int tries = 0; tries < kLookTries; ++tries) {
    struct stat named;
    if (::lstat(name.c_str(), &named) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return 0;
      continue;
    }
    if (!same_file(named, held)) return 0;
    result = ::unlink(name.c_str());
    if (result == 0 || errno == ENOENT) return 0;
  }
  return result;
}

// A name in the target's folder that only the call that makes it knows of:
// no other writer looks there, and a name that exists already is passed
// over, so its owner need not be hard to guess.
std::string private_name(const std::string& path) {
  static std::atomic<uint64_t> made{0};
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = (static_cast<uint64_t>(::getpid()) << 32) ^
               (made.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15u) ^
               (static_cast<uint64_t>(now.tv_sec) << 30) ^ static_cast<uint64_t>(now.tv_nsec);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebu;
  x ^= x >> 31;
  char name[40];
  std::snprintf(name, sizeof name, ".vinlo-partial-%016jx", static_cast<uintmax_t>(x));
  const std::size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
}

// Takes the write lock on `fd` without waiting, again after a signal: 0, or
// the error it was refused with.
int lock_now(int fd) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0 ? 0 : errno;
}

// What a refused lock on a partial file that another writer may hold says.
Status lock_refused(int error_number, const std::string& path, const std::string& partial) {
  if (error_number == EWOULDBLOCK) {
    return Status(Code::Malformed,
                  format_cut(kIoMessageBytes, "another writer is writing '%s'", path.c_str()));
  }
  return io_error("cannot lock", partial, error_number);
}

// What a lock taken on a file at a name that other writers also open came to.
// stat_failed is a look at the file or at the name that failed.
enum class Locked { held, moved, lock_failed, stat_failed };

// Takes the write lock on `fd` and looks at `name` again: until the lock was
// held, another writer may have taken the file for a dead writer's, locked
// it first and renamed it into place or deleted it, and the lock then holds
// a file that is not the partial file any more (the live target, for one).
// *held tells what was locked; *error why the lock or a look failed.
Locked lock_named(int fd, const std::string& name, struct stat* held, int* error) {
  *error = lock_now(fd);
  if (*error != 0) return Locked::lock_failed;
  if (::fstat(fd, held) != 0) {
    *error = errno;
    return Locked::stat_failed;
  }
  struct stat named;
  if (::lstat(name.c_str(), &named) != 0) {
    // Only a name that is gone has moved. A look that failed says nothing
    // of the name, and taken for a move it would have the caller make file
    // after file, where the next look fails too.
    if (errno == ENOENT || errno == ENOTDIR) return Locked::moved;
    *error = errno;
    return Locked::stat_failed;
  }
  return same_file(named, *held) ? Locked::held : Locked::moved;
}

// Whether `name` (a folder entry) is one that private_name makes.
bool is_private_name(const char* name) {
  constexpr std::size_t prefix = sizeof ".vinlo-partial-" - 1;
  if (std::strncmp(name, ".vinlo-partial-", prefix) != 0 || std::strlen(name) != prefix + 16) {
    return false;
  }
  for (const char* c = name + prefix; *c != '\0'; ++c) {
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  }
  return true;
}

// Deletes `name` up to kLookTries times until it is gone. Only for a private
// name this writer made: no other writer knows it, and none makes a file there
// once it is gone.
int unlink_private(const std::string& name) {
  int result = 0;
  for (int tries = 0; tries < kLookTries; ++tries) {
    result = ::unlink(name.c_str());
    if (result == 0 || errno == ENOENT) return 0;
  }
  return result;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// What looking for a dead writer's private name came to: the name deleted and
// the partial file left with one link, or another name found instead; or a
// call that failed: listing the folder or deleting the name (failed), a look
// at a name in it or at the file (look_failed).
enum class Second { dropped, other, failed, look_failed };

// A partial file with a second name is reused all the same when that name is
// a private name of this folder: only a writer killed between linking its
// new file to the partial name and deleting the private name leaves one (a
// live one holds the lock, which the caller has). The name is deleted, and
// *held looked at again. other when the second name is anything else; a
// failed call is no judgement of the file's names, and *error tells why.
Second drop_dead_writers_name(int fd, const std::string& partial, const std::string& path,
                              struct stat* held, int* error) {
  if (held->st_nlink != 2) return Second::other;
  const std::size_t slash = partial.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : partial.substr(0, slash + 1);
  const std::string prefix = slash == std::string::npos ? "" : folder;
  std::string linked;
  {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
      *error = errno;
      return Second::failed;
    }
    // readdir ends the folder and fails alike, with no entry; only errno,
    // cleared before it, tells the two apart.
    for (;;) {
      errno = 0;
      const struct dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno == 0) break;
        *error = errno;
        return Second::failed;
      }
      if (!is_private_name(entry->d_name)) continue;
      std::string name = prefix + entry->d_name;
      if (name == path) continue;
      struct stat named;
      if (::lstat(name.c_str(), &named) != 0) {
        // Gone since it was listed: a live writer's, renamed or deleted.
        if (errno == ENOENT || errno == ENOTDIR) continue;
        *error = errno;
        return Second::look_failed;
      }
      if (same_file(named, *held)) {
        linked = std::move(name);
        break;
      }
    }
  }
  if (linked.empty()) return Second::other;
  if (unlink_named(*held, linked) != 0) {
    *error = errno;
    return Second::failed;
  }
  if (::fstat(fd, held) != 0) {
    *error = errno;
    return Second::look_failed;
  }
  return held->st_nlink == 1 ? Second::dropped : Second::other;
}

}  // namespace

Status io_error(const char* what, const std::string& path) {
  const int saved = errno;
  return io_error(what, path, saved);
}

Status io_error(const char* what, const std::string& path, int error_number) {
  return catch_out_of_memory([&]() -> Status {
    char text[256];
    text[0] = '\0';
    const char* system_text = error_text(strerror_r(error_number, text, sizeof text), text);
    return Status(Code::Malformed,
                  format_cut(kIoMessageBytes, "%s '%s': %s", what, path.c_str(), system_text));
  });
}

Status check_write_target(const std::string& path) {
  return catch_out_of_memory([&]() -> Status {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return Status::Ok();
    return not_regular("cannot replace", path, st.st_mode);
  });
}

Status rename_into_place(int fd, const std::string& partial, const std::string& path) {
  return catch_out_of_memory([&]() -> Status {
    struct stat held;
    if (::fstat(fd, &held) != 0) return io_error("cannot stat", partial);
    // Judged again here, not only before the write: the name may have come to
    // hold a device or a FIFO meanwhile, and the rename would replace it.
    VINLO_RETURN_IF_ERROR(check_write_target(path));
    // rename(2) moves a name, not a file: should the partial name have come to
    // hold something else, that would become the target, and the bytes written
    // would stay wherever the locked file went.
    struct stat named;
    if (::lstat(partial.c_str(), &named) != 0) return io_error("cannot rename into place", path);
    if (!same_file(named, held)) {
      return Status(Code::Malformed,
                    format_cut(kIoMessageBytes,
                               "cannot rename into place '%s': the partial file '%s' was replaced "
                               "while it was written",
                               path.c_str(), partial.c_str()));
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
      return io_error("cannot rename into place", path);
    }
    return Status::Ok();
  });
}

int unlink_held(int fd, const std::string& name) {
  // The descriptor's file is looked at again after a look that failed: one
  // failed call must not be what leaves the file behind.
  for (int tries = 0; tries < kLookTries; ++tries) {
    struct stat held;
    if (::fstat(fd, &held) != 0) continue;
    if (held.st_nlink == 0) return 0;
    return unlink_named(held, name);
  }
  return -1;
}

Status PartialFile::open_partial(const std::string& path, unsigned mode) {
  const Status opened = catch_out_of_memory([&]() -> Status {
    abandon();
    // Named before anything is made, so that a failed allocation leaves no
    // file this could not name.
    name_ = path + kPartialSuffix;
    // Each round makes a new file, or takes whatever file the partial name
    // holds now. A file whose lock we won may meanwhile have been renamed into
    // place or deleted by the writer that held it; it is then not ours to
    // empty, and the name is looked at again.
    for (int round = 0; round < 64; ++round) {
      Found found = Found::again;
      VINLO_RETURN_IF_ERROR(make_new(path, mode, &found));
      if (found == Found::taken) VINLO_RETURN_IF_ERROR(take_leftover(path, mode, &found));
      if (found == Found::file) return Status::Ok();
    }
    return Status(Code::Malformed,
                  format_cut(kIoMessageBytes,
                             "cannot create '%s': the partial name kept changing while it was "
                             "opened, 64 times in a row",
                             name_.c_str()));
  });
  // A failed allocation may strike while a file is held; a failed open holds
  // none.
  if (!opened.ok()) abandon();
  return opened;
}

// The file is made under a private name and everything that can fail is done
// to it there; then it takes the partial name in one step that fails on a name
// already taken. A failure so deletes only a file no other writer can have
// opened. Sets *found to taken, leaving nothing open, when something holds the
// partial name already.
Status PartialFile::make_new(const std::string& path, unsigned mode, Found* found) {
  int fd = -1;
  for (int names = 0; names < 64 && fd < 0; ++names) {
    private_ = private_name(path);
    fd = ::open(private_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return io_error("cannot create", name_);
  }
  if (fd < 0) return io_error("cannot create", name_);
  fd_ = fd;
  private_named_ = true;
  // Deleted and closed before the failure is worded, which may fail to
  // allocate.
  const auto give_up = [&](const char* what, int saved) {
    abandon();
    return io_error(what, name_, saved);
  };
  struct stat held;
  int error = 0;
  switch (lock_named(fd_, private_, &held, &error)) {
    case Locked::held:
      break;
    case Locked::moved:
      // Something else holds the private name now: it goes only while it
      // names this file.
      private_named_ = false;
      unlink_held(fd_, private_);
      close_only();
      return Status::Ok();
    case Locked::lock_failed:
      return give_up("cannot lock", error);
    case Locked::stat_failed:
      return give_up("cannot stat", error);
  }
  // New, so empty; emptied all the same, as a reused file is, so that a
  // failure to empty meets the caller alike whatever the name held.
  if (::ftruncate(fd_, 0) != 0) return give_up("cannot truncate", errno);
  dev_ = static_cast<uint64_t>(held.st_dev);
  ino_ = static_cast<uint64_t>(held.st_ino);
  if (::renameat2(AT_FDCWD, private_.c_str(), AT_FDCWD, name_.c_str(), RENAME_NOREPLACE) == 0) {
    private_named_ = false;
    named_ = true;
    *found = Found::file;
    return Status::Ok();
  }
  int saved = errno;
  if (saved == EINVAL || saved == ENOSYS || saved == ENOTSUP) {
    // A file system that cannot rename so (NFS) links instead, the same one
    // step, and the private name goes after it; should it not go, both go,
    // this call's while it holds the lock: a second name would stay linked to
    // the target once it is in place. A writer killed in between leaves a
    // partial file that the next one takes over (drop_dead_writers_name).
    if (::link(private_.c_str(), name_.c_str()) == 0) {
      named_ = true;
      if (unlink_private(private_) != 0) return give_up("cannot create", errno);
      private_named_ = false;
      *found = Found::file;
      return Status::Ok();
    }
    saved = errno;
    if (saved == EPERM || saved == EOPNOTSUPP) {
      // Neither (some FUSE file systems): the file is made at the partial
      // name itself. Until this call has locked it, another writer may take
      // it for a dead writer's and lock it first, so a failure before the
      // lock leaves it for the writer that holds it, or for the next one to
      // reuse.
      abandon();
      do {
        fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        if (errno != EEXIST) return io_error("cannot create", name_);
        *found = Found::taken;
        return Status::Ok();
      }
      fd_ = fd;
      return lock_and_take(path, true, found);
    }
  }
  if (saved == EEXIST) {
    abandon();
    *found = Found::taken;
    return Status::Ok();
  }
  return give_up("cannot create", saved);
}

// Opens what the partial name holds, left there by another writer, live or
// dead, and takes it over should it be a dead writer's.
Status PartialFile::take_leftover(const std::string& path, unsigned mode, Found* found) {
  *found = Found::again;
  // The partial name is predictable: never follow a link planted there, or
  // the write would land wherever it points, and never open what is not a
  // regular file, since opening a FIFO waits for a reader and opening a device
  // runs its driver. The name is looked at before it is opened; another
  // user's file is refused unopened too.
  struct stat named;
  if (::lstat(name_.c_str(), &named) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return io_error("cannot create", name_);
  }
  if (!S_ISREG(named.st_mode)) return not_regular("cannot create", name_, named.st_mode);
  if (named.st_uid != ::geteuid()) return check_leftover(name_, named);
  // Should the name change between the look and the open, O_NONBLOCK keeps a
  // FIFO from holding us up, O_NOCTTY keeps a terminal from becoming the
  // process's controlling terminal, and O_NOFOLLOW refuses a link; the
  // identity check below catches whatever else was opened. O_CREAT stays so
  // that fs.protected_regular still refuses another user's file in a sticky
  // folder; a file it makes is not the one looked at.
  const int fd = ::open(name_.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int saved = errno;
    if (saved == ENOENT || saved == ELOOP || saved == ENXIO || saved == EISDIR || saved == EINTR) {
      return Status::Ok();
    }
    return io_error("cannot create", name_, saved);
  }
  fd_ = fd;
  struct stat opened;
  if (::fstat(fd_, &opened) != 0) {
    const int saved = errno;
    close_only();
    return io_error("cannot stat", name_, saved);
  }
  if (!same_file(opened, named)) {
    close_only();
    return Status::Ok();
  }
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int saved = errno;
    close_only();
    return io_error("cannot create", name_, saved);
  }
  return lock_and_take(path, false, found);
}

// Locks the file open at the partial name and takes it, once the name is seen
// to hold it still. A file this call `made` is its own from then on, and a
// failure deletes it; a file another writer left is left as it was found on a
// failure, and only closed. Closed before the failure is worded, which may
// fail to allocate.
Status PartialFile::lock_and_take(const std::string& path, bool made, Found* found) {
  struct stat held;
  int error = 0;
  const Locked locked = lock_named(fd_, name_, &held, &error);
  if (locked == Locked::lock_failed) {
    close_only();
    return lock_refused(error, path, name_);
  }
  // Locked: a file this call made is its own, and goes with it, while the
  // partial name still names it.
  named_ = made;
  if (locked == Locked::moved) {
    abandon();
    *found = Found::again;
    return Status::Ok();
  }
  if (locked == Locked::stat_failed) {
    abandon();
    return io_error("cannot stat", name_, error);
  }
  // Judged on the file locked, which is what gets emptied: its owner or its
  // links may have changed since the name was looked at, and a live writer's
  // second name is refused as that writer's by the lock, before it is judged.
  if (!leftover_ours(held)) {
    const Second second = held.st_uid == ::geteuid()
                              ? drop_dead_writers_name(fd_, name_, path, &held, &error)
                              : Second::other;
    if (second == Second::other) {
      const Status refused = check_leftover(name_, held);
      abandon();
      return refused;
    }
    if (second != Second::dropped) {
      abandon();
      return io_error(second == Second::look_failed ? "cannot stat" : "cannot create", name_,
                      error);
    }
  }
  if (::ftruncate(fd_, 0) != 0) {
    const int saved = errno;
    abandon();
    return io_error("cannot truncate", name_, saved);
  }
  named_ = true;
  dev_ = static_cast<uint64_t>(held.st_dev);
  ino_ = static_cast<uint64_t>(held.st_ino);
  *found = Found::file;
  return Status::Ok();
}

Status PartialFile::create(const std::string& name, unsigned mode, const char* what) {
  const Status created = catch_out_of_memory([&]() -> Status {
    abandon();
    // Copied before the file is made, so that a failed allocation leaves no
    // file that abandon() could not name.
    name_ = name;
    const int fd = ::open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return io_error(what, name_);
    fd_ = fd;
    named_ = true;
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      const int saved = errno;
      abandon();
      return io_error(what, name_, saved);
    }
    dev_ = static_cast<uint64_t>(st.st_dev);
    ino_ = static_cast<uint64_t>(st.st_ino);
    return Status::Ok();
  });
  if (!created.ok()) abandon();
  return created;
}

Status PartialFile::commit(const std::string& path) {
  return catch_out_of_memory([&]() -> Status {
    // The lock lives on the open file, shared by a duplicate descriptor. The
    // one written through is closed first, so that a failed close (a write
    // error the file system defers to it) is reported while the target is
    // still as it was; the lock is let go only after the rename, so that no
    // other writer can take the file over in between.
    const int lock_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (lock_fd < 0) return io_error("cannot close", name_);
    const int closed = ::close(fd_);
    const int saved = errno;
    fd_ = lock_fd;
    if (closed != 0) return io_error("cannot close", name_, saved);
    VINLO_RETURN_IF_ERROR(rename_into_place(fd_, name_, path));
    // The file is in place: nothing that happens to the lock's descriptor
    // now is a failure of the write.
    close_only();
    return Status::Ok();
  });
}

int PartialFile::abandon() {
  int result = 0;
  if (fd_ >= 0) {
    // While the lock is still held: by then no other writer can be using the
    // file under its name.
    if (named_) result = unlink_held(fd_, name_);
    if (private_named_) {
      const int r = unlink_private(private_);
      if (result == 0) result = r;
    }
  }
  close_only();
  return result;
}

void PartialFile::close_only() {
  named_ = false;
  private_named_ = false;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  return catch_out_of_memory([&]() -> Status {
    VINLO_RETURN_IF_ERROR(check_write_target(path));
    // Dropped uncommitted on every way out, a failed allocation's included,
    // the partial file is deleted while its lock is still held.
    PartialFile file;
    VINLO_RETURN_IF_ERROR(file.open_partial(path, 0666));
    const uint8_t* p = bytes.data();
    for (std::size_t left = bytes.size(); left > 0;) {
      const ssize_t r = ::write(file.fd(), p, std::min<std::size_t>(left, std::size_t{1} << 30));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return io_error("short write to", file.name(), r < 0 ? errno : EIO);
      p += r;
      left -= static_cast<std::size_t>(r);
    }
    return file.commit(path);
  });
}

Status read_file(const std::string& path, std::vector<uint8_t>* out) {
  return catch_out_of_memory([&]() -> Status {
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
  });
}

}  // namespace vinlo
