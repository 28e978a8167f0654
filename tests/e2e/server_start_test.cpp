// Starting the real binary on a picked port (RunningServer): a port taken
// by another socket between the pick and the server's bind is given up
// for another, a bounded number of times, and only the server's own
// listener counts as its start.  The test takes a port first and makes
// the picks give it (pickTheseNext), as another suite would have done.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/resp_text.h"
#include "tests/support/server_process.h"

namespace morvane {

using namespace test_support;

namespace {

// Held by a socket that is bound only, or listening too.
class RunningServerStart : public ::testing::TestWithParam<bool> {};

// The first pick is taken: the server is started again on a second port,
// serves there, and shows nothing of the first start.
TEST_P(RunningServerStart, MovesToAnotherPortWhenItsPortIsTaken) {
  HeldPort taken(GetParam());
  ASSERT_NE(taken.port(), 0);
  pickTheseNext({taken.port()});
  std::vector<uint16_t> tried;
  RunningServer server(MORVANE_BINARY, [&tried](uint16_t port) {
    tried.push_back(port);
    return std::vector<std::string>{"--port", std::to_string(port)};
  });
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried[0], taken.port());
  EXPECT_EQ(server.port, tried[1]);
  EXPECT_TRUE(listensOn(server.process.pid(), server.port));
  const std::string startLine =
      "info: Starting server, listening on 127.0.0.1:" + std::to_string(server.port) + "...\n";
  ASSERT_TRUE(server.process.waitForStderr(startLine));
  EXPECT_EQ(server.process.stderrText(), startLine);
  Client client(server.port);
  client.send(respRequest({"ping"}));
  EXPECT_EQ(client.readExactly(7), "+pong\r\n");
}

// Every port it is given is taken: the start fails after the last of
// them, instead of trying for ever.
TEST_P(RunningServerStart, GivesUpAfterTheLastAttempt) {
  HeldPort taken(GetParam());
  ASSERT_NE(taken.port(), 0);
  pickTheseNext(std::vector<uint16_t>(kPortAttempts, taken.port()));
  int tries = 0;
  EXPECT_THROW(RunningServer(MORVANE_BINARY,
                             [&tries](uint16_t port) {
                               tries++;
                               return std::vector<std::string>{"--port", std::to_string(port)};
                             }),
               std::runtime_error);
  EXPECT_EQ(tries, kPortAttempts);
}

INSTANTIATE_TEST_SUITE_P(Taken, RunningServerStart, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Listening" : "Bound");
                         });

// A server that ends for a reason other than its port is not started
// again: the start fails at once.
TEST(RunningServerStartFailure, AnotherEndingIsNotTriedAgain) {
  int tries = 0;
  EXPECT_THROW(RunningServer(MORVANE_BINARY,
                             [&tries](uint16_t port) {
                               tries++;
                               return std::vector<std::string>{"--port", std::to_string(port),
                                                               "--host", "256.0.0.1"};
                             }),
               std::runtime_error);
  EXPECT_EQ(tries, 1);
}

}  // namespace
}  // namespace morvane
