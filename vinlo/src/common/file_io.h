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

// Opens path + kPartialSuffix for writing (created with `mode`), holding an
// exclusive advisory lock on it for as long as the descriptor stays open, and
// empties it only once the lock is held. A new partial file is made, locked and
// emptied under a private name in the same folder (".vinlo-partial-" and 16 hex
// digits) and only then takes the partial name, in one step that fails should
// the name be taken meanwhile; a failure before that step deletes the private
// name only. A partial file another writer holds is refused with "another
// writer is writing '<path>'" and left alone; one left behind by a writer that
// died holds no lock and is reused, but only when this user owns it and no
// other name links to it ("cannot create '<partial>': it is owned by uid 65534,
// not by this writer (uid 0)", "...: it has 2 links, ..."). Whatever else holds
// the partial name (a symlink, a FIFO, a device, a directory...) is refused
// without being opened, with "cannot create '<partial>': it is a FIFO, not a
// regular file" and the like, and left as it was. A partial name that holds
// another file each time it is looked at is given up after 64 tries ("cannot
// create '<partial>': the partial name kept changing ..."). Any other failure
// (to lock, to stat, to empty the file) leaves nothing of this call's behind
// and a reused file as it was. The caller commits the partial file
// (commit_partial) before it lets the lock go, so no second writer can take the
// file over in between.
Status open_locked_partial(const std::string& path, unsigned mode, int* fd);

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

// Closes the descriptor `*fd` was written through and renames `partial` onto
// `path` (rename_into_place) while a duplicate of it holds the lock. A failed
// close ("cannot close '<partial>': ...", where a file system reports a write
// it deferred) or rename leaves the target as it was and `*fd` the duplicate,
// for the caller to delete the partial file by (unlink_held) and close. On
// success the target holds the file and `*fd` is -1: the duplicate's close
// comes after the rename, and is no failure of the write.
Status commit_partial(int* fd, const std::string& partial, const std::string& path);

// Writes `bytes` to path + kPartialSuffix and renames it onto `path`. A failure
// leaves no partial file behind and the target untouched; another writer busy
// on the same path makes it fail without touching that writer's file, and a
// target that is not a regular file is refused, before anything is written
// and again at the rename.
Status write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// Reads a whole file of at least kMinFileBytes bytes into `out`.
Status read_file(const std::string& path, std::vector<uint8_t>* out);

}  // namespace vinlo
