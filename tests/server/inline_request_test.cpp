// Inline requests: how one received line becomes its words, and what a
// client gets for lines that begin or end with line ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/server/intake.h"
#include "tests/server/session_support.h"
#include "tests/support/bytes_text.h"
#include "tests/support/checking_allocator.h"

namespace morvane {
namespace {

// CR and LF are dropped from both ends of the line, in any order and any
// number; every other byte stays, and the rest splits at each single
// blank.
TEST(InlineRequest, LineEndsAtEitherEndAreDroppedAndTheRestSplitsAtBlanks) {
  struct Case {
    std::string received;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"ping", {"ping"}},
      {"ping\r\n", {"ping"}},
      {"\r\nping", {"ping"}},
      {"\r\nping\r\n", {"ping"}},
      {"\n\rping hello\r\n", {"ping", "hello"}},
      {"\r\n\r\n\n\rset t w\r\n", {"set", "t", "w"}},
      {"\r\rping\n\n", {"ping"}},
      {"\nping a\n\r", {"ping", "a"}},
      {"\rping", {"ping"}},
      // line ends inside the line are bytes of its words
      {"ping a\rb", {"ping", "a\rb"}},
      {"\r\nping \r\nx\r\n", {"ping", "\r\nx"}},
      // only CR and LF are dropped: a blank still splits
      {" ping", {"", "ping"}},
      {"\r\n ping\r\n", {"", "ping"}},
      {"ping  a", {"ping", "", "a"}},
      {"ping \r\n", {"ping", ""}},
      // nothing but line ends: one empty word
      {"\r\n", {""}},
      {"\n\r\r\n", {""}},
  };
  test_support::CheckingAllocator checking;
  for (const Case& c : cases) {
    SCOPED_TRACE(test_support::printable(c.received));
    auto split = splitInline(checking.allocator(), c.received);
    ASSERT_TRUE(split.has_value());
    std::vector<std::string> words(split->begin(), split->end());
    EXPECT_EQ(words, c.words);
    checking.allocator().free(*split);
  }
  EXPECT_TRUE(checking.clean()) << checking.report();
}

// Through a whole server: a request line that begins with line ends is
// served as if they were not there.
TEST(InlineRequest, LeadingLineEndsAreNotPartOfTheCommand) {
  const std::vector<session::Step> script = {
      {"\r\nping hello\r\n", "hello\n"},
      {"\n\rping hi\r\n", "hi\n"},
      {"\r\nPING\r\n", "pong\n"},
      {"\r\n\r\n\n\rset t word\r\n", ""},
      {"\n\n\r\rget t word\n", "t\n"},
      {"\n\rtprefix t wo\r\n", "word\n"},
  };
  test_support::CheckingAllocator checking;
  session::SessionResult result = session::runSession(checking.allocator(), script);
  ASSERT_FALSE(result.initFailed);
  ASSERT_EQ(result.replies.size(), script.size());
  for (size_t i = 0; i < script.size(); i++) {
    EXPECT_EQ(result.replies[i], script[i].reply) << test_support::printable(script[i].request);
  }
  EXPECT_EQ(result.log.find("invalid command"), std::string::npos) << result.log;
  EXPECT_TRUE(checking.clean()) << checking.report();
}

}  // namespace
}  // namespace morvane
