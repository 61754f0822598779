// Path writes whose file-system calls fail, through the link-time wrappers of
// flock, ftruncate, fstat, close, lstat, renameat2 and link (extra.cmake): the write
// fails, the target stays as it was, and nothing the failed call made is left
// behind; a partial file left by a dead writer and reused stays as it was
// found, and another writer's partial file is never touched. Cleanup that
// looks at a name is not undone by one failed look.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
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
  std::string within;   // only calls on a file whose name holds this ("": all)
  std::function<void()> first;  // run once, before the first call it matches

  // Whether this call fails; sets errno when it does.
  bool strikes(const std::string& name) {
    if (error == 0 && !first) return false;
    if (!within.empty() && name.find(within) == std::string::npos) return false;
    if (first) std::exchange(first, nullptr)();
    if (error == 0 || times == 0) return false;
    if (times > 0) --times;
    errno = error;
    return true;
  }
};

Fault flock_fault, ftruncate_fault, fstat_fault, close_fault, lstat_fault, rename_fault, link_fault;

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

int __wrap_flock(int fd, int operation) {
  return flock_fault.strikes(fd_name(fd)) ? -1 : __real_flock(fd, operation);
}

int __wrap_ftruncate(int fd, off_t length) {
  return ftruncate_fault.strikes(fd_name(fd)) ? -1 : __real_ftruncate(fd, length);
}

int __wrap_fstat(int fd, struct stat* st) {
  return fstat_fault.strikes(fd_name(fd)) ? -1 : __real_fstat(fd, st);
}

// Linux closes the descriptor even when close reports a failure.
int __wrap_close(int fd) {
  if (close_fault.error == 0 && !close_fault.first) return __real_close(fd);
  const bool strikes = close_fault.strikes(fd_name(fd));
  const int saved = errno;
  const int r = __real_close(fd);
  if (!strikes) return r;
  errno = saved;
  return -1;
}

int __wrap_lstat(const char* path, struct stat* st) {
  return lstat_fault.strikes(path) ? -1 : __real_lstat(path, st);
}

int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return rename_fault.strikes(to) ? -1 : __real_renameat2(from_dir, from, to_dir, to, flags);
}

int __wrap_link(const char* from, const char* to) {
  return link_fault.strikes(to) ? -1 : __real_link(from, to);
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
  Failing(Fault& f, int number, int times = -1, std::string within = "") : fault(f) {
    fault.error = number;
    fault.times = times;
    fault.within = std::move(within);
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
// hold the file still open; a look at the name that fails once is made
// again, after a finished write as after a failed or abandoned one.
TEST(PartialFileFaults, OneFailedLookLeavesNoFileBehind) {
  enum class When { finished, dropped, write_file_failed };
  struct Case {
    const char* what;
    When when;
    const char* looked_at;  // the name whose look fails
  };
  const Case cases[] = {
      {"a finished FileWriter, its scratch file", When::finished, "scratch"},
      {"a FileWriter dropped before finish, its scratch file", When::dropped, "scratch"},
      {"a FileWriter dropped before finish, its partial file", When::dropped,
       "t.vinlo.vinlo-partial"},
      {"a failed write_file, its partial file", When::write_file_failed, "t.vinlo.vinlo-partial"},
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
          lstat_fault.error = number;
          lstat_fault.times = 1;
          lstat_fault.within = looked_at;
        };
        EXPECT_FALSE(write_file(target, std::vector<uint8_t>(100, 1)).ok());
        EXPECT_EQ(lstat_fault.times, 0);
        close_fault = Fault{};
        lstat_fault = Fault{};
        EXPECT_EQ(dir.entries(), std::vector<std::string>{});
        continue;
      }
      {
        FileWriter writer;
        ASSERT_TRUE(writer.begin(staged_in(dir.file("scratch")), target).ok());
        ASSERT_TRUE(writer.add_row_group(rows(1)).ok());
        if (c.when == When::finished) {
          Failing failing(lstat_fault, number, 1, looked_at);
          // The rename looks at the partial name only.
          EXPECT_TRUE(writer.finish().ok());
          EXPECT_EQ(lstat_fault.times, 0);
        } else {
          lstat_fault.error = number;
          lstat_fault.times = 1;
          lstat_fault.within = looked_at;
        }
      }
      if (c.when == When::dropped) {
        EXPECT_EQ(lstat_fault.times, 0);
      }
      lstat_fault = Fault{};
      EXPECT_EQ(dir.entries(), c.when == When::finished ? std::vector<std::string>{"t.vinlo"}
                                                         : std::vector<std::string>{});
    }
  }
}

}  // namespace
