// The server under attack, as a child process of the benchmark, and what
// its log tells about the attack.
//
// The server is started on a loopback port that was free a moment ago
// (again on another one when it loses the port before its bind), with its
// standard output discarded and its standard error on a pipe.  A thread
// reads that pipe to its end and counts, per attacking connection, the
// requests the server has handled: every attacking request carries its
// connection's number as "@NNN@" at the start of its argument, and the
// server writes each request's arguments into its log (as decimal bytes).  It also counts the
// lines that give a connection up for its unread replies, and notes when
// the first one came and how much CPU time the server had used by then.
// Nothing else of the log is kept.
//
// The object owns the child (killed and reaped on destruction), the pipe
// and the thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace morvane::release_stall {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxAttackers = 1000;

class ServerChild {
 public:
  // Starts `binary`, pinned to `cpu` unless it is negative, and waits until
  // it accepts connections.  On failure `port()` is 0 and `why()` says why.
  ServerChild(const std::string& binary, int cpu);
  ~ServerChild();
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& why() const { return why_; }

  // Requests of attacker `id` that the server has handled so far.
  uint64_t handled(size_t id) const { return handled_[id].load(std::memory_order_acquire); }
  // Connections given up for their unread replies so far.
  size_t givenUp() const { return givenUp_.load(std::memory_order_acquire); }
  // When the first connection was given up (meaningful once givenUp() > 0).
  Clock::time_point firstGivenUpAt() const;
  // The server's resident memory now, in bytes.
  size_t residentBytes() const;
  // The CPU time the server has used so far (its threads' time on a CPU,
  // from /proc/PID/schedstat), and that time when the first connection was
  // given up.
  std::chrono::nanoseconds cpuTime() const;
  std::chrono::nanoseconds cpuTimeAtFirstGivenUp() const {
    return std::chrono::nanoseconds(firstGivenUpCpuNs_.load());
  }

 private:
  bool startOn(const std::string& binary, int cpu, int port);
  void stop();
  void readLog();
  void scan(const char* data, size_t size, bool atEnd);

  pid_t pid_ = -1;
  int port_ = 0;
  int logPipe_ = -1;
  std::string why_;
  std::string carried_;  // the unscanned end of the last read
  std::array<std::atomic<uint64_t>, kMaxAttackers> handled_{};
  std::atomic<size_t> givenUp_{0};
  std::atomic<int64_t> firstGivenUpNs_{0};
  std::atomic<int64_t> firstGivenUpCpuNs_{0};
  std::thread reader_;
};

}  // namespace morvane::release_stall
