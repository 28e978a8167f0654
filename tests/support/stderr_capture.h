// Test support: standard error of this process, captured.
//
// While a `StderrCapture` lives, file descriptor 2 points at an in-memory
// file.  Every byte any thread writes meanwhile stays there: it can be read
// at any time (`text`, `waitFor`, while a server thread still writes) or
// once and for all by `finish`, which gives descriptor 2 back.  The
// destructor gives it back when `finish` was not called.  Writers never
// block, since nothing has to drain the file while they write.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace morvane::test_support {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture() { finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far (after `finish`, everything written).
  std::string text() const;
  // Waits until `needle` has been written; false when the time ran out.
  bool waitFor(const std::string& needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Restores descriptor 2 and gives what was written to it.
  std::string finish();

 private:
  int saved_ = -1;
  int file_ = -1;
  std::string finished_;
};

// Splits text into lines without their "\n" (a final line without one is
// kept as well).
std::vector<std::string> splitLines(const std::string& text);

}  // namespace morvane::test_support
