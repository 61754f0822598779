#include "vinlo/src/common/file_io.h"

#include <gtest/gtest.h>

#include "testing/non_regular_files.h"
#include "testing/temp_dir.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace vinlo {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }

  std::string path(const std::string& name) const { return tmp_.file(name); }

  static Bytes slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void put(const std::string& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::vector<std::string> listing() const { return tmp_.entries(); }

  testing_support::TempDir tmp_;
};

TEST_F(FileIoTest, WritesThroughThePartialFileAndReplacesTheTarget) {
  const std::string target = path("out.vinlo");
  put(target, Bytes(500, 0xEE));
  Bytes image(104);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(write_file(target, image).ok());
  EXPECT_EQ(slurp(target), image);
  EXPECT_EQ(listing(), std::vector<std::string>{"out.vinlo"});

  Bytes back;
  const Status s = read_file(target, &back);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(back, image);
}

TEST_F(FileIoTest, EmptyImageGivesAnEmptyFile) {
  const std::string target = path("empty.vinlo");
  ASSERT_TRUE(write_file(target, {}).ok());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(listing().size(), 1u);
}

TEST_F(FileIoTest, MissingDirectoryFailsAndLeavesNothing) {
  const std::string target = path("missing/out.vinlo");
  const Status s = write_file(target, Bytes(10, 1));
  EXPECT_EQ(s.code, Code::Malformed);
  EXPECT_EQ(s.message, "cannot create '" + target + ".vinlo-partial': " + std::strerror(ENOENT));
  EXPECT_TRUE(listing().empty());
}

// The partial name is predictable, so anything may be planted there. It is
// refused without being opened (a FIFO would hold the writer until a reader
// came, a device's driver would run, a link would redirect the write) and left
// as it was.
TEST_F(FileIoTest, WhatIsNotARegularFileAtThePartialNameIsRefusedUnopened) {
  const std::string target = path("out.vinlo");
  const std::string partial = target + kPartialSuffix;
  const Bytes victim_bytes = {'k', 'e', 'e', 'p'};
  put(path("victim"), victim_bytes);
  const auto link_to = [&](const std::string& named) {
    return ::symlink(named.c_str(), partial.c_str()) == 0 ? "symbolic link" : "";
  };
  const std::vector<std::pair<std::string, std::function<std::string()>>> plants = {
      {"device", [&] { return testing_support::make_non_regular_file(partial, "device"); }},
      {"fifo", [&] { return testing_support::make_non_regular_file(partial, "fifo"); }},
      {"socket", [&] { return testing_support::make_non_regular_file(partial, "socket"); }},
      {"directory", [&] { return testing_support::make_non_regular_file(partial, "directory"); }},
      {"link to a regular file", [&] { return link_to(path("victim")); }},
      {"dangling link", [&] { return link_to(path("nowhere")); }},
  };
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    const std::string kind = plant();
    ASSERT_FALSE(kind.empty());
    const unsigned type = testing_support::file_type(partial);
    const std::vector<std::string> before = listing();
    const testing_support::GuardedResult r =
        testing_support::returns_within(5, [&] { return write_file(target, Bytes(200, 7)); });
    EXPECT_TRUE(r.returned) << "write_file did not return";
    EXPECT_EQ(r.code, static_cast<int>(Code::Malformed));
    EXPECT_EQ(r.message, "cannot create '" + partial + "': it is a " + kind + ", not a regular file");
    EXPECT_EQ(testing_support::file_type(partial), type);
    EXPECT_EQ(listing(), before);
    fs::remove_all(partial);
  }
  EXPECT_EQ(slurp(path("victim")), victim_bytes);
}

// The target is judged again at the rename, by the routine write_file and the
// path writer share: what came to hold the name while the partial file was
// written is refused and left as it was, and the partial file stays for its
// writer to delete under its lock.
TEST_F(FileIoTest, TheTargetIsJudgedAgainAtTheRename) {
  const std::string target = path("out.vinlo");
  const std::string partial = target + kPartialSuffix;
  for (const char* sort : {"device", "fifo", "socket", "directory"}) {
    SCOPED_TRACE(sort);
    put(target, Bytes{'o', 'l', 'd'});
    PartialFile file;
    ASSERT_TRUE(file.open_partial(target, 0644).ok());
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    ASSERT_TRUE(fs::remove(target));
    const std::string kind = testing_support::make_non_regular_file(target, sort);
    ASSERT_FALSE(kind.empty());
    const unsigned type = testing_support::file_type(target);
    const Status s = rename_into_place(file.fd(), partial, target);
    EXPECT_EQ(s.code, Code::Malformed);
    EXPECT_EQ(s.message, "cannot replace '" + target + "': it is a " + kind + ", not a regular file");
    EXPECT_EQ(testing_support::file_type(target), type);
    EXPECT_EQ(slurp(partial), (Bytes{'n', 'e', 'w'}));
    file.abandon();
    EXPECT_FALSE(fs::exists(partial));
    fs::remove_all(target);
  }
  // A regular file or nothing at all is replaced.
  for (const bool existing : {true, false}) {
    if (existing) put(target, Bytes{'o', 'l', 'd'});
    PartialFile file;
    ASSERT_TRUE(file.open_partial(target, 0644).ok());
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    ASSERT_TRUE(rename_into_place(file.fd(), partial, target).ok());
    file.abandon();
    EXPECT_EQ(slurp(target), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(listing(), std::vector<std::string>{"out.vinlo"});
    fs::remove(target);
  }
}

// rename(2) moves whatever the partial name holds by then. Should the locked
// file have been renamed away and something else put in its place, the
// rename is refused: the target stays as it was, and what was put there is
// neither moved nor deleted by the cleanup that follows.
TEST_F(FileIoTest, APartialNameSwappedBeforeTheRenameIsRefused) {
  const std::string target = path("out.vinlo");
  const std::string partial = target + kPartialSuffix;
  const std::string moved = path("moved");
  put(path("victim"), Bytes{'k', 'e', 'e', 'p'});
  const std::vector<std::pair<std::string, std::function<bool()>>> plants = {
      {"fifo", [&] { return testing_support::make_non_regular_file(partial, "fifo") == "FIFO"; }},
      {"symlink", [&] { return ::symlink(path("victim").c_str(), partial.c_str()) == 0; }},
      {"stale regular file",
       [&] {
         put(partial, Bytes{'s', 't', 'a', 'l', 'e'});
         return true;
       }},
      {"device",
       [&] {
         return testing_support::make_non_regular_file(partial, "device") == "character device";
       }},
  };
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    if (what == "device" && ::geteuid() != 0) continue;  // only root makes device nodes
    put(target, Bytes{'o', 'l', 'd'});
    PartialFile file;
    ASSERT_TRUE(file.open_partial(target, 0644).ok());
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    ASSERT_EQ(::rename(partial.c_str(), moved.c_str()), 0);
    ASSERT_TRUE(plant());
    struct stat planted;
    ASSERT_EQ(::lstat(partial.c_str(), &planted), 0);
    const Status s = rename_into_place(file.fd(), partial, target);
    EXPECT_EQ(s.code, Code::Malformed);
    EXPECT_EQ(s.message, "cannot rename into place '" + target + "': the partial file '" +
                             partial + "' was replaced while it was written");
    EXPECT_EQ(file.abandon(), 0);
    struct stat after;
    ASSERT_EQ(::lstat(partial.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(testing_support::file_type(target), unsigned{S_IFREG});
    EXPECT_EQ(slurp(target), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(slurp(moved), (Bytes{'n', 'e', 'w'}));
    fs::remove(partial);
    fs::remove(moved);
  }
  EXPECT_EQ(slurp(path("victim")), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(listing(), (std::vector<std::string>{"out.vinlo", "victim"}));
}

// Renaming onto what is not a regular file would replace a device, a FIFO, a
// socket or a directory (the system's null device, given its path): such a
// target is refused before anything is written, judged through a symlink.
TEST_F(FileIoTest, TargetThatIsNotARegularFileIsRefusedBeforeAnythingIsWritten) {
  const std::vector<testing_support::NonRegularFile> specials =
      testing_support::make_non_regular_files(tmp_.path());
  ASSERT_GE(specials.size(), 4u);
  const std::vector<std::string> before = listing();
  for (const testing_support::NonRegularFile& special : specials) {
    SCOPED_TRACE(special.name);
    const std::string target = path(special.name);
    const unsigned type = testing_support::file_type(target);
    const Status s = write_file(target, Bytes(200, 7));
    EXPECT_EQ(s.code, Code::Malformed);
    EXPECT_EQ(s.message,
              "cannot replace '" + target + "': it is a " + special.kind + ", not a regular file");
    EXPECT_EQ(testing_support::file_type(target), type);
    EXPECT_EQ(listing(), before);
  }
  EXPECT_TRUE(fs::is_directory(path("directory/inside")));
}

// A symlink to a regular file is replaced by the new file; what it named is
// left as it was.
TEST_F(FileIoTest, SymlinkToARegularFileIsReplaced) {
  const std::string named = path("named");
  put(named, Bytes{'o', 'l', 'd'});
  const std::string target = path("out.vinlo");
  ASSERT_EQ(symlink(named.c_str(), target.c_str()), 0);
  ASSERT_TRUE(write_file(target, Bytes(104, 9)).ok());
  EXPECT_EQ(testing_support::file_type(target), unsigned{S_IFREG});
  EXPECT_EQ(slurp(target), Bytes(104, 9));
  EXPECT_EQ(slurp(named), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(listing(), (std::vector<std::string>{"named", "out.vinlo"}));
}

TEST_F(FileIoTest, ReadRefusesFilesBelowTheSmallestWellFormedSize) {
  const std::string small = path("small");
  put(small, Bytes(103, 0));
  Bytes out = {1, 2, 3};
  const Status s = read_file(small, &out);
  EXPECT_EQ(s.code, Code::Truncated);
  EXPECT_EQ(s.message, "'" + small + "' is 103 bytes; the smallest well-formed .vinlo file is 104");
  EXPECT_EQ(out, (Bytes{1, 2, 3}));

  const std::string enough = path("enough");
  put(enough, Bytes(104, 0x5A));
  ASSERT_TRUE(read_file(enough, &out).ok());
  EXPECT_EQ(out, Bytes(104, 0x5A));
}

TEST_F(FileIoTest, ReadFailures) {
  const std::string missing = path("nope");
  Bytes out = {9};
  Status s = read_file(missing, &out);
  EXPECT_EQ(s.code, Code::Malformed);
  EXPECT_EQ(s.message, "cannot open '" + missing + "': " + std::strerror(ENOENT));
  EXPECT_EQ(out, Bytes{9});

  s = read_file(missing, nullptr);
  EXPECT_EQ(s.code, Code::Malformed);
  EXPECT_EQ(s.message, "read_file: out is null");

  // A directory must fail as a file error, not size a buffer from the
  // bogus end position some file systems report for it.
  s = read_file(tmp_.path(), &out);
  EXPECT_EQ(s.code, Code::Malformed);
  EXPECT_EQ(s.message, "cannot open '" + tmp_.path() + "': " + std::strerror(EISDIR));
}

TEST(IoErrorTest, FormatsActionPathAndSystemTextAndCutsAt511) {
  errno = EACCES;
  Status s = io_error("cannot create", "/x/y");
  EXPECT_EQ(s.code, Code::Malformed);
  EXPECT_EQ(s.message, std::string("cannot create '/x/y': ") + std::strerror(EACCES));

  const std::string long_path(700, 'p');
  s = io_error("write failed on", long_path, ENOSPC);
  EXPECT_EQ(s.message, ("write failed on '" + long_path).substr(0, 511));
}

}  // namespace
}  // namespace vinlo
