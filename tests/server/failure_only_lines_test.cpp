// The diagnostic lines that only a failing kernel or a broken record
// writes, each byte for byte: a close that fails, and a receive or an
// accept that completes without its user data.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "src/server/intake.h"
#include "src/server/server.h"
#include "tests/server/server_thread.h"
#include "tests/support/checking_allocator.h"
#include "tests/support/resp_text.h"
#include "tests/support/server_process.h"
#include "tests/support/stderr_capture.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

uint16_t localPort(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return got == 0 && addr.sin_family == AF_INET ? ntohs(addr.sin_port) : 0;
}

// The server's own descriptor of the connection from `client`: the socket
// of this process whose peer is the client's end.
int serverSideOf(const test_support::Client& client) {
  uint16_t clientPort = localPort(client.fd(), false);
  int found = -1;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
    int fd = std::atoi(entry->d_name);
    if (fd != client.fd() && fd > 2 && localPort(fd, true) == clientPort) found = fd;
  }
  if (dir != nullptr) ::closedir(dir);
  return found;
}

// A client whose socket the server can no longer close (its descriptor
// was closed behind the server's back): once the client stops sending,
// the close fails and says so; the server serves the next client.
TEST(FailureOnlyLines, CloseThatFails) {
  test_support::StderrCapture stderrCapture;
  test_support::CheckingAllocator checking;
  test_support::ServerThread running;
  ASSERT_TRUE(running.start(checking.allocator()));
  const uint16_t port = running.port;
  {
    test_support::Client client(port);
    client.send(test_support::respRequest({"ping"}));
    EXPECT_EQ(client.readExactly(7), "+pong\r\n");
    int serverSide = serverSideOf(client);
    EXPECT_GE(serverSide, 0);
    // The receive in flight keeps the socket itself alive.
    if (serverSide >= 0) ::close(serverSide);
    client.shutdownWrite();
    stderrCapture.waitFor("error: error during connection close: ");
  }
  test_support::Client next(port);
  next.send(test_support::respRequest({"ping"}));
  EXPECT_EQ(next.readExactly(7), "+pong\r\n");
  // The run would go on for ever: a ring made to fail ends it.
  EXPECT_TRUE(running.endByFailingRing());
  EXPECT_FALSE(running.ran.has_value());
  running.server->deinit();
  EXPECT_TRUE(checking.clean()) << checking.report();

  std::string log = stderrCapture.text();
  size_t line = log.find("error: error during connection close: ");
  ASSERT_NE(line, std::string::npos) << log;
  const std::string expected = "error: error during connection close: error.Unexpected\n";
  EXPECT_EQ(log.substr(line, expected.size()), expected);
  EXPECT_NE(log.substr(line + expected.size(), 1), "\n") << "no empty line follows";
}

TEST(FailureOnlyLines, CompletionsWithoutUserData) {
  test_support::StderrCapture accept;
  EXPECT_EQ(acceptCallback(nullptr, nullptr, nullptr, std::unexpected(Error::Canceled)),
            CallbackAction::rearm);
  EXPECT_EQ(accept.finish(), "error: No userdata in acceptCallback!\n");
  test_support::StderrCapture receive;
  EXPECT_EQ(readCallback(nullptr, nullptr, nullptr, TCPStream{}, ReadBuffer{}, size_t{5}),
            CallbackAction::disarm);
  EXPECT_EQ(receive.finish(), "error: No userdata!\n\n");
}

}  // namespace
}  // namespace morvane
