// Test support: standard error of this process, captured.
//
// While a StderrCapture lives, file descriptor 2 is a pipe whose bytes a
// background thread collects; the old descriptor comes back when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace morvane::testing {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text();
  bool waitFor(const std::string& needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int saved_ = -1;
  int readEnd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

}  // namespace morvane::testing
