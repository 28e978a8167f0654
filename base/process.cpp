#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/stack_trace.h"

namespace morvane {

void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself: those below it are open.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void raiseStackLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0) return;
  rlim_t wanted = kWantedStackLimit;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) wanted = limit.rlim_max;
  // Raising only: an unlimited or larger soft limit stays as it is.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)::setrlimit(RLIMIT_STACK, &limit);
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

// The crash handler's own stack: a fault caused by running out of stack
// could not run a handler on the stack that overflowed.
alignas(16) char crashHandlerStack[64 * 1024];

void ignoreSignal(int) {}

Bytes signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "Segmentation fault";
    case SIGILL: return "Illegal instruction";
    case SIGBUS: return "Bus error";
    case SIGFPE: return "Arithmetic exception";
  }
  return "Fatal signal";
}

void crashHandler(int sig, siginfo_t* info, void*) {
  {
    StderrLock lock;
    printPlain("{s} at address 0x", signalName(sig));
    char hex[2 * sizeof(void*)];
    auto addr = reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr);
    for (size_t i = 0; i < sizeof(hex); i++) {
      hex[sizeof(hex) - 1 - i] = "0123456789abcdef"[addr & 0xf];
      addr >>= 4;
    }
    printPlain("{s}\n", Bytes(hex, sizeof(hex)));
    writeStackTrace(0);
  }
  // Back to the default action so that abort's SIGABRT and any re-raise
  // end the process instead of re-entering this handler.
  ::signal(sig, SIG_DFL);
  std::abort();
}

}  // namespace

void installSignalHandlers() {
  struct sigaction pipe {};
  pipe.sa_handler = ignoreSignal;
  sigemptyset(&pipe.sa_mask);
  ::sigaction(SIGPIPE, &pipe, nullptr);

  stack_t altStack{};
  altStack.ss_sp = crashHandlerStack;
  altStack.ss_size = sizeof(crashHandlerStack);
  (void)::sigaltstack(&altStack, nullptr);

  struct sigaction crash {};
  crash.sa_sigaction = crashHandler;
  crash.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&crash.sa_mask);
  for (int sig : {SIGSEGV, SIGILL, SIGBUS, SIGFPE}) ::sigaction(sig, &crash, nullptr);
}

void processStartup() {
  reserveStandardDescriptors();
  raiseStackLimit();
  raiseDescriptorLimit();
  warmUpStackTrace();
  installSignalHandlers();
}

}  // namespace morvane
