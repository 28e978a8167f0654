#include "base/stack_trace.h"

#include <execinfo.h>
#include <pthread.h>

#include <cstdint>

#include "base/log.h"

namespace morvane {

namespace {

constexpr size_t kMaxFrames = 64;

// The highest address of the calling thread's stack, or 0 when unknown.
uintptr_t findStackTop() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  int got = ::pthread_attr_getstack(&attr, &low, &size);
  ::pthread_attr_destroy(&attr);
  return got == 0 ? reinterpret_cast<uintptr_t>(low) + size : 0;
}

}  // namespace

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

size_t captureFrameChain(void** frames, size_t capacity) {
  thread_local uintptr_t stackTop = findStackTop();
  auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  size_t n = 0;
  // Each frame holds the caller's frame pointer and then the return
  // address; a frame pointer must lie above the last one, inside the stack.
  while (n < capacity && frame % sizeof(void*) == 0 &&
         frame + 2 * sizeof(void*) <= stackTop) {
    auto* record = reinterpret_cast<void* const*>(frame);
    if (record[1] == nullptr) break;
    frames[n++] = record[1];
    auto next = reinterpret_cast<uintptr_t>(record[0]);
    if (next <= frame) break;
    frame = next;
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
