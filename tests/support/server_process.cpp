#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace morvane::test_support {

uint16_t pickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

size_t largestSendBuffer() {
  size_t largest = 4u << 20;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
    size_t low = 0, initial = 0, high = 0;
    if (std::fscanf(f, "%zu %zu %zu", &low, &initial, &high) == 3) largest = high;
    std::fclose(f);
  }
  return largest;
}

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args)
    : ServerProcess(binary, args, ChildStreams{}) {}

namespace {

// In the child, between fork and exec: only async-signal-safe calls.
void setUpChildStreams(ChildStreams streams, int stderrPipe) {
  if (streams.stderrMode == ChildStderr::closed) {
    ::close(2);
  } else {
    ::dup2(stderrPipe, 2);
  }
  if (streams.closeStdinAndStdout) {
    ::close(0);
    ::close(1);
  } else {
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devnull, 1);
  }
}

}  // namespace

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args,
                             ChildStreams streams) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    setUpChildStreams(streams, pipeFds[1]);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  if (streams.stderrMode == ChildStderr::captured) {
    reader_ = std::thread([this, fd = pipeFds[0]] { collect(fd); });
    return;
  }
  // Nobody reads: the child's writes to the pipe fail with a broken pipe.
  ::close(pipeFds[0]);
  stderrClosed_ = true;
}

ServerProcess::~ServerProcess() {
  kill();
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::collect(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    stderr_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  stderrClosed_ = true;
  changed_.notify_all();
}

std::string ServerProcess::stderrText() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

size_t ServerProcess::stderrSize() {
  std::lock_guard lock(mutex_);
  return stderr_.size();
}

static size_t countOf(const std::string& hay, const std::string& needle) {
  size_t count = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) count++;
  return count;
}

bool ServerProcess::waitForStderr(const std::string& needle, size_t count,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return countOf(stderr_, needle) >= count || stderrClosed_;
  }) && countOf(stderr_, needle) >= count;
}

size_t ServerProcess::waitForStderrAfter(size_t from, const std::string& needle,
                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  size_t found = std::string::npos;
  changed_.wait_for(lock, timeout, [&] {
    found = stderr_.find(needle, from);
    if (found != std::string::npos) return true;
    // Resume the next search where a match could still begin.
    if (stderr_.size() >= needle.size()) from = std::max(from, stderr_.size() - needle.size());
    return stderrClosed_;
  });
  return found == std::string::npos ? found : found + needle.size();
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
  if (reaped_) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      if (reader_.joinable()) reader_.join();
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void ServerProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  waitExit(10s);
}

size_t ServerProcess::openDescriptors() const {
  std::string path = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(dir);
  return n;
}

size_t ServerProcess::residentBytes() const {
  std::string path = "/proc/" + std::to_string(pid_) + "/status";
  FILE* f = ::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib * 1024;
}

RunningServer::RunningServer(const std::string& binary, std::vector<std::string> extraArgs)
    : RunningServer(binary, ChildStreams{}, std::move(extraArgs)) {}

RunningServer::RunningServer(const std::string& binary, ChildStreams streams,
                             std::vector<std::string> extraArgs)
    : port(pickFreePort()), process(binary, [&] {
        std::vector<std::string> args = {"--port", std::to_string(port)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return args;
      }(), streams) {
  // The listener is ready once the kernel lists the port in LISTEN state;
  // checking there leaves no trace in the server's own output.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (isListening(port)) return;
    if (process.waitExit(0ms).has_value()) break;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("server did not start listening");
}

namespace {

// The kernel's listing of every IPv4 TCP socket.  Slow once many sockets
// linger in TIME_WAIT after earlier tests: kept only as the fallback.
bool isListeningByProc(uint16_t port) {
  FILE* f = ::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  // Each row: "sl: local_address rem_address st ..."; state 0A is LISTEN.
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    char local[64], remote[64], state[8];
    if (std::sscanf(line, "%*s %63s %63s %7s", local, remote, state) != 3) continue;
    const char* colon = std::strchr(local, ':');
    if (colon == nullptr) continue;
    if (std::strtoul(colon + 1, nullptr, 16) == port && std::strcmp(state, "0A") == 0) found = true;
  }
  std::fclose(f);
  return found;
}

constexpr uint32_t kTcpListenState = 10;

// Reads a socket-diagnostics dump to its end: whether a socket with
// local port `port` was in it, or nothing when the dump failed.
std::optional<bool> dumpHasPort(int fd, uint16_t port) {
  alignas(nlmsghdr) char buf[16384];
  bool match = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type == NLMSG_DONE) return match;
      auto* sock = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(sock->id.idiag_sport) == port) match = true;
    }
  }
}

// Asks the kernel (socket diagnostics over netlink) for the IPv4 TCP
// sockets in LISTEN state only; nothing when that interface is missing.
std::optional<bool> isListeningByNetlink(uint16_t port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = 1u << kTcpListenState;
  std::optional<bool> found;
  if (::send(fd, &query, sizeof(query), 0) == static_cast<ssize_t>(sizeof(query))) {
    found = dumpHasPort(fd, port);
  }
  ::close(fd);
  return found;
}

}  // namespace

bool isListening(uint16_t port) {
  if (auto answer = isListeningByNetlink(port)) return *answer;
  return isListeningByProc(port);
}

Client::Client(uint16_t port) : Client(port, 0) {}

Client::Client(uint16_t port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

Client::~Client() { close(); }

void Client::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

static bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

std::string Client::readExactly(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n && waitReadable(fd_, deadline)) {
    size_t want = std::min(sizeof(buf), n - out.size());
    ssize_t got = ::recv(fd_, buf, want, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string Client::readToEnd(std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (waitReadable(fd_, deadline)) {
    ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool Client::nothingArrives(std::chrono::milliseconds quiet) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

void Client::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Client::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close();
}

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace morvane::test_support
