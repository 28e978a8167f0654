/*
 * Points descriptor 2 at an anonymous memory file for the object's lifetime, with the old
 * descriptor kept in `saved_`. `text` reads that file back from offset zero. `finish` snapshots
 * the contents, restores descriptor 2 and closes both descriptors, then sets `saved_` to -1 so
 * every later call returns the snapshot.
 */
#include "tests/support/stderr_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace morvane::test_support {

StderrCapture::StderrCapture() {
  // Flushed first so output still buffered by stdio reaches the real stderr instead of the
  // capture.
  std::fflush(stderr);
  saved_ = ::dup(2);
  file_ = ::memfd_create("captured-stderr", MFD_CLOEXEC);
  ::dup2(file_, 2);
}

std::string StderrCapture::text() const {
  if (saved_ < 0) return finished_;
  std::string out;
  char chunk[4096];
  off_t at = 0;
  for (;;) {
    // `pread` leaves the shared file offset alone, so writers appending through descriptor 2 are
    // not moved back over earlier bytes.
    ssize_t n = ::pread(file_, chunk, sizeof(chunk), at);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

bool StderrCapture::waitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (text().find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string StderrCapture::finish() {
  if (saved_ < 0) return finished_;
  finished_ = text();
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
  ::close(file_);
  return finished_;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Skips the newline, so "a\nb\n" gives {"a","b"} with no empty last line, and empty text gives
    // no lines.
    start = end + 1;
  }
  return lines;
}

}  // namespace morvane::test_support
