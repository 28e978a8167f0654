// Test support: the real server binary as a child process, and plain
// blocking loopback clients that talk to it.
//
// ServerProcess starts the binary with the given arguments, collects its
// standard error in the background and lets a test wait for text to
// appear there.  Fault tests may instead start it with standard error
// closed or on a pipe nobody reads (ChildStreams); the waits on standard
// error then find nothing.  Client sends exact bytes and reads exact byte
// counts, or up to end of stream, with a deadline so that no test can hang.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvane::test_support {

using namespace std::chrono_literals;

// A loopback port that was free a moment ago.
uint16_t pickFreePort();

// True when a TCP socket listens on `port` (any local address).
bool isListening(uint16_t port);

// The largest send buffer a TCP socket may grow to (the last figure of
// tcp_wmem).  A reply longer than this and the client's receive buffer
// together cannot sit whole in the kernel: part of it is still being sent
// while the client does not read.
size_t largestSendBuffer();

// Where the child's standard error goes.
enum class ChildStderr {
  captured,    // a pipe that this process reads (stderrText and the waits)
  closed,      // descriptor 2 closed when the binary starts
  readerGone,  // a pipe whose read end this process closes at once
};

// How the child's standard descriptors are set up before the binary runs.
struct ChildStreams {
  ChildStderr stderrMode = ChildStderr::captured;
  // Descriptors 0 and 1 closed as well; otherwise 0 is inherited and 1
  // is /dev/null.
  bool closeStdinAndStdout = false;
};

class ServerProcess {
 public:
  // Starts `binary` with `args`; standard output is discarded.
  ServerProcess(const std::string& binary, const std::vector<std::string>& args);
  ServerProcess(const std::string& binary, const std::vector<std::string>& args,
                ChildStreams streams);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything written to standard error so far.
  std::string stderrText();
  // How many bytes of standard error have arrived so far (without a copy).
  size_t stderrSize();
  // Waits until standard error contains `needle` at least `count` times.
  bool waitForStderr(const std::string& needle, size_t count = 1,
                     std::chrono::milliseconds timeout = 10s);
  // Waits until `needle` appears in standard error at or after byte
  // `from`; gives the offset just past it, or npos.  Only new text is
  // searched, so a long run of waits stays linear.
  size_t waitForStderrAfter(size_t from, const std::string& needle,
                            std::chrono::milliseconds timeout = 10s);
  // Waits for the process to end on its own; the exit code, or -signal.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
  // Ends the process (SIGKILL) if it still runs.
  void kill();
  // Number of open descriptors of the process (from /proc).
  size_t openDescriptors() const;
  // Resident memory of the process in bytes (VmRSS in /proc), 0 when the
  // process is gone.
  size_t residentBytes() const;

 private:
  void collect(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitCode_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stderr_;
  bool stderrClosed_ = false;
};

// Starts the server on a free loopback port and waits for it to listen.
struct RunningServer {
  uint16_t port;
  ServerProcess process;
  RunningServer(const std::string& binary, std::vector<std::string> extraArgs = {});
  RunningServer(const std::string& binary, ChildStreams streams,
                std::vector<std::string> extraArgs = {});
};

class Client {
 public:
  explicit Client(uint16_t port);
  // With a receive buffer of about `receiveBuffer` bytes, set before the
  // connection is made so that the window the server sees stays small.
  Client(uint16_t port, int receiveBuffer);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void send(const std::string& bytes);
  // Reads exactly n bytes (shorter when the stream ends or the deadline passes).
  std::string readExactly(size_t n, std::chrono::milliseconds timeout = 10s);
  // Reads until end of stream or the deadline.
  std::string readToEnd(std::chrono::milliseconds timeout = 10s);
  // True when nothing arrives within `quiet`.
  bool nothingArrives(std::chrono::milliseconds quiet = 200ms);
  void shutdownWrite();
  // Closes with a reset (SO_LINGER 0).
  void reset();
  void close();

 private:
  int fd_ = -1;
};

}  // namespace morvane::test_support
