// Whole-file input and output, and the status of a failed file-system call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vinlo/src/common/status.h"

namespace vinlo {

// Appended to a target path to name the file written before the rename.
inline constexpr char kPartialSuffix[] = ".vinlo-partial";

// Malformed "<what> '<path>': <system text>" for the current errno. Call it
// before anything else can change errno.
Status io_error(const char* what, const std::string& path);
// The same for an error number saved before cleanup calls ran.
Status io_error(const char* what, const std::string& path, int error_number);

// A file a path write makes and owns until it commits or abandons it: the
// descriptor, the exclusive advisory lock the descriptor holds (a partial file
// only) and every name the write gave the file. Abandoning it, or dropping it
// uncommitted, deletes each of those names and closes it: the partial or
// created name while it still names this file (unlink_held), whatever else
// came to hold it being left alone, and the private name a new partial file is
// made under, which no other writer knows; a deletion or a look that fails is
// made again, four times at most. The one owner of every file a path write
// makes: write_file's and the path writer's partial file, and the path
// writer's scratch file.
class PartialFile {
 public:
  PartialFile() = default;
  ~PartialFile() { abandon(); }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Opens path + kPartialSuffix for writing (created with `mode`), locked for
  // as long as this holds it, and empties it only once the lock is held and
  // the partial name is seen to name the locked file still; so after every
  // lock, on every way of making or taking it. A new partial file is made,
  // locked and emptied under a private name in the same folder
  // (".vinlo-partial-" and 16 hex digits) and only then takes the partial
  // name, in one step that fails should the name be taken meanwhile: a rename
  // that does not replace, or where the file system has none (NFS) a hard
  // link, after which the private name goes. Where it has neither (some FUSE
  // file systems) the file is made at the partial name itself. A partial file
  // another writer holds is refused with "another writer is writing '<path>'"
  // and left alone; one left behind by a writer that died holds no lock and
  // is reused, but only when this user owns it ("cannot create '<partial>':
  // it is owned by uid 65534, not by this writer (uid 0)") and no other name
  // links to it ("...: it has 2 links, and emptying it would empty the file
  // under its other names too"), except a private name of this folder, which
  // only a writer killed between the link and the private name's deletion
  // leaves, and which is deleted first. Whatever else holds the partial name
  // (a symlink, a FIFO, a device, a directory...) is refused without being
  // opened, with "cannot create '<partial>': it is a FIFO, not a regular file"
  // and the like, and left as it was. A partial name that holds another file
  // each time it is looked at is given up after 64 tries ("cannot create
  // '<partial>': the partial name kept changing ..."); a look that fails is
  // no change of the name but a failure of its own. Any other failure (to
  // lock, to look at the file or at a name, to list the folder for a dead
  // writer's private name, to empty the file) leaves nothing of this call's
  // behind and a reused file as it was, except that a file made at the
  // partial name itself that could not be locked stays, for the next writer
  // to reuse. The file is committed before the lock goes, so no second writer
  // can take it over in between.
  Status open_partial(const std::string& path, unsigned mode);
  // Creates `name`, which must not exist, for reading and writing with `mode`
  // and no lock (the scratch file). A failure is worded "<what> '<name>':
  // <system text>" and leaves no file.
  Status create(const std::string& name, unsigned mode, const char* what);

  // Closes the descriptor written through and renames the file onto `path`
  // (rename_into_place) while a duplicate of it holds the lock. A failed
  // close ("cannot close '<partial>': ...", where a file system reports a
  // write it deferred) or rename leaves the target as it was and the file
  // this one's, open on the duplicate, for abandon(). On success the target
  // holds the file and this holds nothing: the duplicate's close comes after
  // the rename, and is no failure of the write.
  Status commit(const std::string& path);
  // Deletes each name this made while it still names the file, and closes
  // it. unlink's result for a name that could not be deleted, or 0.
  int abandon();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The name the file goes by: the partial name, or the created name.
  const std::string& name() const { return name_; }
  // The file's identity, from when it was made or taken.
  uint64_t dev() const { return dev_; }
  uint64_t ino() const { return ino_; }

 private:
  enum class Found : uint8_t { file, taken, again };
  Status make_new(const std::string& path, unsigned mode, Found* found);
  Status take_leftover(const std::string& path, unsigned mode, Found* found);
  Status lock_and_take(const std::string& path, bool made, Found* found);
  // Lets go of the file without deleting a name, and closes it.
  void close_only();

  int fd_ = -1;
  std::string name_;
  // The name a new partial file is made under, before it takes name_.
  std::string private_;
  // Which names this made or took and must delete unless committed.
  bool named_ = false;
  bool private_named_ = false;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
};

// Refuses an existing `path` that is not a regular file, judged by what a
// symlink names: renaming a finished file onto a device, a FIFO, a socket or
// a directory would replace it. A missing target, a symlink to a regular file
// and a path that cannot be looked up are left to the write itself.
Status check_write_target(const std::string& path);

// Renames the finished `partial`, open on `fd`, onto `path`. `path` is judged
// again by check_write_target first, so that what came to hold the name while
// the file was written is refused too; and `partial` must still name the file
// open on `fd`, or whatever replaced it there would be renamed into place
// instead ("cannot rename into place '<path>': the partial file '<partial>'
// was replaced while it was written"). Only the microseconds between those
// looks and the rename remain unguarded. On failure `partial` is left where it
// is, for the caller to delete while it still holds the lock (unlink_held).
Status rename_into_place(int fd, const std::string& partial, const std::string& path);

// Deletes `name` while it still names the file open on `fd`; whatever else
// came to hold the name is not this writer's and is left alone. A look at the
// file or the name that fails is made again, up to four times, so that one
// failed call leaves nothing behind. The result is unlink's, 0 when nothing was
// deleted, or -1 when the name could not be looked at.
int unlink_held(int fd, const std::string& name);

// Writes `bytes` to path + kPartialSuffix and renames it onto `path`. A failure
// leaves no partial file behind and the target untouched; another writer busy
// on the same path makes it fail without touching that writer's file, and a
// target that is not a regular file is refused, before anything is written
// and again at the rename.
Status write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// Reads a whole file of at least kMinFileBytes bytes into `out`.
Status read_file(const std::string& path, std::vector<uint8_t>* out);

}  // namespace vinlo
