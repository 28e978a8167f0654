#include "bench/load/tool_run.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace morvane::load {

namespace {

// A new empty file that this process writes through `fd`.
std::string makeFile(const char* kind, int& fd) {
  std::string path = std::string("/tmp/morvane-load-") + kind + "-XXXXXX";
  fd = mkostemp(path.data(), O_CLOEXEC);
  return fd >= 0 ? path : std::string();
}

// The near end of a new pseudo-terminal (non-blocking), and its far end in
// `far`; -1 when either cannot be had.
int openTerminal(int& far) {
  int near = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (near < 0 || grantpt(near) != 0 || unlockpt(near) != 0 || ptsname_r(near, name, sizeof name) != 0 ||
      (far = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
    if (near >= 0) close(near);
    return -1;
  }
  fcntl(near, F_SETFL, fcntl(near, F_GETFL) | O_NONBLOCK);
  return near;
}

std::string readFile(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

ToolRun::ToolRun(const std::string& binary, const std::vector<std::string>& args, ToolStderr err,
                 rlim_t descriptorLimit) {
  outPath_ = makeFile("out", outFd_);
  if (err == ToolStderr::terminal) {
    terminal_ = openTerminal(errFd_);
  } else {
    errPath_ = makeFile("err", errFd_);
  }
  if (outFd_ < 0 || errFd_ < 0) return;
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  rlimit limit{descriptorLimit, descriptorLimit};
  pid_ = fork();
  if (pid_ == 0) {
    // Between fork and exec: only async-signal-safe calls.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (devnull > 2) close(devnull);
    dup2(outFd_, 1);
    dup2(errFd_, 2);
    if (descriptorLimit > 0) setrlimit(RLIMIT_NOFILE, &limit);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
}

ToolRun::~ToolRun() {
  if (pid_ > 0) wait(std::chrono::milliseconds(0));
  for (int fd : {outFd_, errFd_, terminal_}) {
    if (fd >= 0) close(fd);
  }
  if (!outPath_.empty()) unlink(outPath_.c_str());
  if (!errPath_.empty()) unlink(errPath_.c_str());
}

void ToolRun::drainTerminal() {
  char buf[4096];
  ssize_t n;
  while (terminal_ >= 0 && (n = read(terminal_, buf, sizeof buf)) > 0) {
    err_.append(buf, static_cast<std::size_t>(n));
  }
}

int ToolRun::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // The terminal is read while the child runs: it holds only a few
  // kilobytes, and a child that fills it blocks.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    drainTerminal();
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  drainTerminal();
  out_ = readFile(outFd_);
  if (terminal_ < 0) err_ = readFile(errFd_);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace morvane::load
