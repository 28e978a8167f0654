// Test support: making an in-process server's ring fail.
//
// Putting /dev/null over the descriptor of the process's one io_uring
// ring makes the loop's next entry into the kernel fail, so that a run
// that would go on for ever ends with the ring's error.  The ring stays
// mapped until the loop tears it down.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace morvane::test_support {

// The descriptor of the one io_uring ring of this process, or -1.
inline int ringDescriptor() {
  int found = -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    char target[64] = {};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(path.c_str(), target, sizeof(target) - 1) <= 0) continue;
    if (std::string(target) == "anon_inode:[io_uring]") found = std::atoi(entry->d_name);
  }
  ::closedir(dir);
  return found;
}

// Points descriptor `fd` at /dev/null; false when it cannot.
inline bool blindDescriptor(int fd) {
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return false;
  bool done = ::dup2(devNull, fd) == fd;
  ::close(devNull);
  return done;
}

}  // namespace morvane::test_support
