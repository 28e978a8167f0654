// Writing a diagnostic line must allocate nothing, so that an exhausted
// allocator cannot stop its own failures from being logged.  This binary
// counts every C-library allocation of the process: in plain builds by
// replacing malloc and its siblings (operator new ends in them), in
// sanitizer builds through the sanitizer's allocation hook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "base/gpa.h"
#include "base/log.h"
#include "base/stack_trace.h"
#include "src/server/request.h"
#include "tests/support/stderr_capture.h"

namespace {
// Plain globals: the counting runs inside malloc itself.
bool counting = false;
size_t allocationCount = 0;

void noteAllocation() {
  if (counting) allocationCount++;
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, size_t), void (*freeHook)(const volatile void*));

namespace {
void onMalloc(const volatile void*, size_t) { noteAllocation(); }
void onFree(const volatile void*) {}
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) noexcept {
  noteAllocation();
  return __libc_malloc(n);
}
void* calloc(size_t count, size_t n) noexcept {
  noteAllocation();
  return __libc_calloc(count, n);
}
void* realloc(void* p, size_t n) noexcept {
  noteAllocation();
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) noexcept {
  noteAllocation();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
  noteAllocation();
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
namespace {
const int hooksInstalled = 1;
}  // namespace
#endif

namespace morvane {
namespace {

class Counting {
 public:
  Counting() {
    allocationCount = 0;
    counting = true;
  }
  size_t stop() {
    counting = false;
    return allocationCount;
  }
};

TEST(LogAllocation, TheCounterSeesAllocations) {
  ASSERT_NE(hooksInstalled, 0);  // the sanitizer took the hooks
  Counting counting;
  std::string* s = new std::string(1000, 'x');  // one allocation at least
  delete s;
  void* p = std::malloc(10);
  std::free(p);
  EXPECT_GE(counting.stop(), 2u);
}

TEST(LogAllocation, WritingLinesAllocatesNothing) {
  warmUpStackTrace();
  Bytes args[] = {"fruit", "apple", std::string_view("\0\r\n\xff", 4)};
  std::string longText(500, 'l');
  test_support::StderrCapture capture;
  Counting counting;
  logError("An error occurred during RESP decoding: {any}\n", Error::MissingCRLF);
  logInfo("Starting server, listening on {s}:{d}...", Bytes("127.0.0.1"), 4657);
  logDebug("Got command: '{any}', with args: {any}", Commands::set, std::span<const Bytes>(args));
  printPlain("Received: {any}\n", Request{Commands::set, args, RequestType::resp});
  logInfo("{s}", Bytes(longText));
  (void)unexpectedErrno(99);
  size_t during = counting.stop();
  std::string out = capture.finish();
  EXPECT_EQ(during, 0u);
  EXPECT_NE(out.find("Received: .{ .command = .set"), std::string::npos);
  EXPECT_NE(out.find("unexpected errno: 99\n    #0 "), std::string::npos);
}

TEST(LogAllocation, AllocatorReportsAllocateNothing) {
  warmUpStackTrace();
  GeneralPurposeAllocator gpa(GeneralPurposeAllocator::Options{.captureStacks = true});
  Allocator a = gpa.allocator();
  void* held = a.rawAlloc(90, 8);
  void* released = a.rawAlloc(40, 8);
  a.rawFree(released, 40, 8);
  test_support::StderrCapture capture;
  Counting counting;
  a.rawFree(released, 40, 8);  // double release: a report with two stacks
  bool leaked = gpa.deinit();  // leak report with the allocation stack
  size_t during = counting.stop();
  std::string out = capture.finish();
  EXPECT_TRUE(leaked);
  EXPECT_EQ(during, 0u);
  EXPECT_NE(out.find("error(gpa): leaked block at"), std::string::npos);
  (void)held;
}

}  // namespace
}  // namespace morvane
