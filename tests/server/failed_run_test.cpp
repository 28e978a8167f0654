// A run whose ring fails while clients are connected and a reply is under
// way: the loop's operations are dropped with the ring, and the server
// releases every connection they belonged to (its record, the send in
// flight and the sends waiting) before the run returns the ring's error.
// The ring is made to fail by putting /dev/null over its descriptor, so
// that the loop's next entry into the kernel is refused.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "src/server/server.h"
#include "tests/server/server_thread.h"
#include "tests/support/checking_allocator.h"
#include "tests/support/resp_text.h"
#include "tests/support/server_process.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using test_support::Client;

// Standard error on /dev/null while it lives: the server's lines for the
// hundreds of long words stored are of no interest here.
struct QuietStderr {
  int saved = ::dup(2);
  QuietStderr() { test_support::blindDescriptor(2); }
  ~QuietStderr() {
    ::dup2(saved, 2);
    ::close(saved);
  }
};

// Enough 7,500-byte words that their reply cannot sit whole in the
// socket buffers of a client that reads nothing, with room to spare.
size_t wordsPastTheSendBuffer() {
  return (test_support::largestSendBuffer() + (1u << 20)) / 7500 + 1;
}

TEST(ServerRun, FailedRingReleasesEveryConnection) {
  QuietStderr quiet;
  test_support::CheckingAllocator checking;
  test_support::ServerThread running;
  ASSERT_TRUE(running.start(checking.allocator()));
  const uint16_t port = running.port;

  // Each word on a connection of its own, handled once the server closes it.
  size_t words = wordsPastTheSendBuffer();
  for (size_t i = 0; i < words; i++) {
    Client setter(port);
    setter.send(test_support::respRequest(
        {"set", "big", "w" + std::string(7490, 'x') + std::to_string(100000 + i)}));
    setter.shutdownWrite();
    setter.readToEnd();
  }
  Client reader(port, 4096);
  reader.send(test_support::respRequest({"tprefix", "big", "w"}));
  EXPECT_EQ(reader.readExactly(1000).size(), 1000u);  // the reply is under way
  Client idle(port);
  idle.send(test_support::respRequest({"ping"}));
  EXPECT_EQ(idle.readExactly(7), "+pong\r\n");

  ASSERT_TRUE(running.endByFailingRing());
  EXPECT_FALSE(running.ran.has_value());
  // The listening socket is never closed by the server: it stays open
  // until the process ends.
  EXPECT_TRUE(test_support::isListening(port));
  running.server->deinit();
  EXPECT_TRUE(checking.clean()) << checking.report();
}

// How many descriptors the process has open.
size_t openDescriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dir != nullptr && ::readdir(dir) != nullptr) count++;
  if (dir != nullptr) ::closedir(dir);
  return count;
}

// A server moved before its run, whose listener cannot bind: the ring is
// closed when the run returns (only the socket that failed to bind stays
// open, as the listening socket always does), and the scopes of both
// server values release the map exactly once.
TEST(ServerRun, AFailedSetUpLeavesNothingOpenOrHeld) {
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint8_t loopback[4] = {127, 0, 0, 1};
  Address occupied = Address::initIp4(loopback, 0);
  ASSERT_EQ(::bind(taken, occupied.any(), occupied.socklen()), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  uint16_t port = ntohs(bound.sin_port);
  test_support::CheckingAllocator checking;
  size_t before = openDescriptors();
  {
    auto made = Server::init(checking.allocator(), Address::initIp4(loopback, port));
    ASSERT_TRUE(made.has_value());
    Server server(std::move(*made));
    Outcome<void> ran = server.run();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), Error::AddressInUse);
  }
  EXPECT_EQ(openDescriptors(), before + 1);
  EXPECT_EQ(checking.attempts(), 1u);
  EXPECT_TRUE(checking.clean()) << checking.report();
  ::close(taken);
}

}  // namespace
}  // namespace morvane
