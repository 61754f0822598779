// Two writers on one target path: one of them wins and the target is its
// complete file; the other is refused, or wins later, but never mixes its
// bytes into the winner's. A partial file another writer holds is left alone,
// and one left behind by a dead writer is reused when this user owns it under
// one name.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/column_builders.h"
#include "vinlo/src/common/file_io.h"
#include "vinlo/src/write/file_writer.h"
#include "writer_test_support.h"

namespace {

using namespace vinlo;
using Bytes = std::vector<uint8_t>;
using writer_test::file_bytes;
using writer_test::TempDir;

// Large enough that two writers started together overlap.
CxxMorsel table(int64_t seed) {
  std::vector<int64_t> values(300000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = seed * 1000003 + int64_t(i) * (seed + 2);
  return builders::morsel({{"v", builders::dense<int64_t>(INT64, values)}});
}

WriteOptions options(const std::string& scratch) {
  WriteOptions o;
  o.created_at_unix_us = 1765700000000000ull;
  o.scratch_path = scratch;
  return o;
}

Bytes expected_file(int64_t seed) {
  Bytes out;
  EXPECT_TRUE(write_morsel(table(seed), options(""), &out).ok());
  return out;
}

Status write_table(const std::string& target, const std::string& scratch, int64_t seed) {
  FileWriter w;
  VINLO_RETURN_IF_ERROR(w.begin(options(scratch), target));
  VINLO_RETURN_IF_ERROR(w.add_row_group(table(seed)));
  return w.finish();
}

// Runs `body(i)` in two child processes released at the same moment; true
// for each child whose body succeeded.
template <class Body>
std::vector<bool> race(Body body) {
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = ::fork();
    if (pids[i] == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns once the parent closes the gate
      ::_exit(body(i) ? 0 : 1);
    }
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<bool> won(2);
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    won[i] = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return won;
}

TEST(TwoWriters, TheTargetIsAlwaysOneWinnersWholeFile) {
  TempDir dir;
  const std::string target = dir.file("t.vinlo");
  const Bytes files[2] = {expected_file(1), expected_file(2)};
  const Bytes blobs[2] = {Bytes(3 << 20, 0x11), Bytes(3 << 20, 0x22)};
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    ::unlink(target.c_str());
    // Half the trials through the writer, half through write_file.
    const bool whole = trial % 2 == 1;
    const std::vector<bool> won = race([&](int i) {
      if (whole) return write_file(target, blobs[i]).ok();
      return write_table(target, dir.file("scratch" + std::to_string(i)), i + 1).ok();
    });
    const Bytes got = file_bytes(target);
    const Bytes* expected = whole ? blobs : files;
    ASSERT_TRUE(won[0] || won[1]) << "neither writer finished";
    // Both may win when one finished before the other began.
    const bool is0 = got == expected[0], is1 = got == expected[1];
    EXPECT_TRUE((is0 && won[0]) || (is1 && won[1]))
        << "target holds " << got.size() << " bytes; winners " << won[0] << won[1];
    EXPECT_EQ(::access((target + kPartialSuffix).c_str(), F_OK), -1);
  }
}

TEST(TwoWriters, AHeldPartialFileIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::string target = dir.file("t.vinlo");
  const std::string partial = target + kPartialSuffix;
  writer_test::write_text(partial, "another writer's bytes");
  const int held = ::open(partial.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string refused = "another writer is writing '" + target + "'";

  Status s = write_file(target, Bytes(64, 1));
  EXPECT_EQ(s.message, refused);
  FileWriter w;
  s = w.begin(options(dir.file("scratch")), target);
  EXPECT_EQ(s.message, refused);
  EXPECT_EQ(file_bytes(partial), Bytes({'a', 'n', 'o', 't', 'h', 'e', 'r', ' ', 'w', 'r', 'i',
                                        't', 'e', 'r', '\'', 's', ' ', 'b', 'y', 't', 'e', 's'}));
  EXPECT_EQ(::access(target.c_str(), F_OK), -1);
  ::close(held);
}

TEST(TwoWriters, AStalePartialFileIsReused) {
  TempDir dir;
  const std::string target = dir.file("t.vinlo");
  const std::string partial = target + kPartialSuffix;
  // Left by a writer that died: longer than what comes next, and unlocked.
  writer_test::write_text(partial, std::string(5 << 20, 'x'));
  ASSERT_TRUE(write_table(target, dir.file("scratch"), 3).ok());
  EXPECT_EQ(file_bytes(target), expected_file(3));
  writer_test::write_text(partial, std::string(100, 'x'));
  ASSERT_TRUE(write_file(target, Bytes(10, 7)).ok());
  EXPECT_EQ(file_bytes(target), Bytes(10, 7));
  EXPECT_EQ(::access(partial.c_str(), F_OK), -1);
}

// A regular file at the partial name is emptied and becomes the target, so
// only a leftover of this user's that no other name leads to is reused: a
// hard link to the target would empty the target at begin, and a file
// another user planted in a sticky folder would make the target theirs.
// Either is refused, by write_file and by a path writer abandoned after its
// refused begin, and the target keeps its bytes and its inode.
TEST(TwoWriters, ALeftoverIsReusedOnlyWhenThisUserOwnsItUnderOneName) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& target, const std::string& partial)> plant;
    std::string reason;  // after "cannot create '<partial>': "
    bool root_only;      // only root gives a file away
  };
  const std::vector<Case> cases = {
      {"a hard link to the target",
       [](const std::string& target, const std::string& partial) {
         return ::link(target.c_str(), partial.c_str()) == 0;
       },
       "it has 2 links, and emptying it would empty the file under its other names too", false},
      {"a file of another user in a sticky folder",
       [](const std::string&, const std::string& partial) {
         writer_test::write_text(partial, "planted");
         return ::chown(partial.c_str(), 65534, 65534) == 0;
       },
       "it is owned by uid 65534, not by this writer (uid 0)", true},
  };
  for (const Case& c : cases) {
    if (c.root_only && ::geteuid() != 0) continue;
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (whole ? ", write_file" : ", path writer"));
      TempDir dir;  // private: nobody else reaches the sticky folder inside
      const std::string folder = dir.file("shared");
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
      const std::string target = folder + "/t.vinlo";
      const std::string partial = target + kPartialSuffix;
      writer_test::write_text(target, "the old table");
      ASSERT_TRUE(c.plant(target, partial));
      struct stat before, planted;
      ASSERT_EQ(::lstat(target.c_str(), &before), 0);
      ASSERT_EQ(::lstat(partial.c_str(), &planted), 0);
      Status s;
      if (whole) {
        s = write_file(target, Bytes(64, 1));
      } else {
        FileWriter w;
        s = w.begin(options(dir.file("scratch")), target);
      }
      EXPECT_EQ(s.code, Code::Malformed);
      EXPECT_EQ(s.message, "cannot create '" + partial + "': " + c.reason);
      struct stat after;
      ASSERT_EQ(::lstat(target.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, before.st_uid);
      const Bytes kept = file_bytes(target);
      EXPECT_EQ(std::string(kept.begin(), kept.end()), "the old table");
      ASSERT_EQ(::lstat(partial.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, planted.st_ino);
      EXPECT_EQ(after.st_size, planted.st_size);
      EXPECT_EQ(::access(dir.file("scratch").c_str(), F_OK), -1);
    }
  }
}

// Where the folder's file system has no rename that does not replace, a new
// partial file takes the partial name by a hard link and its private name goes
// after it: a writer killed in between leaves the partial file under two
// names. The next writer deletes the private name and reuses the file, so the
// target stays writable; a second name of any other kind, or a third, still
// has the file refused and left as it was.
TEST(TwoWriters, ADeadWritersPrivateNameGoesAndItsPartialFileIsReused) {
  struct Case {
    const char* what;
    std::vector<std::string> names;  // the partial file's other names, in the folder
    std::string reason;              // after "cannot create '<partial>': "; "" when reused
  };
  const std::string two = "it has 2 links, and emptying it would empty the file under its other "
                          "names too";
  const Case cases[] = {
      {"a private name", {".vinlo-partial-0123456789abcdef"}, ""},
      {"a private name and the target",
       {".vinlo-partial-0123456789abcdef", "t.vinlo"},
       "it has 3 links, and emptying it would empty the file under its other names too"},
      {"a private name in another folder", {"other/.vinlo-partial-0123456789abcdef"}, two},
      {"a name like a private name", {".vinlo-partial-0123456789ABCDEF"}, two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("other").c_str(), 0755), 0);
    const std::string target = dir.file("t.vinlo");
    const std::string partial = target + kPartialSuffix;
    writer_test::write_text(partial, "a dead writer's bytes");
    for (const std::string& name : c.names) {
      ASSERT_EQ(::link(partial.c_str(), dir.file(name).c_str()), 0);
    }
    const std::vector<std::string> before = dir.entries();
    const Status s = write_file(target, Bytes(64, 1));
    if (c.reason.empty()) {
      EXPECT_TRUE(s.ok()) << s.message;
      EXPECT_EQ(file_bytes(target), Bytes(64, 1));
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"other", "t.vinlo"}));
    } else {
      EXPECT_EQ(s.message, "cannot create '" + partial + "': " + c.reason);
      EXPECT_EQ(dir.entries(), before);
      const Bytes kept = file_bytes(partial);
      EXPECT_EQ(std::string(kept.begin(), kept.end()), "a dead writer's bytes");
    }
  }
}

}  // namespace
