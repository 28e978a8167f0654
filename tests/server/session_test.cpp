// Whole server sessions in-process: the server runs its loop on a thread
// of this test while clients talk to it over loopback.  A session ends
// the way the server's run can end normally: the next connection record
// cannot be allocated, so the accept is not armed again, and once every
// client has gone the loop has nothing left and returns.  Then the
// server is torn down and the allocator must hold nothing.  The running
// and the sweep are in session_support.h.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/failing_allocator.h"
#include "tests/server/session_support.h"
#include "tests/support/resp_text.h"

namespace morvane {
namespace {

using session::Step;

// Every request on its own connection: send, stop sending, read until the
// server closes.  That order makes each step finish before the next.
const std::vector<Step> kScript = {
    {"ping hello\r\n", "hello\n"},
    {testing::respRequest({"ping"}), "+pong\r\n"},
    {testing::respRequest({"set", "t", "apple"}), ""},
    {"set t banana\r\n", ""},
    {"set u x\r\n", ""},
    {testing::respRequest({"get", "t", "apple"}), "*1\r\n$1\r\nt\r\n",
     {"*1\r\n$1\r\nf\r\n", "-ERR trie not found\r\n"}},
    {"get nosuch x\r\n", "ERR trie not found\n"},
    {testing::respRequest({"get", "nosuch", "x"}), "-ERR trie not found\r\n"},
    {testing::respRequest({"tprefix", "t", ""}), testing::respArray({"banana", "apple"}),
     {testing::respArray({"banana"}), testing::respArray({"apple"}), "*0\r\n",
      "-ERR trie not found\r\n"}},
    {"tprefix t a\r\n", "apple\n", {"ERR trie not found\n"}},
    {"set t\r\n", "ERR wrong number of arguments for 'set' command\n"},
    {"*0\r\n", ""},
    {"*1\r\n$4\r\nping", ""},
    {"\r\n", ""},
};

TEST(ServerSession, RunsToTheLoopsEndWithNothingHeld) {
  FailingAllocator counting(cAllocator(), FailingAllocator::kNever);
  session::SessionResult result = session::runSession(counting.allocator(), kScript);
  ASSERT_FALSE(result.initFailed);
  ASSERT_EQ(result.replies.size(), kScript.size());
  for (size_t i = 0; i < kScript.size(); i++) {
    EXPECT_EQ(result.replies[i], kScript[i].reply) << "step " << i;
  }
  EXPECT_EQ(counting.allocations(), counting.deallocations());
  EXPECT_EQ(counting.allocatedBytes(), counting.freedBytes());
  EXPECT_NE(result.log.find("info: creating 't'\n"), std::string::npos);
}

TEST(ServerSession, EveryAllocationFailureIsSurvivedWithoutLeak) {
  session::expectEveryAllocationFailureSurvived(kScript);
}

}  // namespace
}  // namespace morvane
