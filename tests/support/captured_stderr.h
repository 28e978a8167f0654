// Test helpers around file descriptor 2, where every diagnostic goes
// (synchronous; stderr_capture.h collects in the background instead).
//
// `StderrCapture` points descriptor 2 at an in-memory file for its
// lifetime and gives back every byte written meanwhile; the original
// descriptor is restored by `finish` or the destructor.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace morvane::test {

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = ::memfd_create("captured-stderr", MFD_CLOEXEC);
    ::dup2(file_, 2);
  }
  ~StderrCapture() { finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores descriptor 2 and gives what was written to it.
  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      text_ = readAll();
      ::close(file_);
    }
    return text_;
  }

 private:
  std::string readAll() {
    std::string out;
    char chunk[4096];
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(file_, chunk, sizeof(chunk), at);
      if (n <= 0) break;
      out.append(chunk, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

// Splits text into lines without their "\n" (a final line without one is
// kept as well).
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace morvane::test
