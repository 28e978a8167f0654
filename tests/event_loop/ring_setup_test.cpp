// Setting up a ring on a real kernel where only the mapping of its queues
// can fail: with the address-space limit at what the process already
// uses, the kernel still creates the ring but no mapping fits, so the
// failure must carry the mapping's name for ENOMEM (OutOfMemory), not the
// set-up call's (SystemResources), and leave no descriptor open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "event_loop/backend/io_uring/io_uring.h"

namespace morvane {
namespace {

// The process's address-space size in bytes, read without allocating.
size_t addressSpaceBytes() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  char text[128] = {};
  ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return 0;
  return std::strtoul(text, nullptr, 10) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

enum ChildEnd { namedOutOfMemory = 10, otherError = 11, descriptorLeft = 12, ringMade = 13 };

// In the child: nothing may map memory between the limit and the ring.
[[noreturn]] void setUpUnderTightAddressSpace() {
  int before = ::fcntl(0, F_DUPFD_CLOEXEC, 0);  // the lowest free descriptor
  ::close(before);
  rlimit tight{addressSpaceBytes(), RLIM_INFINITY};
  if (tight.rlim_cur == 0 || ::setrlimit(RLIMIT_AS, &tight) != 0) ::_exit(otherError);
  auto ring = IoUring::init(256);
  if (ring) ::_exit(ringMade);
  int after = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (after != before) ::_exit(descriptorLeft);
  ::_exit(ring.error() == Error::OutOfMemory ? namedOutOfMemory : otherError);
}

TEST(RingSetUp, FailedMappingIsOutOfMemoryAndClosesTheRing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own mappings cannot live under an address-space limit";
#endif
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) setUpUnderTightAddressSpace();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), namedOutOfMemory);
}

}  // namespace
}  // namespace morvane
