// Accepting under pressure, against the real binary: descriptors
// exhausted (the failed accept neither spins nor stops serving, and one
// retry timer paces it however many connections are released meanwhile),
// the descriptor limit raised at start-up, and a connection record that
// cannot be allocated (the client's socket is closed, not only ended, and
// the run ends with OutOfMemory).
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/resp_text.h"
#include "tests/support/server_process.h"

namespace morvane {

using namespace test_support;

namespace {

const std::string kPing = respRequest({"ping"});
const std::string kAcceptError = "error: Accept client error: error.Unexpected.\n";
// The listener's retry interval: the least time between two accepts that
// fail for want of descriptors.
constexpr std::chrono::milliseconds kRetryInterval{100};

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// The lowest descriptor number that `pid` does not have open: with the
// soft limit set to it, the next descriptor the process asks for fails.
rlim_t lowestFreeDescriptor(pid_t pid) {
  std::set<long> open;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') open.insert(std::stol(e->d_name));
  }
  ::closedir(dir);
  rlim_t lowest = 0;
  while (open.count(static_cast<long>(lowest)) > 0) lowest++;
  return lowest;
}

// The soft and the hard limit on open descriptors of `pid`.
std::pair<std::string, std::string> descriptorLimits(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/limits";
  FILE* f = ::fopen(path.c_str(), "r");
  char line[256];
  char soft[64] = "", hard[64] = "";
  while (f != nullptr && std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::sscanf(line, "Max open files %63s %63s", soft, hard) == 2) break;
  }
  if (f != nullptr) std::fclose(f);
  return {soft, hard};
}

TEST(Accepting, ExhaustedDescriptorsPauseTheAcceptUntilOneIsFree) {
  RunningServer server(MORVANE_BINARY);
  auto connected = std::make_unique<Client>(server.port);
  connected->send(kPing);
  ASSERT_EQ(connected->readExactly(7), "+pong\r\n");
  rlim_t limit = lowestFreeDescriptor(server.process.pid());
  rlimit tight{limit, limit};
  ASSERT_EQ(::prlimit(server.process.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  Client waiting(server.port);  // completes in the kernel's backlog
  ASSERT_TRUE(server.process.waitForStderr(kAcceptError));
  // While the accept keeps failing, the connected client is served...
  for (int i = 0; i < 5; i++) {
    connected->send(kPing);
    EXPECT_EQ(connected->readExactly(7), "+pong\r\n");
  }
  // ...and the failure is retried at a bounded rate, not at full speed.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Failures go on meanwhile: only the reports written whole are counted
  // (each ends with its error line), not one being written.
  std::string text = server.process.stderrText();
  text.resize(text.rfind(kAcceptError) + kAcceptError.size());
  size_t reports = countOf(text, kAcceptError);
  EXPECT_LT(reports, 60u) << "accept failures reported within about a second";
  EXPECT_EQ(countOf(text, "unexpected errno: 24\n"), reports);

  // Once the connected client has gone, its descriptor is free again and
  // the waiting client is accepted and served.
  connected.reset();
  waiting.send(kPing);
  EXPECT_EQ(waiting.readExactly(7), "+pong\r\n");
}

// Descriptors run out, and a client comes while none is free: the failed
// accept is logged and retried by the retry timer alone (no connection is
// released), so the client is served only once descriptors are back.
// An accept takes its descriptor limit when it is armed: the one armed
// before the limit fell still takes the first client (the trigger), and
// the one armed after it fails at once.  Each failed attempt is logged
// once, and attempts come no faster than the timer allows: never more
// than one plus one per full retry interval while descriptors were short.
TEST(Accepting, EachExhaustionIsRecoveredByTheRetryTimerAlone) {
  RunningServer server(MORVANE_BINARY);
  const pid_t pid = server.process.pid();
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  Client held(server.port);  // connected for the whole run: never released
  held.send(kPing);
  ASSERT_EQ(held.readExactly(7), "+pong\r\n");

  std::vector<std::unique_ptr<Client>> served;  // stay connected too
  auto exhaustAndRecover = [&](int round) {
    SCOPED_TRACE("exhaustion " + std::to_string(round));
    const size_t from = server.process.stderrSize();
    rlimit tight{lowestFreeDescriptor(pid), original.rlim_max};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    auto trigger = std::make_unique<Client>(server.port);
    ASSERT_NE(server.process.waitForStderrAfter(from, kAcceptError), std::string::npos);
    auto waiting = std::make_unique<Client>(server.port);  // completes in the backlog
    waiting->send(kPing);
    EXPECT_TRUE(waiting->nothingArrives(std::chrono::milliseconds(300)))
        << "accepted while no descriptor was free";
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
    const auto shortFor = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(waiting->readExactly(7), "+pong\r\n") << "not accepted by the retry";
    for (Client* client : {trigger.get(), &held}) {
      client->send(kPing);
      EXPECT_EQ(client->readExactly(7), "+pong\r\n");
    }
    const std::string text = server.process.stderrText().substr(from);
    const size_t reports = countOf(text, kAcceptError);
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, 1u + static_cast<size_t>(shortFor / kRetryInterval))
        << "failed accepts logged within " << std::chrono::duration<double>(shortFor).count()
        << " s";
    EXPECT_EQ(countOf(text, "unexpected errno: 24\n"), reports);
    served.push_back(std::move(trigger));
    served.push_back(std::move(waiting));
  };

  ASSERT_NO_FATAL_FAILURE(exhaustAndRecover(1));
  // Clients released while the accept is armed change nothing about it.
  const size_t base = server.process.openDescriptors();
  for (int i = 0; i < 5; i++) {
    Client passing(server.port);
    passing.send(kPing);
    ASSERT_EQ(passing.readExactly(7), "+pong\r\n");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.process.openDescriptors() > base && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_LE(server.process.openDescriptors(), base) << "the passing clients were not released";
  ASSERT_NO_FATAL_FAILURE(exhaustAndRecover(2));
}

// Connections released one by one while descriptors stay short: each
// release lets one waiting client in, and the accept armed after it
// fails again.  That failure must not start a second retry timer beside
// the one already in flight (timers would pile up, one more per release,
// and failed accepts multiply).  Every attempt that fails was begun by
// the first arm, by a release or by the end of a timer, and timers follow
// one another no faster than the retry interval: so the failures are at
// most 2 + releases + (time descriptors were short) / interval.
TEST(Accepting, ReleasesWhileDescriptorsAreShortLeaveOneRetryTimer) {
  constexpr int kReleases = 10;
  RunningServer server(MORVANE_BINARY);
  const pid_t pid = server.process.pid();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < kReleases; i++) {
    held.push_back(std::make_unique<Client>(server.port));
    held.back()->send(kPing);
    ASSERT_EQ(held.back()->readExactly(7), "+pong\r\n");
  }
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit tight{lowestFreeDescriptor(pid), original.rlim_max};
  const size_t from = server.process.stderrSize();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  // Taken by the accept armed before the limit fell; the next one fails.
  Client trigger(server.port);
  ASSERT_NE(server.process.waitForStderrAfter(from, kAcceptError), std::string::npos);
  std::vector<std::unique_ptr<Client>> waiting;  // in the kernel's backlog, in order
  for (int i = 0; i < kReleases; i++) {
    waiting.push_back(std::make_unique<Client>(server.port));
    waiting.back()->send(kPing);
  }

  for (int i = 0; i < kReleases; i++) {
    SCOPED_TRACE("release " + std::to_string(i));
    held[i].reset();
    EXPECT_EQ(waiting[i]->readExactly(7), "+pong\r\n") << "not accepted after the release";
    // A retry interval between releases: the timers in flight expire.
    std::this_thread::sleep_for(kRetryInterval);
  }
  std::this_thread::sleep_for(5 * kRetryInterval);
  // Descriptors stop being short here; the report of a failure already
  // begun is given time to be written whole before the lines are counted.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  const auto shortFor = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_for(5 * kRetryInterval);
  const std::string text = server.process.stderrText().substr(from);
  const size_t reports = countOf(text, kAcceptError);
  EXPECT_LE(reports, 2u + kReleases + static_cast<size_t>(shortFor / kRetryInterval))
      << "failed accepts logged within " << std::chrono::duration<double>(shortFor).count()
      << " s";
  EXPECT_EQ(countOf(text, "unexpected errno: 24\n"), reports);
  // Still served, every one of them.
  for (auto& client : waiting) {
    client->send(kPing);
    EXPECT_EQ(client->readExactly(7), "+pong\r\n");
  }
}

// The two ends of a TCP connection, as "address:port" pairs.
std::string localEnd(int fd) {
  sockaddr_in in{};
  socklen_t len = sizeof(in);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0) return "";
  return std::to_string(ntohl(in.sin_addr.s_addr)) + ":" + std::to_string(ntohs(in.sin_port));
}
std::string remoteEnd(int fd) {
  sockaddr_in in{};
  socklen_t len = sizeof(in);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0) return "";
  return std::to_string(ntohl(in.sin_addr.s_addr)) + ":" + std::to_string(ntohs(in.sin_port));
}

// A copy, in this process, of the socket through which process `pid`
// talks to `client` (found by its two ends), or -1 with `why` set.
int serverEndOf(pid_t pid, int client, std::string& why) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    why = std::string("pidfd_open: ") + std::strerror(errno);
    return -1;
  }
  why = "no socket of the server has the client's ends";
  int found = -1;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  while (dir != nullptr && found < 0) {
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(e->d_name), 0));
    if (copy < 0) {
      if (errno == EPERM || errno == ENOSYS) {
        why = std::string("pidfd_getfd: ") + std::strerror(errno);
      }
      continue;
    }
    if (localEnd(copy) == remoteEnd(client) && remoteEnd(copy) == localEnd(client)) {
      found = copy;
    } else {
      ::close(copy);
    }
  }
  if (dir != nullptr) ::closedir(dir);
  ::close(pidfd);
  return found;
}

// Replies go out as soon as they are sent, never held back for a
// segment's worth (Nagle's algorithm): every accepted socket has
// TCP_NODELAY set, whoever sets it.
TEST(Accepting, AcceptedSocketsHaveNoDelaySet) {
  RunningServer server(MORVANE_BINARY);
  for (int i = 0; i < 3; i++) {
    Client client(server.port);
    client.send(kPing);
    ASSERT_EQ(client.readExactly(7), "+pong\r\n");  // accepted and set up by now
    std::string why;
    int served = serverEndOf(server.process.pid(), client.fd(), why);
    if (served < 0 && why.rfind("pidfd_", 0) == 0) {
      GTEST_SKIP() << "cannot look at the server's sockets: " << why;
    }
    ASSERT_GE(served, 0) << why;
    int value = -1;
    socklen_t len = sizeof(value);
    EXPECT_EQ(::getsockopt(served, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
    EXPECT_NE(value, 0) << "client " << i;
    ::close(served);
  }
}

TEST(Accepting, DescriptorLimitIsRaisedToTheHardLimitAtStart) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit lowered{64, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  RunningServer server(MORVANE_BINARY);  // inherits the lowered soft limit
  ::setrlimit(RLIMIT_NOFILE, &own);
  auto [soft, hard] = descriptorLimits(server.process.pid());
  EXPECT_NE(soft, "64");
  EXPECT_EQ(soft, hard);
}

// Allocation attempts of the failing-allocation server before the run
// ends: 0 the map of tries, 1 the first client's connection record, 2 the
// second's.
constexpr const char* kSecondConnectionRecord = "2";

// Waits until `server` has exactly `count` descriptors open, for a few
// seconds; gives the count it saw last.
size_t descriptorsSettleAt(ServerProcess& server, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t now = server.openDescriptors();
  while (now != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = server.openDescriptors();
  }
  return now;
}

// The client turned away is closed, not only ended: the server keeps no
// descriptor of it while it goes on serving the first client.
TEST(Accepting, ConnectionRecordOutOfMemoryEndsTheRunWithOutOfMemory) {
  RunningServer running(FAILING_ALLOCATION_BINARY, [](uint16_t port) {
    return std::vector<std::string>{kSecondConnectionRecord, "--port", std::to_string(port)};
  });
  ServerProcess& server = running.process;
  // Each allocation counts, a reply's too: no request before the refusal.
  const size_t withFirst = server.openDescriptors() + 1;
  Client first(running.port);
  ASSERT_TRUE(server.waitForStderr("info: Accepted new client\n"));
  Client refused(running.port);
  ASSERT_TRUE(server.waitForStderr("error: error, out of memory\n"));
  // The refused client's stream ends at once, while the server still runs
  // for the first client.
  EXPECT_FALSE(refused.nothingArrives(std::chrono::seconds(5)));
  EXPECT_EQ(refused.readToEnd(std::chrono::seconds(1)), "");
  EXPECT_EQ(descriptorsSettleAt(server, withFirst), withFirst)
      << "the refused client's descriptor is still open in the server";
  first.send(kPing);
  EXPECT_EQ(first.readExactly(7), "+pong\r\n");
  first.close();

  auto status = server.waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);  // a leak would have aborted instead
  std::string text = server.stderrText();
  size_t refusedAt = text.find("error: error, out of memory\n");
  size_t endedAt = text.find("error: OutOfMemory\n    at ");
  EXPECT_NE(endedAt, std::string::npos) << text;
  EXPECT_LT(refusedAt, endedAt) << text;
  EXPECT_EQ(text.find("Event loop done"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvane
