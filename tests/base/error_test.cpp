#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "tests/support/stderr_capture.h"

namespace morvane {
namespace {

// Diagnostics print an error by its name; the end of a stream, whose
// enumerator cannot be called so, prints as "EOF".
TEST(Error, TheEndOfAStreamIsNamedEOF) { EXPECT_EQ(errorName(Error::EOF_), "EOF"); }

// A value outside the named errors can only come from a fault of the
// program (a bad cast, overwritten memory): naming it stops the program.
TEST(ErrorDeathTest, AValueWithoutANameIsAFault) {
  EXPECT_DEATH(errorName(static_cast<Error>(255)), "error value without a name");
}

// Three levels: the innermost raises, the two outer ones pass it on.
int raiseLine = 0;
int middleLine = 0;
int outerLine = 0;

Outcome<int> innermost(bool fail) {
  raiseLine = __LINE__ + 1;
  if (fail) return raise(Error::MissingCRLF);
  return 41;
}

Outcome<int> middle(bool fail) {
  middleLine = __LINE__ + 1;
  int value = MV_TRY(innermost(fail));
  return value + 1;
}

Outcome<void> outer(bool fail, int* result) {
  outerLine = __LINE__ + 1;
  *result = MV_TRY(middle(fail));
  return {};
}

TEST(ErrorTrace, TryRecordsEveryPlaceOnTheWayOut) {
  int result = 0;
  ASSERT_TRUE(outer(false, &result));
  EXPECT_EQ(result, 42);

  auto failed = outer(true, &result);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::MissingCRLF);
  ASSERT_EQ(ErrorTrace::size(), 3u);
  EXPECT_EQ(ErrorTrace::dropped(), 0u);
  const std::pair<int, const char*> places[] = {
      {raiseLine, "innermost"}, {middleLine, "middle"}, {outerLine, "outer"}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(ErrorTrace::at(i).line(), static_cast<unsigned>(places[i].first)) << i;
    EXPECT_NE(std::string(ErrorTrace::at(i).function_name()).find(places[i].second),
              std::string::npos)
        << ErrorTrace::at(i).function_name();
  }
}

TEST(ErrorTrace, RaiseStartsAFreshTrace) {
  int result = 0;
  (void)outer(true, &result);
  (void)innermost(true);
  EXPECT_EQ(ErrorTrace::size(), 1u);
}

Outcome<void> deep(int levels) {
  if (levels == 0) return raise(Error::Overflow);
  MV_TRY(deep(levels - 1));
  return {};
}

TEST(ErrorTrace, FullTraceCountsWhatItDrops) {
  ASSERT_FALSE(deep(40));
  EXPECT_EQ(ErrorTrace::size(), ErrorTrace::kCapacity);
  EXPECT_EQ(ErrorTrace::dropped(), 41u - ErrorTrace::kCapacity);
  test_support::StderrCapture capture;
  ErrorTrace::print();
  auto lines = test_support::splitLines(capture.finish());
  ASSERT_EQ(lines.size(), ErrorTrace::kCapacity + 1);
  EXPECT_NE(lines[0].find("error_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].rfind("    at ", 0), 0u);
  EXPECT_EQ(lines.back(), "    (9 more places not recorded)");
}

TEST(ErrorTrace, PrintWritesFileLineAndFunction) {
  int result = 0;
  (void)outer(true, &result);
  test_support::StderrCapture capture;
  ErrorTrace::print();
  auto lines = test_support::splitLines(capture.finish());
  ASSERT_EQ(lines.size(), 3u);
  std::string file = ErrorTrace::at(0).file_name();
  EXPECT_EQ(lines[0], "    at " + file + ":" + std::to_string(raiseLine) + ": " +
                          ErrorTrace::at(0).function_name());
  EXPECT_NE(lines[2].find(":" + std::to_string(outerLine) + ": "), std::string::npos);
}

}  // namespace
}  // namespace morvane
