/*
 * Runs crash-handler and startup checks each in a forked child whose standard error is piped back,
 * so a fatal signal or a changed limit ends with the child and not the test binary. runChild
 * returns the child's wait status and everything it wrote to descriptor 2. The tests either check
 * that the child died by SIGABRT after a report, or read an exit code the child picked to show
 * which check failed. Each child calls the startup function under test before it causes the event
 * that function must handle.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/process.h"

namespace morvane {
namespace {

struct ChildResult {
  int status;
  std::string stderrText;
};

// Runs `body` in a child process whose descriptor 2 is a pipe back to us.
ChildResult runChild(const std::function<void()>& body) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::dup2(pipeFds[1], 2);
    // If body returns, _exit ends the child without running the exit handlers copied from the
    // parent.
    body();
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  // End of file comes only once every write end is closed, so the parent's copy must be closed
  // first or this loop would block.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, text};
}

// Formats as 16 zero-padded lowercase hex digits, for example 0x1000 as "0000000000001000", the
// width the report uses.
std::string hex16(uintptr_t value) {
  char out[17];
  std::snprintf(out, sizeof(out), "%016lx", static_cast<unsigned long>(value));
  return out;
}

TEST(CrashHandler, FaultWritesAReportAndAborts) {
  // A page with no access, so the write below faults at an address known in advance.
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  ChildResult r = runChild([page] {
    processStartup();
    *static_cast<volatile int*>(page) = 1;
  });
  ::munmap(page, 4096);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  std::string first = "Segmentation fault at address 0x" +
                      hex16(reinterpret_cast<uintptr_t>(page)) + "\n    #0 ";
  // rfind with position 0 equals 0 only if the text starts with the expected report.
  EXPECT_EQ(r.stderrText.rfind(first, 0), 0u) << r.stderrText;
}

TEST(CrashHandler, EverySignalItHandlesIsNamed) {
  const std::pair<int, const char*> cases[] = {{SIGILL, "Illegal instruction at address 0x"},
                                               {SIGBUS, "Bus error at address 0x"},
                                               {SIGFPE, "Arithmetic exception at address 0x"}};
  for (auto [sig, text] : cases) {
    ChildResult r = runChild([sig] {
      processStartup();
      ::raise(sig);
    });
    ASSERT_TRUE(WIFSIGNALED(r.status)) << sig;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    EXPECT_EQ(r.stderrText.rfind(text, 0), 0u) << r.stderrText;
  }
}

// A stack overflow is reported too: the handler has its own stack.
volatile bool keepRecursing = true;

// Each frame holds 4096 bytes, and the addition after the call keeps it from being a tail call, so
// every level uses stack.
[[gnu::noinline]] int recurse(volatile char* previous) {
  volatile char frame[4096];
  frame[0] = previous != nullptr ? previous[0] : 1;
  if (!keepRecursing) return frame[0];
  return recurse(frame) + frame[0];
}

TEST(CrashHandler, StackOverflowIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reports stack overflows itself";
#else
  ChildResult r = runChild([] {
    // Soft and hard limits are both 1 MiB, so the raise at startup cannot lift it, and about 256
    // frames overflow it.
    rlimit small{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_STACK, &small);
    processStartup();
    recurse(nullptr);
  });
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  EXPECT_EQ(r.stderrText.rfind("Segmentation fault at address 0x", 0), 0u) << r.stderrText;
#endif
}

TEST(ProcessStartup, BrokenPipeIsAnErrorNotAnEnd) {
  ChildResult r = runChild([] {
    processStartup();
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(2);
    ::close(fds[0]);
    // Exit 0 only if the write fails with EPIPE; if SIGPIPE still killed the process, the child
    // would end by signal and the exit check would fail.
    ssize_t n = ::write(fds[1], "x", 1);
    ::_exit(n == -1 && errno == EPIPE ? 0 : 3);
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

struct StackCase {
  rlim_t soft;
  rlim_t hard;
  rlim_t expectedSoft;
};

TEST(ProcessStartup, StackLimitIsRaisedTo16MiBOrTheHardLimit) {
  constexpr rlim_t MiB = 1024 * 1024;
  // The soft limit becomes the smaller of 16 MiB and the hard limit, is never lowered, and the
  // hard limit stays; for example 1 MiB under a 4 MiB hard limit gives 4 MiB.
  const StackCase cases[] = {
      {8 * MiB, RLIM_INFINITY, 16 * MiB},
      {8 * MiB, 32 * MiB, 16 * MiB},
      {1 * MiB, 4 * MiB, 4 * MiB},      // the hard limit is lower
      {4 * MiB, 4 * MiB, 4 * MiB},
      {32 * MiB, RLIM_INFINITY, 32 * MiB},  // never lowered
      {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
  };
  for (const StackCase& c : cases) {
    // Lowering a hard limit cannot be undone: each case runs in a child.
    ChildResult r = runChild([c] {
      rlimit limit{c.soft, c.hard};
      if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(2);
      raiseStackLimit();
      if (::getrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(3);
      ::_exit(limit.rlim_cur == c.expectedSoft && limit.rlim_max == c.hard ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << c.soft << " " << c.hard;
  }
}

// With descriptor 2 closed at start, later descriptors do not take its
// number, so no diagnostic can land in a socket.
TEST(ProcessStartup, ClosedStandardErrorIsReservedOnDevNull) {
  ChildResult r = runChild([] {
    ::close(2);
    reserveStandardDescriptors();
    struct stat onTwo {}, devNull {};
    if (::fstat(2, &onTwo) != 0 || ::stat("/dev/null", &devNull) != 0) ::_exit(2);
    // Equal device numbers show descriptor 2 is /dev/null.
    if (onTwo.st_rdev != devNull.st_rdev) ::_exit(3);
    // The new socket must take a number above 2.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ::_exit(s > 2 ? 0 : 4);
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

}  // namespace
}  // namespace morvane
