#include "base/stack_trace.h"

#include <execinfo.h>

#include "base/log.h"

namespace morvane {

namespace {
constexpr size_t kMaxFrames = 64;
}

size_t captureStack(void** frames, size_t capacity, size_t skipFrames) {
  void* all[kMaxFrames];
  int got = ::backtrace(all, static_cast<int>(kMaxFrames));
  size_t start = skipFrames + 1;  // leave out captureStack itself
  size_t n = 0;
  for (size_t i = start; i < static_cast<size_t>(got) && n < capacity; i++) {
    frames[n++] = all[i];
  }
  return n;
}

void writeCapturedStack(void* const* frames, size_t count) {
  StderrLock lock;
  for (size_t i = 0; i < count; i++) {
    printPlain("    #{d} ", i);
    // backtrace_symbols_fd writes "module(symbol+offset) [address]\n"
    // straight to the descriptor without allocating.
    ::backtrace_symbols_fd(const_cast<void**>(frames + i), 1, 2);
  }
}

void writeStackTrace(size_t skipFrames) {
  void* frames[kMaxFrames];
  size_t n = captureStack(frames, kMaxFrames, skipFrames + 1);
  writeCapturedStack(frames, n);
}

void warmUpStackTrace() {
  void* frame[1];
  (void)::backtrace(frame, 1);
}

}  // namespace morvane
