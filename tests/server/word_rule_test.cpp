/*
 * Checks applyWordRule on fixed pairs: only an argument starting with a quote loses quotes, and
 * then at either end.
 */
#include <gtest/gtest.h>

#include "src/server/commands.h"

namespace morvane {
namespace {

TEST(WordRule, QuotesAreStrippedOnlyWhenTheWordStartsWithOne) {
  const std::pair<Bytes, Bytes> cases[] = {
      {"\"apple\"", "apple"}, {"\"apple", "apple"}, {"apple\"", "apple\""},
      {"\"", ""},             {"\"a\"b\"", "a\"b"}, {"\"\"\"x\"\"", "x"},
      {"", ""},               {"plain", "plain"},
  };
  // Streaming the argument names the failing case in the output.
  for (auto [argument, word] : cases) EXPECT_EQ(applyWordRule(argument), word) << argument;
}

}  // namespace
}  // namespace morvane
