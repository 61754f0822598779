// Files that are not regular files, made inside a test's own directory, for
// the writers' refusal to replace them. The device is a private node with the
// null device's numbers, so that nothing written to it by mistake goes
// anywhere; without the right to make one (not root) a FIFO stands in.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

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

// Makes a device (or FIFO), a FIFO, a socket, a non-empty directory and a
// symlink to the device in `dir`; an entry that could not be made is left
// out, so the caller checks what it got.
inline std::vector<NonRegularFile> make_non_regular_files(const std::string& dir) {
  std::vector<NonRegularFile> made;
  const std::string device = dir + "/device";
  if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    made.push_back({"device", "character device"});
  } else if (::mkfifo(device.c_str(), 0600) == 0) {
    made.push_back({"device", "FIFO"});
  }
  if (::mkfifo((dir + "/fifo").c_str(), 0600) == 0) made.push_back({"fifo", "FIFO"});

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir + "/socket";
  if (socket_path.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0) {
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        made.push_back({"socket", "socket"});
      }
      ::close(fd);
    }
  }
  if (::mkdir((dir + "/directory").c_str(), 0755) == 0 &&
      ::mkdir((dir + "/directory/inside").c_str(), 0755) == 0) {
    made.push_back({"directory", "directory"});
  }
  if (!made.empty() && made[0].name == "device" &&
      ::symlink(device.c_str(), (dir + "/link-to-device").c_str()) == 0) {
    made.push_back({"link-to-device", made[0].kind});
  }
  return made;
}

}  // namespace testing_support
