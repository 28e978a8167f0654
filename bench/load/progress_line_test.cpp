// The progress line, driven by made-up times: when a line is due, and
// what it says.
#include "bench/load/progress_line.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morvane::load {
namespace {

using std::chrono::milliseconds;

struct Update {
  int atMs;          // since the start
  long long done;
  const char* line;  // the line this update writes, or nullptr for none
};

TEST(ProgressLine, WritesALineAtMostOncePerIntervalWithTheRateSinceTheStart) {
  const Update updates[] = {
      {0, 0, nullptr},
      {1999, 100, nullptr},  // the first line waits a whole interval
      {2000, 100, "100 requests done, 50.0 requests/s"},
      {2001, 101, nullptr},
      {3999, 200, nullptr},
      {4000, 300, "300 requests done, 75.0 requests/s"},
      {9000, 900, "900 requests done, 100.0 requests/s"},  // one line after a long pause,
      {10999, 1000, nullptr},                              // and the next an interval later
      {11000, 1001, "1001 requests done, 91.0 requests/s"},
  };
  const Clock::time_point start = Clock::now();
  std::vector<std::string> lines;
  ProgressLine progress("requests", start, [&lines](const std::string& l) { lines.push_back(l); },
                        std::chrono::seconds(2));
  for (const Update& u : updates) {
    lines.clear();
    progress.update(u.done, start + milliseconds(u.atMs));
    if (u.line == nullptr) {
      EXPECT_THAT(lines, testing::IsEmpty()) << "at " << u.atMs << " ms";
    } else {
      EXPECT_THAT(lines, testing::ElementsAre(u.line)) << "at " << u.atMs << " ms";
    }
  }
}

TEST(ProgressLine, NamesItsUnitAndKeepsItsInterval) {
  const Clock::time_point start = Clock::now();
  std::vector<std::string> lines;
  ProgressLine progress("words", start, [&lines](const std::string& l) { lines.push_back(l); },
                        milliseconds(250));
  for (int ms = 0; ms <= 1000; ms += 125) progress.update(ms * 4, start + milliseconds(ms));
  EXPECT_THAT(lines, testing::ElementsAre("1000 words done, 4000.0 words/s",
                                          "2000 words done, 4000.0 words/s",
                                          "3000 words done, 4000.0 words/s",
                                          "4000 words done, 4000.0 words/s"));
}

TEST(ProgressLine, WithoutASinkWritesNothingAndDoesNotFail) {
  const Clock::time_point start = Clock::now();
  ProgressLine progress("requests", start, ProgressSink(), milliseconds(1));
  // An empty std::function throws when called.
  EXPECT_NO_THROW(progress.update(10, start + std::chrono::seconds(5)));
  EXPECT_NO_THROW(progress.update(20, start + std::chrono::seconds(10)));
}

}  // namespace
}  // namespace morvane::load
