// Starting the in-process server on a picked port (ServerThread): a port
// taken by another socket between the pick and the run's bind is given
// up for another, a bounded number of times, with the same server and
// nothing allocated by the runs that could not bind.  The test takes a
// port first and makes the picks give it (pickTheseNext).
#include "tests/server/server_thread.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/checking_allocator.h"
#include "tests/support/resp_text.h"
#include "tests/support/server_process.h"
#include "tests/support/stderr_capture.h"

namespace morvane {
namespace {

using test_support::HeldPort;

// Held by a socket that is bound only, or listening too.
class ServerThreadStart : public ::testing::TestWithParam<bool> {};

TEST_P(ServerThreadStart, MovesToAnotherPortWhenItsPortIsTaken) {
  test_support::StderrCapture quiet;
  HeldPort taken(GetParam());
  ASSERT_NE(taken.port(), 0);
  test_support::pickTheseNext({taken.port()});
  test_support::CheckingAllocator checking;
  test_support::ServerThread running;
  ASSERT_TRUE(running.start(checking.allocator()));
  EXPECT_NE(running.port, taken.port());
  test_support::Client client(running.port);
  client.send(test_support::respRequest({"ping"}));
  EXPECT_EQ(client.readExactly(7), "+pong\r\n");
  client.close();
  ASSERT_TRUE(running.endByFailingRing());
  ASSERT_FALSE(running.ran.has_value());
  EXPECT_NE(running.ran.error(), Error::AddressInUse);  // the ring's error
  running.server->deinit();
  EXPECT_TRUE(checking.clean()) << checking.report();
}

// Every port it is given is taken: the start fails after the last of
// them and says so, instead of waiting for ever; the one server made
// holds nothing once released.
TEST_P(ServerThreadStart, GivesUpAfterTheLastAttempt) {
  test_support::StderrCapture quiet;
  HeldPort taken(GetParam());
  ASSERT_NE(taken.port(), 0);
  // One more than the attempts: the one left shows how many were used.
  test_support::pickTheseNext(
      std::vector<uint16_t>(test_support::kPortAttempts + 1, taken.port()));
  test_support::CheckingAllocator checking;
  test_support::ServerThread running;
  bool started = true;
  EXPECT_NONFATAL_FAILURE(started = running.start(checking.allocator()),
                          "the server's run ended before it listened");
  EXPECT_FALSE(started);
  EXPECT_EQ(test_support::pickFreePort(), taken.port());
  EXPECT_NE(test_support::pickFreePort(), taken.port());
  ASSERT_FALSE(running.ran.has_value());
  EXPECT_EQ(running.ran.error(), Error::AddressInUse);
  running.server->deinit();
  EXPECT_EQ(checking.attempts(), 1u);  // the map of tries, once
  EXPECT_TRUE(checking.clean()) << checking.report();
}

INSTANTIATE_TEST_SUITE_P(Taken, ServerThreadStart, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Listening" : "Bound");
                         });

}  // namespace
}  // namespace morvane
