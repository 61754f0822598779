// Path writes whose file-system calls fail, through the link-time wrappers of
// flock, ftruncate, fstat, close, lstat, renameat2, link, unlink, write,
// opendir and readdir (extra.cmake): the write fails, the target stays as it was, and nothing the
// failed call made is left behind; a partial file left by a dead writer and
// reused stays as it was found, and another writer's partial file is never
// touched. Cleanup is not undone by one failed look or deletion. The same
// wrappers force the folder's file system to lack a rename that does not
// replace, or that and hard links, run a second writer in the middle of a
// first one, and kill a writer between two calls.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/column_builders.h"
#include "testing/temp_dir.h"
#include "vinlo/src/format.h"

namespace {

// One wrapped call's failure. The calls are made on one thread.
struct Fault {
  int error = 0;        // what the call fails with; 0 passes it through
  int times = -1;       // how many calls fail; -1: every call while armed
  int after = 0;        // how many calls it matches pass before the first fails
  std::string within;   // only calls on a file whose name holds this ("": all)
  std::function<void()> first;  // run once, before the first call it matches

  // Whether this call fails; sets errno when it does.
  bool strikes(const std::string& name) {
    if (error == 0 && !first) return false;
    if (!within.empty() && name.find(within) == std::string::npos) return false;
    if (first) std::exchange(first, nullptr)();
    if (error == 0 || times == 0) return false;
    if (after > 0) {
      --after;
      return false;
    }
    if (times > 0) --times;
    errno = error;
    return true;
  }
};

Fault flock_fault, ftruncate_fault, fstat_fault, close_fault, lstat_fault, rename_fault, link_fault,
    unlink_fault, write_fault, opendir_fault, readdir_fault;

// In a child process: the wrapped call at which the process is killed, 1 for
// the first after `calls` was set to 0; 0 for none.
long kill_at = 0;
long calls = 0;

// Every wrapped call passes here first.
void count_call() {
  if (kill_at > 0 && ++calls == kill_at) ::raise(SIGKILL);
}

// The name a descriptor was opened by, as the kernel tells it now.
std::string fd_name(int fd) {
  char link[64], name[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, name, sizeof name - 1);
  return n < 0 ? std::string() : std::string(name, static_cast<std::size_t>(n));
}

}  // namespace

extern "C" {
int __real_flock(int fd, int operation);
int __real_ftruncate(int fd, off_t length);
int __real_fstat(int fd, struct stat* st);
int __real_close(int fd);
int __real_lstat(const char* path, struct stat* st);
int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int __real_link(const char* from, const char* to);
int __real_unlink(const char* path);
ssize_t __real_write(int fd, const void* bytes, size_t n);
DIR* __real_opendir(const char* path);
struct dirent* __real_readdir(DIR* dir);

int __wrap_flock(int fd, int operation) {
  count_call();
  return flock_fault.strikes(fd_name(fd)) ? -1 : __real_flock(fd, operation);
}

int __wrap_ftruncate(int fd, off_t length) {
  count_call();
  return ftruncate_fault.strikes(fd_name(fd)) ? -1 : __real_ftruncate(fd, length);
}

int __wrap_fstat(int fd, struct stat* st) {
  count_call();
  return fstat_fault.strikes(fd_name(fd)) ? -1 : __real_fstat(fd, st);
}

// Linux closes the descriptor even when close reports a failure.
int __wrap_close(int fd) {
  count_call();
  if (close_fault.error == 0 && !close_fault.first) return __real_close(fd);
  const bool strikes = close_fault.strikes(fd_name(fd));
  const int saved = errno;
  const int r = __real_close(fd);
  if (!strikes) return r;
  errno = saved;
  return -1;
}

int __wrap_lstat(const char* path, struct stat* st) {
  count_call();
  return lstat_fault.strikes(path) ? -1 : __real_lstat(path, st);
}

int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  count_call();
  return rename_fault.strikes(to) ? -1 : __real_renameat2(from_dir, from, to_dir, to, flags);
}

int __wrap_link(const char* from, const char* to) {
  count_call();
  return link_fault.strikes(to) ? -1 : __real_link(from, to);
}

int __wrap_unlink(const char* path) {
  count_call();
  return unlink_fault.strikes(path) ? -1 : __real_unlink(path);
}

// Every write of the process comes here, the test framework's too: the name
// is looked up only while a fault is armed.
ssize_t __wrap_write(int fd, const void* bytes, size_t n) {
  count_call();
  if (write_fault.error == 0 && !write_fault.first) return __real_write(fd, bytes, n);
  return write_fault.strikes(fd_name(fd)) ? -1 : __real_write(fd, bytes, n);
}

DIR* __wrap_opendir(const char* path) {
  count_call();
  return opendir_fault.strikes(path) ? nullptr : __real_opendir(path);
}

// A failure is told from the folder's end by errno only.
struct dirent* __wrap_readdir(DIR* dir) {
  count_call();
  return readdir_fault.strikes(fd_name(::dirfd(dir))) ? nullptr : __real_readdir(dir);
}
}

namespace {

using namespace vinlo;
using testing_support::TempDir;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Arms a fault for as long as it lives.
struct Failing {
  Fault& fault;
  Failing(Fault& f, int number, int times = -1, std::string within = "", int after = 0)
      : fault(f) {
    fault.error = number;
    fault.times = times;
    fault.within = std::move(within);
    fault.after = after;
  }
  ~Failing() { fault = Fault{}; }
};

CxxMorsel rows(int64_t first) {
  return builders::morsel({{"v", builders::dense<int64_t>(INT64, {first, first + 1, first + 2})}});
}

WriteOptions staged_in(const std::string& scratch) {
  WriteOptions o;
  o.scratch_path = scratch;
  return o;
}

// Whether `path` holds a whole file of rows(first).
bool holds_rows(const std::string& path, int64_t first) {
  std::vector<uint8_t> read;
  CxxMorsel back;
  if (!read_file(path, &read).ok() ||
      !read_morsel(read.data(), read.size(), 0, ReadOptions{}, &back).ok() ||
      back.columns.size() != 1) {
    return false;
  }
  return builders::read_values<int64_t>(back.columns[0].view) ==
         std::vector<std::optional<int64_t>>{first, first + 1, first + 2};
}

// What the folder's file system offers a writer that makes the partial file.
struct Mode {
  const char* name;
  int rename_error;  // of a rename that does not replace (renameat2)
  int link_error;
};
const Mode kModes[] = {{"a rename that does not replace", 0, 0},
                       {"no rename that does not replace (NFS)", EINVAL, 0},
                       {"neither that nor hard links (some FUSE)", EINVAL, EPERM}};

// Forces a mode for as long as it lives.
struct InMode {
  Failing rename, link;
  explicit InMode(const Mode& mode)
      : rename(rename_fault, mode.rename_error), link(link_fault, mode.link_error) {}
};

// Whether `name` is a private name a writer makes its new partial file under.
bool private_name(const std::string& name) {
  return name.size() == 31 && name.rfind(".vinlo-partial-", 0) == 0 &&
         name.find_first_not_of("0123456789abcdef", 15) == std::string::npos;
}

TEST(PartialFileFaults, AFailedLockOrEmptyingLeavesOnlyWhatWasThere) {
  struct Case {
    const char* what;
    Fault& fault;
    int number;
    std::string refusal;  // the message's start, before the partial file's name
  };
  // fstat fails only on the partial file: the scratch file is made and
  // looked at first.
  const Case faults[] = {{"flock ENOLCK", flock_fault, ENOLCK, "cannot lock '"},
                         {"ftruncate EIO", ftruncate_fault, EIO, "cannot truncate '"},
                         {"fstat EIO", fstat_fault, EIO, "cannot stat '"}};
  enum class Before { nothing, target, leftover };
  for (const Case& fault : faults) {
    for (const bool through_writer : {false, true}) {
      for (const Before before : {Before::nothing, Before::target, Before::leftover}) {
        SCOPED_TRACE(std::string(fault.what) + (through_writer ? ", FileWriter" : ", write_file") +
                     (before == Before::nothing  ? ", nothing there"
                      : before == Before::target ? ", the target there"
                                                 : ", a dead writer's partial file there"));
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        const std::string target = dir.file("t.vinlo");
        const std::string partial = target + ".vinlo-partial";
        std::vector<std::string> left;
        if (before == Before::target) {
          put(target, "old contents");
          left = {"t.vinlo"};
        } else if (before == Before::leftover) {
          put(partial, "a dead writer's bytes");
          left = {"t.vinlo.vinlo-partial"};
        }
        Status st;
        if (through_writer) {
          WriteOptions o;
          o.scratch_path = dir.file("scratch");
          FileWriter writer;
          {
            Failing failing(fault.fault, fault.number, -1, ".vinlo-partial");
            st = writer.begin(o, target);
          }
          // The partial file went with the failed begin; the scratch file
          // goes with the writer.
          std::vector<std::string> now = left;
          now.insert(now.begin(), "scratch");
          EXPECT_EQ(dir.entries(), now);
          EXPECT_EQ(writer.finish().message,
                    "FileWriter::finish after begin() failed; this writer will write no file");
        } else {
          Failing failing(fault.fault, fault.number, -1, ".vinlo-partial");
          st = write_file(target, std::vector<uint8_t>(100, 1));
        }
        EXPECT_EQ(st.code, Code::Malformed);
        EXPECT_EQ(st.message,
                  fault.refusal + partial + "': " + std::strerror(fault.number));
        EXPECT_EQ(dir.entries(), left);
        if (before == Before::target) {
          EXPECT_EQ(contents(target), "old contents");
        } else if (before == Before::leftover) {
          EXPECT_EQ(contents(partial), "a dead writer's bytes");
        }
      }
    }
  }
}

// Writer A makes its partial file; before A has locked it, writer B finds
// the partial name taken, takes the file for a dead writer's and locks it;
// then A's lock fails for a reason of its own. The file is B's now: A fails
// without touching it, and B's write goes through. Also where the folder's
// file system cannot rename without replacing and the file takes the
// partial name by a link.
TEST(PartialFileFaults, AWriterThatFailsLeavesAnotherWritersPartialFile) {
  const auto race = [](bool by_link, bool a_through_writer) {
    SCOPED_TRACE(std::string(by_link ? "by link" : "by rename") +
                 (a_through_writer ? ", A a FileWriter" : ", A write_file"));
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string target = dir.file("t.vinlo");
    const std::string partial = target + ".vinlo-partial";
    put(target, "old contents");
    Failing no_rename(rename_fault, by_link ? EINVAL : 0);
    FileWriter b;
    Status b_began = Status(Code::Malformed, "B never began");
    flock_fault.first = [&] {
      b_began = b.begin(staged_in(dir.file("b-scratch")), target);
      flock_fault.error = ENOLCK;
    };
    Status a;
    if (a_through_writer) {
      FileWriter writer;
      a = writer.begin(staged_in(dir.file("a-scratch")), target);
    } else {
      a = write_file(target, std::vector<uint8_t>(100, 1));
    }
    flock_fault = Fault{};
    ASSERT_TRUE(b_began.ok()) << b_began.message;
    EXPECT_EQ(a.message, "cannot lock '" + partial + "': " + std::strerror(ENOLCK));
    ASSERT_TRUE(b.add_row_group(rows(7)).ok());
    const Status b_finished = b.finish();
    EXPECT_TRUE(b_finished.ok()) << b_finished.message;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.vinlo"});
    std::vector<uint8_t> read;
    ASSERT_TRUE(read_file(target, &read).ok());
    CxxMorsel back;
    ASSERT_TRUE(read_morsel(read.data(), read.size(), 0, ReadOptions{}, &back).ok());
    ASSERT_EQ(back.columns.size(), 1u);
    EXPECT_EQ(back.columns[0].view.length, 3u);
  };
  for (const bool by_link : {false, true}) {
    for (const bool a_through_writer : {false, true}) race(by_link, a_through_writer);
  }
}

// A folder whose file system can neither rename without replacing nor link
// (some FUSE file systems) is still written to: the partial file is made at
// its own name. A failure once the call holds it locked leaves nothing.
TEST(PartialFileFaults, AFolderThatCanNeitherRenameWithoutReplacingNorLinkIsWritten) {
  for (const bool through_writer : {false, true}) {
    for (const bool emptying_fails : {false, true}) {
      SCOPED_TRACE(std::string(through_writer ? "FileWriter" : "write_file") +
                   (emptying_fails ? ", emptying fails" : ""));
      TempDir dir;
      ASSERT_FALSE(dir.path().empty());
      const std::string target = dir.file("t.vinlo");
      put(target, "old contents");
      Failing no_rename(rename_fault, EINVAL);
      Failing no_link(link_fault, EPERM);
      Failing no_emptying(ftruncate_fault, emptying_fails ? EIO : 0, -1, ".vinlo-partial");
      Status written;
      if (through_writer) {
        FileWriter writer;
        written = writer.begin(staged_in(dir.file("scratch")), target);
        if (written.ok()) written = writer.add_row_group(rows(7));
        if (written.ok()) written = writer.finish();
      } else {
        written = write_file(target, std::vector<uint8_t>(100, 1));
      }
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.vinlo"});
      if (emptying_fails) {
        EXPECT_EQ(written.message,
                  "cannot truncate '" + target + ".vinlo-partial': " + std::strerror(EIO));
        EXPECT_EQ(contents(target), "old contents");
      } else {
        EXPECT_TRUE(written.ok()) << written.message;
        EXPECT_NE(contents(target), "old contents");
      }
    }
  }
}

// A close that fails (a write error the file system deferred to it, or an
// interrupted close) fails the write while the target is still as it was:
// the close comes before the rename. The partial file goes too.
TEST(PartialFileFaults, AFailedCloseLeavesTheTargetAsItWas) {
  for (const int number : {EIO, ENOSPC, EINTR}) {
    for (const bool through_writer : {false, true}) {
      for (const bool target_there : {false, true}) {
        SCOPED_TRACE(std::string(std::strerror(number)) +
                     (through_writer ? ", FileWriter" : ", write_file") +
                     (target_there ? ", the target there" : ", no target"));
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        const std::string target = dir.file("t.vinlo");
        const std::string partial = target + ".vinlo-partial";
        std::vector<std::string> left;
        if (target_there) {
          put(target, "old contents");
          left = {"t.vinlo"};
        }
        Status st;
        {
          FileWriter writer;
          if (through_writer) {
            ASSERT_TRUE(writer.begin(staged_in(dir.file("scratch")), target).ok());
            ASSERT_TRUE(writer.add_row_group(rows(1)).ok());
          }
          Failing failing(close_fault, number, 1, dir.path());
          st = through_writer ? writer.finish() : write_file(target, std::vector<uint8_t>(100, 1));
        }
        EXPECT_EQ(st.message, "cannot close '" + partial + "': " + std::strerror(number));
        EXPECT_EQ(dir.entries(), left);
        if (target_there) {
          EXPECT_EQ(contents(target), "old contents");
        }
      }
    }
  }
}

// The scratch and partial files are deleted by name once the name is seen to
// hold the file still open; a look at the name, or at the open file, that
// fails once is made again, after a finished write as after a failed or
// abandoned one.
TEST(PartialFileFaults, OneFailedLookLeavesNoFileBehind) {
  enum class When { finished, dropped, write_file_failed };
  struct Case {
    const char* what;
    When when;
    Fault& look;            // lstat looks at the name, fstat at the open file
    const char* looked_at;  // the name whose look fails
  };
  const Case cases[] = {
      {"a finished FileWriter, its scratch file", When::finished, lstat_fault, "scratch"},
      {"a FileWriter dropped before finish, its scratch file", When::dropped, lstat_fault,
       "scratch"},
      {"a FileWriter dropped before finish, its partial file", When::dropped, lstat_fault,
       "t.vinlo.vinlo-partial"},
      {"a failed write_file, its partial file", When::write_file_failed, lstat_fault,
       "t.vinlo.vinlo-partial"},
      {"a finished FileWriter, its open scratch file", When::finished, fstat_fault, "scratch"},
      {"a FileWriter dropped before finish, its open partial file", When::dropped, fstat_fault,
       "t.vinlo.vinlo-partial"},
  };
  for (const Case& c : cases) {
    for (const int number : {EIO, ENOMEM, EACCES}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::strerror(number));
      TempDir dir;
      ASSERT_FALSE(dir.path().empty());
      const std::string target = dir.file("t.vinlo");
      const std::string looked_at = dir.file(c.looked_at);
      if (c.when == When::write_file_failed) {
        // The look comes after the failed close.
        close_fault.error = EIO;
        close_fault.times = 1;
        close_fault.within = dir.path();
        close_fault.first = [&] {
          c.look.error = number;
          c.look.times = 1;
          c.look.within = looked_at;
        };
        EXPECT_FALSE(write_file(target, std::vector<uint8_t>(100, 1)).ok());
        EXPECT_EQ(c.look.times, 0);
        close_fault = Fault{};
        c.look = Fault{};
        EXPECT_EQ(dir.entries(), std::vector<std::string>{});
        continue;
      }
      {
        FileWriter writer;
        ASSERT_TRUE(writer.begin(staged_in(dir.file("scratch")), target).ok());
        ASSERT_TRUE(writer.add_row_group(rows(1)).ok());
        if (c.when == When::finished) {
          Failing failing(c.look, number, 1, looked_at);
          // The rename looks at the partial name only.
          EXPECT_TRUE(writer.finish().ok());
          EXPECT_EQ(c.look.times, 0);
        } else {
          c.look.error = number;
          c.look.times = 1;
          c.look.within = looked_at;
        }
      }
      if (c.when == When::dropped) {
        EXPECT_EQ(c.look.times, 0);
      }
      c.look = Fault{};
      EXPECT_EQ(dir.entries(), c.when == When::finished ? std::vector<std::string>{"t.vinlo"}
                                                         : std::vector<std::string>{});
    }
  }
}

// Writer B runs whole in the middle of writer A (write_file), at A's first
// call of one kind on a file whose name holds `within`, in each kind of
// folder. Where B finds A's file unlocked at the partial name (A made it
// there and has not locked it yet), B takes it for a dead writer's and
// commits it; A, once it holds the lock, finds the partial name no longer
// names its file and makes another, rather than write into the target that
// B's file now is. Where A holds the lock, B is refused as another writer,
// also while A's file has its private name and the partial name both.
TEST(PartialFileFaults, TwoWritersInEachKindOfFolder) {
  struct Case {
    const Mode& mode;
    const char* when;
    Fault& at;
    const char* within;
    bool a_out_of_space;  // A's writes fail with ENOSPC once B is done
    bool b_refused;
  };
  const Case cases[] = {
      {kModes[0], "before A locks its new file", flock_fault, "/.vinlo-partial-", false, false},
      {kModes[0], "while A writes", write_fault, ".vinlo-partial", false, true},
      {kModes[1], "before A locks its new file", flock_fault, "/.vinlo-partial-", false, false},
      {kModes[1], "between A's link and its private name's deletion", unlink_fault,
       "/.vinlo-partial-", false, true},
      {kModes[2], "before A locks the file it made at the partial name", flock_fault,
       "t.vinlo.vinlo-partial", false, false},
      {kModes[2], "before A locks the file it made at the partial name", flock_fault,
       "t.vinlo.vinlo-partial", true, false},
      {kModes[2], "while A writes", write_fault, ".vinlo-partial", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode.name) + ", B " + c.when +
                 (c.a_out_of_space ? ", A then out of space" : ""));
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string target = dir.file("t.vinlo");
    put(target, "old contents");
    InMode forced(c.mode);
    Status b_wrote = Status(Code::Malformed, "B never ran");
    Failing hook(c.at, 0, -1, c.within);
    c.at.first = [&] {
      FileWriter b;
      b_wrote = b.begin(staged_in(dir.file("b-scratch")), target);
      if (b_wrote.ok()) b_wrote = b.add_row_group(rows(7));
      if (b_wrote.ok()) b_wrote = b.finish();
      if (c.a_out_of_space) {
        write_fault.error = ENOSPC;
        write_fault.within = dir.path();
      }
    };
    const Status a = write_file(target, std::vector<uint8_t>(100, 'a'));
    write_fault = Fault{};
    if (c.b_refused) {
      EXPECT_EQ(b_wrote.message, "another writer is writing '" + target + "'");
    } else {
      EXPECT_TRUE(b_wrote.ok()) << b_wrote.message;
    }
    if (c.a_out_of_space) {
      EXPECT_EQ(a.message, "short write to '" + target + ".vinlo-partial': " +
                               std::strerror(ENOSPC));
      EXPECT_TRUE(holds_rows(target, 7));
    } else {
      EXPECT_TRUE(a.ok()) << a.message;
      EXPECT_EQ(contents(target), std::string(100, 'a'));
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.vinlo"});
  }
}

// A writer killed between any two of its calls, in each kind of folder,
// leaves the target as it was or holding the whole new file, and never makes
// it unwritable: the next write succeeds. What may stay after that is the
// private name of a writer killed before its file took the partial name.
TEST(PartialFileFaults, AWriterKilledAnywhereLeavesTheTargetWritable) {
  for (const Mode& mode : kModes) {
    InMode forced(mode);
    long points = 0;
    for (long at = 1;; ++at) {
      SCOPED_TRACE(std::string(mode.name) + ", killed at call " + std::to_string(at));
      TempDir dir;
      ASSERT_FALSE(dir.path().empty());
      const std::string target = dir.file("t.vinlo");
      put(target, "old contents");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        calls = 0;
        kill_at = at;
        (void)write_file(target, std::vector<uint8_t>(100, 'k'));
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (!WIFSIGNALED(status)) break;  // it ran to the end before call `at`
      ++points;
      const std::string left = contents(target);
      EXPECT_TRUE(left == "old contents" || left == std::string(100, 'k')) << left;
      const Status later = write_file(target, std::vector<uint8_t>(50, 'n'));
      EXPECT_TRUE(later.ok()) << later.message;
      EXPECT_EQ(contents(target), std::string(50, 'n'));
      std::vector<std::string> entries = dir.entries();
      if (entries.size() == 2 && private_name(entries[0])) entries.erase(entries.begin());
      EXPECT_EQ(entries, std::vector<std::string>{"t.vinlo"});
    }
    EXPECT_GT(points, 5);
  }
}

// Every name a path write makes goes when the write is given up or the name
// is discarded, however the write ended, though one deletion of it fails: a
// private name that a leftover or the folder's file system makes useless, a
// private file whose lock failed, a scratch file that could not be looked at.
TEST(PartialFileFaults, OneFailedDeletionLeavesNoFileBehind) {
  struct Case {
    const char* what;
    const Mode& mode;
    bool leftover;        // a dead writer's partial file is there
    bool through_writer;  // a FileWriter rather than write_file
    Fault* before;        // fails once before the deletion, on the same name
    const char* deleted;  // the name whose first deletion fails
    std::string refusal;  // "" for a write that succeeds
  };
  const std::string eio = std::strerror(EIO);
  const Case cases[] = {
      {"a leftover is there: the new file's private name", kModes[0], true, false, nullptr,
       "/.vinlo-partial-", ""},
      {"no hard links: the private name", kModes[2], false, false, nullptr, "/.vinlo-partial-",
       ""},
      {"no rename that does not replace: the private name after the link", kModes[1], false,
       false, nullptr, "/.vinlo-partial-", ""},
      {"a failed lock: the private name", kModes[0], false, false, &flock_fault,
       "/.vinlo-partial-", "cannot lock '%p': " + eio},
      {"a failed look at a new scratch file: its name", kModes[0], false, true, &fstat_fault,
       "/scratch", "cannot create scratch file '%s': " + eio},
  };
  for (const Case& c : cases) {
    for (const int number : {EIO, EBUSY}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::strerror(number));
      TempDir dir;
      ASSERT_FALSE(dir.path().empty());
      const std::string target = dir.file("t.vinlo");
      const std::string partial = target + ".vinlo-partial";
      const std::string scratch = dir.file("scratch");
      std::vector<std::string> left = {"t.vinlo"};
      put(target, "old contents");
      if (c.leftover) put(partial, "a dead writer's bytes");
      InMode forced(c.mode);
      Failing deletion(unlink_fault, number, 1, c.deleted);
      Fault unarmed;
      Failing failing(c.before ? *c.before : unarmed, EIO, 1, c.deleted);
      Status st;
      if (c.through_writer) {
        FileWriter writer;
        st = writer.begin(staged_in(scratch), target);
        if (st.ok()) st = writer.add_row_group(rows(1));
        if (st.ok()) st = writer.finish();
      } else {
        st = write_file(target, std::vector<uint8_t>(100, 'a'));
      }
      EXPECT_EQ(unlink_fault.times, 0);
      if (c.refusal.empty()) {
        EXPECT_TRUE(st.ok()) << st.message;
      } else {
        std::string refusal = c.refusal;
        const std::size_t at = refusal.find('%');
        refusal.replace(at, 2, refusal[at + 1] == 'p' ? partial : scratch);
        EXPECT_EQ(st.message, refusal);
        EXPECT_EQ(contents(target), "old contents");
      }
      EXPECT_EQ(dir.entries(), left);
    }
  }
}

// A look at a name or at the open file that fails from some call on, each of
// the calls in the folder counted, is no change of the name: the write fails
// at once with the look's own error and leaves no private name. A partial name
// is deleted only while it is seen to name the file, so one this call made and
// can no longer look at stays, for the next writer to reuse.
TEST(PartialFileFaults, ALookThatKeepsFailingFailsTheWriteWithItsError) {
  enum class Before { nothing, leftover, linked_leftover };
  struct Case {
    const char* what;
    const Mode& mode;
    Before before;
    Fault& look;
    int from;  // the first call that fails, counted from 1
    int number;
    std::string refusal;  // before the system's text; %p the partial name, %t the target
    std::vector<std::string> left;
  };
  const std::string dead = ".vinlo-partial-0123456789abcdef";
  const std::vector<std::string> target_only = {"t.vinlo"};
  const std::vector<std::string> with_partial = {"t.vinlo", "t.vinlo.vinlo-partial"};
  const std::vector<std::string> with_dead = {dead, "t.vinlo", "t.vinlo.vinlo-partial"};
  const Case cases[] = {
      {"the new file's private name, once locked", kModes[0], Before::nothing, lstat_fault, 1,
       EIO, "cannot stat '%p': ", target_only},
      {"the new file's private name, once locked", kModes[1], Before::nothing, lstat_fault, 1,
       EACCES, "cannot stat '%p': ", target_only},
      {"the partial name, before the rename", kModes[0], Before::nothing, lstat_fault, 2, EIO,
       "cannot rename into place '%t': ", with_partial},
      {"the file made at the partial name, once locked", kModes[2], Before::nothing, lstat_fault,
       2, EIO, "cannot stat '%p': ", with_partial},
      {"a leftover's name, before it is opened", kModes[0], Before::leftover, lstat_fault, 2, EIO,
       "cannot create '%p': ", with_partial},
      {"a leftover's name, once locked", kModes[0], Before::leftover, lstat_fault, 3, EIO,
       "cannot stat '%p': ", with_partial},
      {"a dead writer's private name, found in the folder", kModes[0], Before::linked_leftover,
       lstat_fault, 4, EIO, "cannot stat '%p': ", with_dead},
      {"a dead writer's private name, before it is deleted", kModes[0], Before::linked_leftover,
       lstat_fault, 5, EIO, "cannot create '%p': ", with_dead},
      {"the leftover, once the dead writer's name went", kModes[0], Before::linked_leftover,
       fstat_fault, 4, EIO, "cannot stat '%p': ", with_partial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + c.mode.name + ", from call " +
                 std::to_string(c.from) + " on");
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string target = dir.file("t.vinlo");
    const std::string partial = target + ".vinlo-partial";
    put(target, "old contents");
    if (c.before != Before::nothing) put(partial, "a dead writer's bytes");
    if (c.before == Before::linked_leftover) {
      ASSERT_EQ(::link(partial.c_str(), dir.file(dead).c_str()), 0);
    }
    Status st;
    {
      InMode forced(c.mode);
      Failing failing(c.look, c.number, -1, dir.path(), c.from - 1);
      st = write_file(target, std::vector<uint8_t>(100, 'a'));
    }
    std::string refusal = c.refusal;
    const std::size_t at = refusal.find('%');
    refusal.replace(at, 2, refusal[at + 1] == 'p' ? partial : target);
    EXPECT_EQ(st.code, Code::Malformed);
    EXPECT_EQ(st.message, refusal + std::strerror(c.number));
    EXPECT_EQ(dir.entries(), c.left);
    EXPECT_EQ(contents(target), "old contents");
    if (c.before != Before::nothing) {
      EXPECT_EQ(contents(partial), "a dead writer's bytes");
    }
  }
}

// A leftover with a second name is reused only once that name is found to be
// a dead writer's private name: a folder that cannot be listed fails the write
// with the listing's own error, and leaves everything as it was. A listing
// that ends is no failure, though a private name gone since it was listed
// left errno set on the way.
TEST(PartialFileFaults, AFolderThatCannotBeListedFailsTheWriteWithItsError) {
  const std::string dead = ".vinlo-partial-0123456789abcdef";
  const std::string gone = ".vinlo-partial-00000000000000ff";
  struct Case {
    const char* what;
    Fault& fault;
    int number;
    std::string within;  // the name its calls are on, in the folder ("": the folder)
    std::string second;  // the leftover's second name
    std::string reason;  // after "cannot create '<partial>': "
  };
  const Case cases[] = {
      {"opendir EACCES", opendir_fault, EACCES, "", dead, std::strerror(EACCES)},
      {"opendir EMFILE", opendir_fault, EMFILE, "", dead, std::strerror(EMFILE)},
      {"readdir EIO", readdir_fault, EIO, "", dead, std::strerror(EIO)},
      {"a private name gone, then the end", lstat_fault, ENOENT, gone, "another name",
       "it has 2 links, and emptying it would empty the file under its other names too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string target = dir.file("t.vinlo");
    const std::string partial = target + ".vinlo-partial";
    put(target, "old contents");
    put(partial, "a dead writer's bytes");
    put(dir.file(gone), "another writer's bytes");
    ASSERT_EQ(::link(partial.c_str(), dir.file(c.second).c_str()), 0);
    const std::vector<std::string> before = dir.entries();
    Status st;
    {
      Failing failing(c.fault, c.number, -1, c.within.empty() ? dir.path() : dir.file(c.within));
      st = write_file(target, std::vector<uint8_t>(100, 'a'));
    }
    EXPECT_EQ(st.code, Code::Malformed);
    EXPECT_EQ(st.message, "cannot create '" + partial + "': " + c.reason);
    EXPECT_EQ(dir.entries(), before);
    EXPECT_EQ(contents(target), "old contents");
    EXPECT_EQ(contents(partial), "a dead writer's bytes");
  }
}

}  // namespace
