/*
 * Runs the server binary as a child process for tests and talks to it over loopback. spawn forks
 * and execs the binary, then blocks on a close-on-exec pipe until the exec has happened. It then
 * either starts a reader thread, which appends the child's standard error under mutex_ and wakes
 * waiters on changed_, or closes the read end. RunningServer picks a port, starts the process and
 * polls until that process itself holds a listener there, restarting on a new port when the child
 * lost its port. Listeners come from netlink socket diagnostics, falling back to /proc/net/tcp,
 * and are tied to a process by inode through /proc/<pid>/fd. Client wraps one blocking TCP socket
 * whose reads are bounded by poll deadlines.
 */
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
#include <deque>
#include <set>
#include <stdexcept>
#include <utility>

namespace morvane::test_support {

namespace {

// The ports a test asked the next picks to give (pickTheseNext).
std::mutex forcedPortsMutex;
// Consumed from the front by pickFreePort; every access holds forcedPortsMutex.
std::deque<uint16_t> forcedPorts;

}  // namespace

void pickTheseNext(std::vector<uint16_t> ports) {
  std::lock_guard lock(forcedPortsMutex);
  // Appended, so ports queued by earlier calls are still given first.
  forcedPorts.insert(forcedPorts.end(), ports.begin(), ports.end());
}

uint16_t pickFreePort() {
  {
    std::lock_guard lock(forcedPortsMutex);
    if (!forcedPorts.empty()) {
      uint16_t port = forcedPorts.front();
      forcedPorts.pop_front();
      return port;
    }
  }
  // A port the kernel chose, given up again at once.
  return HeldPort(/*listening=*/false).port();
}

// Binding to port 0 lets the kernel choose a port, and getsockname reads back which one it gave.
// On any failure port_ stays 0 but fd_ is kept, so the destructor still closes it.
HeldPort::HeldPort(bool listening) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The conditions short-circuit, so listen runs only when asked and only after bind succeeded.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      (listening && ::listen(fd_, 1) != 0) ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

size_t largestSendBuffer() {
  // 4 MiB is used when tcp_wmem cannot be opened or does not parse as three numbers.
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
  // Both branches leave descriptor 2 ready for the binary: either closed, or a copy of the pipe's
  // write end. Copies made by dup2 are not close-on-exec, while the pipe's own descriptors are.
  if (streams.stderrMode == ChildStderr::closed) {
    ::close(2);
  } else {
    ::dup2(stderrPipe, 2);
  }
  if (streams.closeStdinAndStdout) {
    ::close(0);
    ::close(1);
  } else {
    // The /dev/null descriptor is close-on-exec, so only its copy on 1 survives the exec;
    // descriptor 0 stays as inherited.
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devnull, 1);
  }
}

}  // namespace

ServerProcess::ServerProcess(const std::string& binary, const std::vector<std::string>& args,
                             ChildStreams streams)
    : binary_(binary), streams_(streams) {
  spawn(args);
}

void ServerProcess::startAgain(const std::vector<std::string>& args) {
  // Refused while the old child may still run, so two children never share reader_ and stderr_.
  if (!reaped_) throw std::runtime_error("started again while the process before still runs");
  // Any reader still joinable is joined before stderr_ is cleared, so no text from the old child
  // lands in the new child's text.
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(mutex_);
    stderr_.clear();
    stderrClosed_ = false;
  }
  reaped_ = false;
  exitCode_ = 0;
  spawn(args);
}

void ServerProcess::spawn(const std::vector<std::string>& args) {
  int pipeFds[2];
  // Both pipes are close-on-exec, so after the exec the child keeps only the dup2 copy on
  // descriptor 2.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary_.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Closed by the exec: until then the child holds copies of this
  // process's descriptors (a port a test holds, say), so the child counts
  // as started only once the read below sees the end of this pipe.
  int execFds[2];
  if (::pipe2(execFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  // In the child, a failed exec ends the process with status 127 through _exit, which skips this
  // process's atexit handlers and stdio flushing.
  if (pid_ == 0) {
    setUpChildStreams(streams_, pipeFds[1]);
    ::execv(binary_.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(execFds[1]);
  // The parent has closed its write end, so this read returns 0 once the child's copy goes away,
  // whether by a successful exec or by _exit. EINTR restarts the read.
  char none;
  while (::read(execFds[0], &none, 1) < 0 && errno == EINTR) {
  }
  ::close(execFds[0]);
  ::close(pipeFds[1]);
  // The parent's write end is already closed, so the reader sees end of stream once the child's
  // copy closes.
  if (streams_.stderrMode == ChildStderr::captured) {
    // The reader thread owns the read end and closes it when collect finishes.
    reader_ = std::thread([this, fd = pipeFds[0]] { collect(fd); });
    return;
  }
  // Nobody reads: the child's writes to the pipe fail with a broken pipe.
  ::close(pipeFds[0]);
  // Marked closed at once, so the stderr waits return without running out their timeout.
  stderrClosed_ = true;
}

ServerProcess::~ServerProcess() {
  // The child is killed and reaped before the join, so the reader can reach end of stream and
  // finish.
  kill();
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::collect(int fd) {
  // Reads happen outside the lock; each chunk is appended under mutex_ with a notify, so waiters
  // re-check their condition.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is end of stream; any error other than EINTR also ends the reader.
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    stderr_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Set after the loop, so waiters stop once no more text can arrive.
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
  // The next search starts one byte after each match, so overlapping matches count: "aa" in "aaa"
  // counts 2.
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) count++;
  return count;
}

bool ServerProcess::waitForStderr(const std::string& needle, size_t count,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait also ends when stderr closes, but the result is true only when the count was reached.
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
  // Gives the offset just past the match, ready to pass as `from` to the next wait.
  return found == std::string::npos ? found : found + needle.size();
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so the stored code is returned.
  if (reaped_) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Polls every 5 ms until the deadline; a 0 ms timeout gives a single check once the clock has
    // passed the deadline.
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      // Example: exit(1) gives 1, and SIGKILL gives -9.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      // Once joined, the reader has finished, so stderrText afterwards holds everything it read.
      if (reader_.joinable()) reader_.join();
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void ServerProcess::kill() {
  // pid_ <= 0 keeps a child that was never forked from reaching ::kill.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  // Reaps the killed child, which sets reaped_ and leaves no zombie behind.
  waitExit(10s);
}

size_t ServerProcess::openDescriptors() const {
  // Counts every entry except "." and ".."; gives 0 when the directory cannot be opened.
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
    // Stops at the VmRSS line; kib stays 0 when the file has no such line.
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib * 1024;
}

bool lostItsPort(int status, const std::string& stderrText) {
  // Both conditions are needed: status 1 alone may be any startup failure.
  return status == 1 && stderrText.find("error: AddressInUse\n") != std::string::npos;
}

namespace {

PortArguments portFirst(std::vector<std::string> extraArgs) {
  // extraArgs is moved into the closure, and each call builds a fresh list with the port first:
  // port 6390 and {"a"} give {"--port","6390","a"}.
  return [extraArgs = std::move(extraArgs)](uint16_t port) {
    std::vector<std::string> args = {"--port", std::to_string(port)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return args;
  };
}

}  // namespace

RunningServer::RunningServer(const std::string& binary, std::vector<std::string> extraArgs)
    : RunningServer(binary, portFirst(std::move(extraArgs))) {}

RunningServer::RunningServer(const std::string& binary, ChildStreams streams,
                             std::vector<std::string> extraArgs)
    : RunningServer(binary, portFirst(std::move(extraArgs)), streams) {}

RunningServer::RunningServer(const std::string& binary, PortArguments arguments,
                             ChildStreams streams)
    : port(pickFreePort()), process(binary, arguments(port), streams) {
  // Each pass returns once the listener shows, throws, or restarts the child on a new port.
  // attempt counts the ports tried, so at most kPortAttempts children are started.
  for (int attempt = 1;; attempt++) {
    // The listener is ready once the kernel lists it in LISTEN state;
    // checking there leaves no trace in the server's own output.
    if (waitUntilListening(process.pid(), port)) return;
    // waitUntilListening gave false, so either the child ended or the timeout passed; a child
    // still running means the timeout.
    std::optional<int> status = process.waitExit(0ms);
    if (!status.has_value()) throw std::runtime_error("server did not start listening");
    // Without its standard error, a server that ends with status 1
    // before it listens is taken to have lost its port.
    bool lost =
        process.capturesStderr() ? lostItsPort(*status, process.stderrText()) : *status == 1;
    if (!lost) {
      throw std::runtime_error("server ended with status " + std::to_string(*status) +
                               " before it listened: " + process.stderrText());
    }
    if (attempt == kPortAttempts) {
      throw std::runtime_error("server lost its port " + std::to_string(attempt) + " times");
    }
    port = pickFreePort();
    // startAgain is allowed here because waitExit has just reaped the child.
    process.startAgain(arguments(port));
  }
}

namespace {

using Inodes = std::set<unsigned long>;

// The kernel's listing of every IPv4 TCP socket.  Slow once many sockets
// linger in TIME_WAIT after earlier tests: kept only as the fallback.
Inodes listenersByProc(uint16_t port) {
  Inodes found;
  FILE* f = ::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return found;
  char line[512];
  // Each row: "sl: local_address rem_address st tx:rx tr:when retrnsmt
  // uid timeout inode ..."; state 0A is LISTEN.
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    // The widths given to sscanf leave room for each buffer's terminator.
    char local[64], remote[64], state[8];
    unsigned long inode = 0;
    if (std::sscanf(line, "%*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state,
                    &inode) != 4) {
      continue;
    }
    const char* colon = std::strchr(local, ':');
    if (colon == nullptr) continue;
    // The port is the hex field after the colon of local_address: 0100007F:18EB gives port 6379.
    if (std::strtoul(colon + 1, nullptr, 16) == port && std::strcmp(state, "0A") == 0) {
      found.insert(inode);
    }
  }
  std::fclose(f);
  return found;
}

// The kernel's number for the TCP LISTEN state; idiag_states takes a bit mask indexed by state.
constexpr uint32_t kTcpListenState = 10;

// Reads a socket-diagnostics dump to its end: the inodes of the sockets
// with local port `port` in it, or nothing when the dump failed.
std::optional<Inodes> dumpListeners(int fd, uint16_t port) {
  // Aligned for nlmsghdr because the messages are read in place from this buffer.
  alignas(nlmsghdr) char buf[16384];
  Inodes found;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // A timeout counts as a failed dump, so listenersOn falls back to /proc.
    if (n <= 0) return std::nullopt;  // the receive timeout included
    int left = static_cast<int>(n);
    // One recv may carry several messages; NLMSG_OK and NLMSG_NEXT walk them while `left` shrinks.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type == NLMSG_DONE) return found;
      auto* sock = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // Only the source port is compared, since the request already limited the dump to IPv4 TCP
      // listeners.
      if (ntohs(sock->id.idiag_sport) == port) found.insert(sock->idiag_inode);
    }
  }
}

// Asks the kernel (socket diagnostics over netlink) for the IPv4 TCP
// sockets in LISTEN state only; nothing when that interface is missing.
std::optional<Inodes> listenersByNetlink(uint16_t port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // The 5 s receive timeout keeps a kernel that never answers from hanging the test.
  timeval patience{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  // nlmsg_len covers the header and the request together as one message.
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = 1u << kTcpListenState;
  std::optional<Inodes> found;
  // On a short or failed send, found stays empty, so the caller falls back to /proc.
  if (::send(fd, &query, sizeof(query), 0) == static_cast<ssize_t>(sizeof(query))) {
    found = dumpListeners(fd, port);
  }
  ::close(fd);
  return found;
}

// The inodes of the IPv4 TCP sockets that listen on `port`.
Inodes listenersOn(uint16_t port) {
  // An empty netlink answer is still an answer; /proc is read only when netlink failed.
  if (auto answer = listenersByNetlink(port)) return *answer;
  return listenersByProc(port);
}

// True when the child `pid` has ended (it is left to be reaped).
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so waitExit can still collect its status. info starts
  // zeroed, and si_pid stays 0 when nothing has ended.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

bool isListening(uint16_t port) { return !listenersOn(port).empty(); }

std::set<unsigned long> listeningSockets(pid_t pid, uint16_t port) {
  Inodes held;
  Inodes listeners = listenersOn(port);
  // With no listener on the port there is nothing to match, so the process's descriptors are not
  // read.
  if (listeners.empty()) return held;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return held;
  bool refused = false;  // the system lets this process see none of them
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[64] = {};
    std::string link = path + "/" + e->d_name;
    // readlink adds no terminator; reading at most size minus one keeps the zeroed last byte as
    // the terminator.
    if (::readlink(link.c_str(), target, sizeof(target) - 1) <= 0) {
      refused = refused || errno == EACCES || errno == EPERM;
      continue;
    }
    unsigned long inode = 0;
    // A socket descriptor links to "socket:[inode]"; only inodes among the port's listeners are
    // kept.
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && listeners.count(inode) > 0) {
      held.insert(inode);
    }
  }
  ::closedir(dir);
  // Where another process's descriptors cannot be looked at, any listener
  // on the port is taken for the process's own.
  return refused ? listeners : held;
}

bool listensOn(pid_t pid, uint16_t port) { return !listeningSockets(pid, port).empty(); }

bool waitUntilListening(pid_t pid, uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (listensOn(pid, port)) return true;
    // hasEnded leaves the child unreaped, so the caller can still read its exit status.
    if (hasEnded(pid) || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

Client::Client(uint16_t port) : Client(port, 0) {}

// The receive buffer is set before connect so that it already shapes the window offered during the
// handshake.
Client::Client(uint16_t port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // On failure fd_ is -1, so connected() reports false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // TCP_NODELAY sends small writes at once instead of holding them under Nagle's algorithm.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

Client::~Client() { close(); }

void Client::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; the loop stops at
    // the first error or zero-byte send.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

static bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // When the deadline has passed, the descriptor counts as not readable rather than handing poll a
  // negative wait.
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  // Poll errors and timeouts both count as not readable.
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

std::string Client::readExactly(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out.size() < n && waitReadable(fd_, deadline)) {
    // Never asks for more than is still missing, so bytes past n stay in the socket for the next
    // read.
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
    // recv gives 0 at end of stream, which ends the read before the deadline.
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool Client::nothingArrives(std::chrono::milliseconds quiet) {
  pollfd p{fd_, POLLIN, 0};
  // Any readiness, including end of stream or an error, counts as something arriving.
  return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

void Client::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Client::reset() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes the close send a reset and drop any unsent data.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close();
}

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  // fd_ becomes -1, so a second close, such as the destructor's after reset, does nothing.
  fd_ = -1;
}

}  // namespace morvane::test_support
