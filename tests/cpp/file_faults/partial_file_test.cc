// Path writes whose partial file cannot be locked or emptied, through the
// link-time wrappers of flock and ftruncate (extra.cmake): the write fails,
// the target stays as it was, and the partial file goes if the failed call
// created it; one left by a dead writer and reused stays as it was found.
#include <errno.h>
#include <sys/types.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "vinlo/src/format.h"

namespace {

// The error number the wrapped call fails with; 0 passes it through.
std::atomic<int> flock_error{0};
std::atomic<int> ftruncate_error{0};

}  // namespace

extern "C" {
int __real_flock(int fd, int operation);
int __real_ftruncate(int fd, off_t length);

int __wrap_flock(int fd, int operation) {
  if (const int e = flock_error.load()) {
    errno = e;
    return -1;
  }
  return __real_flock(fd, operation);
}

int __wrap_ftruncate(int fd, off_t length) {
  if (const int e = ftruncate_error.load()) {
    errno = e;
    return -1;
  }
  return __real_ftruncate(fd, length);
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

// Makes one wrapped call fail for as long as it lives.
struct Failing {
  std::atomic<int>& error;
  Failing(std::atomic<int>& e, int number) : error(e) { error = number; }
  ~Failing() { error = 0; }
};

TEST(PartialFileFaults, AFailedLockOrEmptyingLeavesOnlyWhatWasThere) {
  struct Fault {
    const char* what;
    std::atomic<int>& error;
    int number;
    std::string refusal;  // the message's start, before the partial file's name
  };
  const Fault faults[] = {{"flock ENOLCK", flock_error, ENOLCK, "cannot lock '"},
                          {"ftruncate EIO", ftruncate_error, EIO, "cannot truncate '"}};
  enum class Before { nothing, target, leftover };
  for (const Fault& fault : faults) {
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
            Failing failing(fault.error, fault.number);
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
          Failing failing(fault.error, fault.number);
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

}  // namespace
