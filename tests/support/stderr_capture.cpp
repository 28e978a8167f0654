#include "tests/support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace morvane::testing {

StderrCapture::StderrCapture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  saved_ = ::dup(2);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  readEnd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(readEnd_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      text_.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
  });
}

StderrCapture::~StderrCapture() {
  // Restoring descriptor 2 closes the pipe's last write end, so the
  // reader sees end of stream.
  ::dup2(saved_, 2);
  ::close(saved_);
  if (reader_.joinable()) reader_.join();
  ::close(readEnd_);
}

std::string StderrCapture::text() {
  std::lock_guard lock(mutex_);
  return text_;
}

bool StderrCapture::waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return text_.find(needle) != std::string::npos; });
}

}  // namespace morvane::testing
