#include "bench/release_stall/server_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace morvane::release_stall {

namespace {

constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(10);
// The log line that gives a connection up, and the start of an
// argument that begins with "@" as the log renders it (its bytes in
// decimal); the scan keeps this many bytes of one read for the next, so
// that neither is missed where a read ends.
constexpr std::string_view kGivenUpText = "waiting replies exceed";
constexpr std::string_view kMarkStart = "{ 64, ";
constexpr size_t kCarry = 64;

// Reads one decimal byte and its ", " at `at`, moving past them.
bool readByte(const std::string& text, size_t& at, int& value) {
  value = 0;
  size_t digits = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 3) {
    value = value * 10 + (text[at++] - '0');
    digits++;
  }
  if (digits == 0 || text.compare(at, 2, ", ") != 0) return false;
  at += 2;
  return true;
}

// The attacker number of a mark "@NNN@" whose first byte has been read,
// rendered at `at` in decimal bytes.
bool readMark(const std::string& text, size_t at, size_t& id) {
  int bytes[3];
  for (int i = 0; i < 3; i++) {
    if (!readByte(text, at, bytes[i])) return false;
  }
  if (text.compare(at, 4, "64 }") != 0) return false;
  id = 0;
  for (int i = 0; i < 3; i++) {
    if (bytes[i] < '0' || bytes[i] > '9') return false;
    id = id * 10 + static_cast<size_t>(bytes[i] - '0');
  }
  return true;
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execServer(const char* binary, const char* port, int cpu, int logWrite) {
  int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, 1);
  ::dup2(logWrite, 2);
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof(set), &set);
  }
  char* const argv[] = {const_cast<char*>(binary), const_cast<char*>("--port"),
                        const_cast<char*>(port), nullptr};
  ::execv(binary, argv);
  ::_exit(127);
}

}  // namespace

ServerChild::ServerChild(const std::string& binary, int cpu) {
  for (int attempt = 0; attempt < kStartAttempts && port_ == 0; attempt++) {
    int port = freeLoopbackPort();
    if (startOn(binary, cpu, port)) port_ = port;
  }
  if (port_ == 0 && why_.empty()) why_ = "the server did not start";
}

ServerChild::~ServerChild() { stop(); }

bool ServerChild::startOn(const std::string& binary, int cpu, int port) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::string portText = std::to_string(port);
  pid_ = ::fork();
  if (pid_ == 0) execServer(binary.c_str(), portText.c_str(), cpu, fds[1]);
  ::close(fds[1]);
  logPipe_ = fds[0];
  reader_ = std::thread([this] { readLog(); });
  auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    if (accepts(port)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // lost its port, or could not run at all
      why_ = binary + " exited at start with status " + std::to_string(WEXITSTATUS(status));
      stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  why_ = binary + " did not accept connections within 10 s";
  stop();
  return false;
}

void ServerChild::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();  // the pipe ends with the child
  if (logPipe_ >= 0) ::close(logPipe_);
  logPipe_ = -1;
  carried_.clear();
}

void ServerChild::readLog() {
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t got = ::read(logPipe_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    scan(buffer.data(), static_cast<size_t>(got), false);
  }
  scan(nullptr, 0, true);
}

// Counts the marks and the given-up lines that start in the carried bytes
// and this read; a match that could still be cut by the end of the read
// waits for the next.
void ServerChild::scan(const char* data, size_t size, bool atEnd) {
  carried_.append(data, size);
  const std::string& text = carried_;
  const size_t limit = atEnd ? text.size() : (text.size() > kCarry ? text.size() - kCarry : 0);
  size_t at = 0;
  while ((at = text.find(kMarkStart, at)) != std::string::npos && at < limit) {
    at += kMarkStart.size();
    size_t id = 0;
    if (readMark(text, at, id) && id < kMaxAttackers) {
      handled_[id].fetch_add(1, std::memory_order_release);
    }
  }
  for (at = text.find(kGivenUpText); at != std::string::npos && at < limit;
       at = text.find(kGivenUpText, at + 1)) {
    if (givenUp_.load() == 0) {
      firstGivenUpNs_ =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count();
      firstGivenUpCpuNs_ = cpuTime().count();
    }
    givenUp_.fetch_add(1, std::memory_order_release);
  }
  carried_.erase(0, limit);
}

Clock::time_point ServerChild::firstGivenUpAt() const {
  return Clock::time_point(std::chrono::nanoseconds(firstGivenUpNs_.load()));
}

size_t ServerChild::residentBytes() const {
  std::string path = "/proc/" + std::to_string(pid_) + "/statm";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  size_t pages = 0, resident = 0;
  int read = std::fscanf(f, "%zu %zu", &pages, &resident);
  std::fclose(f);
  return read == 2 ? resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

std::chrono::nanoseconds ServerChild::cpuTime() const {
  std::string path = "/proc/" + std::to_string(pid_) + "/schedstat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return std::chrono::nanoseconds(0);
  unsigned long long onCpu = 0;
  int read = std::fscanf(f, "%llu", &onCpu);
  std::fclose(f);
  return std::chrono::nanoseconds(read == 1 ? static_cast<int64_t>(onCpu) : 0);
}

}  // namespace morvane::release_stall
