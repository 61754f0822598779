// Files that are not regular files, made inside a test's own directory, for
// the writers' refusal to open or replace them. The device is a private node
// with the null device's numbers, so that nothing written to it by mistake
// goes anywhere; without the right to make one (not root) a FIFO stands in.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

struct NonRegularFile {
  std::string name;  // entry in the directory
  std::string kind;  // the word a refusal names it by
};

// lstat's file type of `path`, or 0 when there is none.
inline unsigned file_type(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// Makes `path` a "device" (or a FIFO), a "fifo", a "socket" or a non-empty
// "directory"; returns the word a refusal names it by, or "" when it could
// not be made.
inline std::string make_non_regular_file(const std::string& path, const std::string& sort) {
  if (sort == "device") {
    if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) return "character device";
    return ::mkfifo(path.c_str(), 0600) == 0 ? "FIFO" : "";
  }
  if (sort == "fifo") return ::mkfifo(path.c_str(), 0600) == 0 ? "FIFO" : "";
  if (sort == "socket") {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return "";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return "";
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound ? "socket" : "";
  }
  if (sort == "directory") {
    return ::mkdir(path.c_str(), 0755) == 0 && ::mkdir((path + "/inside").c_str(), 0755) == 0
               ? "directory"
               : "";
  }
  return "";
}

// Makes a device (or FIFO), a FIFO, a socket, a non-empty directory and a
// symlink to the device in `dir`; an entry that could not be made is left
// out, so the caller checks what it got.
inline std::vector<NonRegularFile> make_non_regular_files(const std::string& dir) {
  std::vector<NonRegularFile> made;
  for (const char* sort : {"device", "fifo", "socket", "directory"}) {
    const std::string kind = make_non_regular_file(dir + "/" + sort, sort);
    if (!kind.empty()) made.push_back({sort, kind});
  }
  if (!made.empty() && made[0].name == "device" &&
      ::symlink((dir + "/device").c_str(), (dir + "/link-to-device").c_str()) == 0) {
    made.push_back({"link-to-device", made[0].kind});
  }
  return made;
}

// What a call run by returns_within() gave back.
struct GuardedResult {
  bool returned = false;  // false: still running when its time was up, or crashed
  int code = -1;
  std::string message;
};

// Runs `call` (which returns a status with `code` and `message`) in a child
// process that is ended after `seconds`, so that a call stuck opening a FIFO
// fails the test instead of hanging it. The child shares the file system
// but not memory: the caller checks the call's effects on files.
template <class Call>
GuardedResult returns_within(unsigned seconds, Call call) {
  GuardedResult out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(seconds);
    const auto status = call();
    const std::string text = std::to_string(static_cast<int>(status.code)) + " " + status.message;
    const bool sent = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char piece[512];
  for (ssize_t r; (r = ::read(fds[0], piece, sizeof piece)) != 0;) {
    if (r > 0) text.append(piece, static_cast<std::size_t>(r));
    else if (errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::size_t space = text.find(' ');
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && space != std::string::npos) {
    out.returned = true;
    out.code = std::atoi(text.c_str());
    out.message = text.substr(space + 1);
  }
  return out;
}

}  // namespace testing_support
