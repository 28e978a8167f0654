// The single owner of one open file descriptor.
//
// `OwnedDescriptor` closes the descriptor it holds when it goes out of
// scope, so a function that opens one and may fail before handing it on
// needs no close on any of its failure paths.  `release()` hands the
// descriptor over: the holder then holds -1 and closes nothing.  Holders
// move (the moved-from one holds -1) and never copy.  A close that fails
// at scope end is not reported: nothing could be done about it there.
#pragma once

#include <unistd.h>

#include <utility>

namespace morvane {

class OwnedDescriptor {
 public:
  OwnedDescriptor() = default;
  // Takes over `fd` (-1 holds nothing).
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(other.release()) {}
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
    if (this != &other) {
      closeHeld();
      fd_ = other.release();
    }
    return *this;
  }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() { closeHeld(); }

  int get() const { return fd_; }

  // Hands the descriptor over to the caller, who closes it from then on.
  int release() { return std::exchange(fd_, -1); }

 private:
  void closeHeld() {
    if (fd_ >= 0) (void)::close(fd_);
  }

  int fd_ = -1;
};

}  // namespace morvane
