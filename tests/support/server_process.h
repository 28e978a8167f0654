// Test support: the real server binary as a child process, and plain
// blocking loopback clients that talk to it.
//
// ServerProcess starts the binary with the given arguments (returning
// once the child runs it, no longer holding copies of this process's
// descriptors), collects its standard error in the background and lets
// a test wait for text to appear there.  Fault tests may instead start it with standard error
// closed or on a pipe nobody reads (ChildStreams); the waits on standard
// error then find nothing.  Client sends exact bytes and reads exact byte
// counts, or up to end of stream, with a deadline so that no test can hang.
//
// A picked port is only free at the moment of the pick: another process
// (a suite run beside this one, a client given it as its own end) may
// bind it before the server does.  A server that lost its port that way
// ends at once with AddressInUse; whatever starts a server on a picked
// port starts it again on another (RunningServer here, ServerThread for
// the in-process server), up to `kPortAttempts` ports in all; a child
// whose standard error is not captured counts as such when it ends with
// status 1 before it listens.  It takes the server as started only once
// that very process listens on the port, never because something else
// does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace morvane::test_support {

using namespace std::chrono_literals;

// How many picked ports a test server is started on before its start
// counts as failed.
inline constexpr int kPortAttempts = 5;

// A loopback port that was free a moment ago.
uint16_t pickFreePort();

// For tests of the start on another port: the next picks give `ports`,
// in order, before free ports are picked again.
void pickTheseNext(std::vector<uint16_t> ports);

// A loopback port held by this process for the holder's whole scope:
// bound, and listening too when asked; port() is 0 when it could not be
// had.  Nothing else can bind it meanwhile.
class HeldPort {
 public:
  explicit HeldPort(bool listening);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// True when a TCP socket listens on `port` (any local address).
bool isListening(uint16_t port);

// The sockets (by inode) that process `pid` itself holds and that listen
// on `port`: another process's listener on that port is not among them
// (unless the system hides `pid`'s descriptors: then every listener on
// the port is).
std::set<unsigned long> listeningSockets(pid_t pid, uint16_t port);

// True when process `pid` itself listens on `port`.
bool listensOn(pid_t pid, uint16_t port);

// Waits until process `pid`, a child of this one, listens on `port`:
// false when the child has ended first (it is not reaped) or `timeout`
// has passed.
bool waitUntilListening(pid_t pid, uint16_t port, std::chrono::milliseconds timeout = 10s);

// True when a server process that ended with `status` and wrote
// `stderrText` did so because its port was taken (AddressInUse).
bool lostItsPort(int status, const std::string& stderrText);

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

  // Starts the binary again with `args` and the same streams, once the
  // process before has ended and been reaped (waitExit); its standard
  // error is forgotten.
  void startAgain(const std::vector<std::string>& args);

  pid_t pid() const { return pid_; }
  // Whether standard error is read by this process (ChildStderr::captured).
  bool capturesStderr() const { return streams_.stderrMode == ChildStderr::captured; }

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
  void spawn(const std::vector<std::string>& args);
  void collect(int fd);

  std::string binary_;
  ChildStreams streams_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitCode_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stderr_;
  bool stderrClosed_ = false;
};

// The whole argument list of a server started on `port`.
using PortArguments = std::function<std::vector<std::string>(uint16_t port)>;

// Starts the server on a free loopback port and waits until it listens
// there; on another port when it lost the one picked (see above).  Throws
// when it does not listen within seconds, or ends for another reason.
struct RunningServer {
  uint16_t port;
  ServerProcess process;
  // With "--port" and the port first, then `extraArgs`.
  RunningServer(const std::string& binary, std::vector<std::string> extraArgs = {});
  RunningServer(const std::string& binary, ChildStreams streams,
                std::vector<std::string> extraArgs = {});
  // With the arguments `arguments` makes for each port tried.
  RunningServer(const std::string& binary, PortArguments arguments, ChildStreams streams = {});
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
