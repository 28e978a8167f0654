// One in-process session that uses every command in both request forms,
// with each outcome that has its own reply or error reply, run whole to
// the loop's end and swept over every allocation index
// (session_support.h): whatever allocation fails, the server neither
// crashes nor leaks, and every reply is whole or absent.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/gpa.h"
#include "tests/server/failure_lines.h"
#include "tests/server/session_support.h"
#include "tests/support/checking_allocator.h"
#include "tests/support/resp_text.h"

namespace morvane {
namespace {

using session::Step;
using test_support::respArray;
using test_support::respRequest;

const std::string kRespNotFound = "-ERR trie not found\r\n";
const std::string kInlineNotFound = "ERR trie not found\n";

// Steps run in order, each on its own connection.  A word or trie that
// could not be stored changes the later replies about it; those other
// replies are listed with each step.
const std::vector<Step> kEveryCommand = {
    // ping: the fixed reply, an echo, and an echo that RESP cannot carry
    {respRequest({"ping"}), "+pong\r\n"},
    {respRequest({"PiNg", "hello"}), "+hello\r\n"},
    {respRequest({"ping", "echo past 8 bytes"}), "+echo past 8 bytes\r\n"},
    {respRequest({"ping", "a", "b"}), "+pong\r\n"},
    {respRequest({"ping", "a\r\nb"}), ""},
    {"ping\r\n", "pong\n"},
    {"ping hello\r\n", "hello\n"},
    {"PING a b\r\n", "pong\n"},
    // set: a new trie in each form (of several words or one), an existing
    // trie, a word stored again, too few arguments
    {respRequest({"set", "t", "apple"}), ""},
    {"set t banana\r\n", ""},
    {"set u cherry x y\r\n", ""},
    {"set v x\r\n", ""},
    {"set t \"apple\"\r\n", ""},
    {respRequest({"set", "t"}), "-ERR wrong number of arguments for 'set' command\r\n"},
    {"set\r\n", "ERR wrong number of arguments for 'set' command\n"},
    {"set t\r\n", "ERR wrong number of arguments for 'set' command\n"},
    // get: found, not found, no such trie, too few arguments
    {respRequest({"get", "t", "apple"}), respArray({"t"}), {respArray({"f"}), kRespNotFound}},
    {"get t banana\r\n", "t\n", {"f\n", kInlineNotFound}},
    {respRequest({"get", "t", "app"}), respArray({"f"}), {kRespNotFound}},
    {"GET u cherri\r\n", "f\n", {kInlineNotFound}},
    {respRequest({"get", "nosuch", "x"}), kRespNotFound},
    {"get nosuch x\r\n", kInlineNotFound},
    {respRequest({"get", "t"}), "-ERR wrong number of arguments for 'get' command\r\n"},
    {"get t\r\n", "ERR wrong number of arguments for 'get' command\n"},
    // tprefix: words found, none found, no such trie, too few arguments
    {respRequest({"tprefix", "t", ""}), respArray({"banana", "apple"}),
     {respArray({"banana"}), respArray({"apple"}), "*0\r\n", kRespNotFound}},
    {"tprefix u ch\r\n", "cherry\n", {kInlineNotFound}},
    {"tprefix t a\r\n", "apple\n", {kInlineNotFound}},
    {respRequest({"tprefix", "t", "zzz"}), "*0\r\n", {kRespNotFound}},
    {"tprefix u zzz\r\n", "", {kInlineNotFound}},
    {respRequest({"tprefix", "nosuch", "a"}), kRespNotFound},
    {"tprefix nosuch a\r\n", kInlineNotFound},
    {respRequest({"tprefix", "t"}), "-ERR wrong number of arguments for 'tprefix' command\r\n"},
    {"tprefix t\r\n", "ERR wrong number of arguments for 'tprefix' command\n"},
    // requests that name no command or do not decode
    {respRequest({"foo", "a"}), ""},
    {"pings\r\n", ""},
    {"*0\r\n", ""},
    {"*1\r\n$4\r\nping", ""},
    {"\r\n", ""},
};

TEST(EveryCommandSession, RepliesWholeAndHoldsNothingAtTheEnd) {
  test_support::CheckingAllocator checking;
  session::SessionResult result = session::runSession(checking.allocator(), kEveryCommand);
  ASSERT_FALSE(result.initFailed);
  ASSERT_EQ(result.replies.size(), kEveryCommand.size());
  for (size_t i = 0; i < kEveryCommand.size(); i++) {
    EXPECT_EQ(result.replies[i], kEveryCommand[i].reply) << "step " << i;
  }
  EXPECT_TRUE(checking.clean()) << checking.report();
  for (const char* name : {"t", "u", "v"}) {
    EXPECT_NE(result.log.find("info: creating '" + std::string(name) + "'\n"), std::string::npos)
        << name;
  }
}

// The same session on the process's own allocator, with stack capture on
// (the general paths) and off (the short paths of small blocks, which the
// server binary takes only in release builds): in the sanitizer build any
// touch of a released or uncovered byte on either path is caught.
TEST(EveryCommandSession, RunsOnTheProcessAllocatorWithAndWithoutStackCapture) {
  for (bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "stack capture on" : "stack capture off");
    GeneralPurposeAllocator gpa(GeneralPurposeAllocator::Options{.captureStacks = capture});
    session::SessionResult result = session::runSession(gpa.allocator(), kEveryCommand);
    ASSERT_FALSE(result.initFailed);
    ASSERT_EQ(result.replies.size(), kEveryCommand.size());
    for (size_t i = 0; i < kEveryCommand.size(); i++) {
      EXPECT_EQ(result.replies[i], kEveryCommand[i].reply) << "step " << i;
    }
    EXPECT_EQ(gpa.invalidFrees(), 0u);
    EXPECT_EQ(gpa.liveBlocks(), 0u);
    EXPECT_FALSE(gpa.deinit());
  }
}

// The sweep also reaches every line that only a failed allocation
// writes, each exactly as the catalogue has it.
TEST(EveryCommandSession, EveryAllocationFailureIsSurvivedWithoutLeak) {
  std::set<std::string> seen = session::expectEveryAllocationFailureSurvived(kEveryCommand);
  for (const std::string& line : session::kOutOfMemoryLines) {
    EXPECT_EQ(seen.count(line), 1u) << "never written: " << line;
  }
}

}  // namespace
}  // namespace morvane
