#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/list.h"
#include "src/resp/decode.h"
#include "src/resp/decode_steps.h"
#include "tests/resp/resp_test_support.h"
#include "tests/support/bytes_text.h"
#include "tests/support/checking_allocator.h"
#include "tests/support/exact_copy.h"
#include "tests/support/failing_allocator.h"

namespace morvane {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;
using ::testing::ElementsAreArray;
using test_support::CheckingAllocator;
using test_support::ExactCopy;
using test_support::printable;

struct Accepted {
  std::string_view input;
  std::vector<std::string> strings;
};

// Each row decodes to exactly these strings; what is left allocated is
// exactly the array of `count` entries and one exact copy per string.
TEST(DecodeCommandResp, AcceptedInputs) {
  const Accepted rows[] = {
      {"*1\r\n$3\r\nget\r\n"sv, {"get"}},
      {"*1\r\n$3\r\nget\r\nEXTRA"sv, {"get"}},
      {"*1\r\n$3\r\nget\r\n*1\r\n$4\r\nping\r\n"sv, {"get"}},
      {"*01\r\n$03\r\nabc\r\n"sv, {"abc"}},
      {"*0000000000000000000000001\r\n$1\r\na\r\n"sv, {"a"}},
      {"*1\r\n$0000000000000000000000003\r\nabc\r\n"sv, {"abc"}},
      {"*1\r\n$3\r\na\r\n\r\n"sv, {"a\r\n"}},
      {"*1\r\n$0\r\n\r\n"sv, {""}},
      {"*1\r\n$\r\n\r\n"sv, {""}},
      {"*1\r\n$-0\r\n\r\n"sv, {""}},
      {"*1\r\n$-\r\n\r\n"sv, {""}},
      {"*0\r\n"sv, {}},
      {"*\r\n"sv, {}},
      {"*-0\r\n"sv, {}},
      {"*-\r\n"sv, {}},
      {"*0\r\ntrailing"sv, {}},
      {"*3\r\n$3\r\nset\r\n$5\r\nwords\r\n$5\r\nhello\r\n"sv, {"set", "words", "hello"}},
      {"*2\r\n$0\r\n\r\n$4\r\n\0\xff\r\n\r\n"sv, {"", "\0\xff\r\n"s}},
  };
  for (const Accepted& row : rows) {
    SCOPED_TRACE(printable(row.input));
    CheckingAllocator checking;
    ExactCopy input(row.input);
    auto decoded = decodeCommandResp(checking.allocator(), input.view());
    ASSERT_TRUE(decoded.has_value()) << errorName(decoded.error());
    EXPECT_THAT(resp_test::toStrings(*decoded), ElementsAreArray(row.strings));
    size_t expectedLive = row.strings.size() * sizeof(Bytes);
    for (const std::string& s : row.strings) expectedLive += s.size();
    EXPECT_EQ(checking.liveBytes(), expectedLive);
    freeStrings(checking.allocator(), *decoded);
    EXPECT_TRUE(checking.clean()) << checking.report();
  }
}

struct Refused {
  std::string_view input;
  Error error;
};

// Each row is refused with its error, and nothing the call allocated (the
// copies of elements decoded before the fault included) stays allocated.
TEST(DecodeCommandResp, RefusedInputs) {
  const Refused rows[] = {
      {""sv, Error::InvalidInput},
      {"PING\r\n"sv, Error::InvalidRespFormat},
      {"+OK\r\n"sv, Error::InvalidRespFormat},
      {"*"sv, Error::UnexpectedEnd},
      {"*-1\r\n"sv, Error::InvalidArrayLength},
      {"*1"sv, Error::MissingCRLF},
      {"*1\r"sv, Error::MissingCRLF},
      {"*1 \r\n"sv, Error::MissingCRLF},
      {"*+1\r\n"sv, Error::MissingCRLF},
      {"*foo"sv, Error::MissingCRLF},
      {"*1\n\r"sv, Error::MissingCRLF},
      {"*1\r\n"sv, Error::InvalidBulkString},
      {"*2\r\n$3\r\nget\r\n"sv, Error::InvalidBulkString},
      {"*1\r\n:5\r\n"sv, Error::InvalidBulkString},
      {"*1\r\n*1\r\n$1\r\na\r\n"sv, Error::InvalidBulkString},
      {"*1\r\n+OK\r\n"sv, Error::InvalidBulkString},
      {"*1\r\n$"sv, Error::UnexpectedEnd},
      {"*1\r\n$-1\r\n"sv, Error::InvalidStringLength},
      // A negative count or length is refused before its CR LF is looked at.
      {"*-1"sv, Error::InvalidArrayLength},
      {"*1\r\n$-1"sv, Error::InvalidStringLength},
      {"*1\r\n$-"sv, Error::MissingCRLF},
      {"*1\r\n$3"sv, Error::MissingCRLF},
      {"*1\r\n$3x\r\n"sv, Error::MissingCRLF},
      {"*1\r\n$3\r\nge"sv, Error::UnexpectedEnd},
      {"*1\r\n$3\r\nget"sv, Error::MissingCRLF},
      {"*1\r\n$3\r\nget\r"sv, Error::MissingCRLF},
      {"*1\r\n$3\r\ngetX\r\n"sv, Error::MissingCRLF},
      {"*2\r\n$1\r\na\r\n$2\r\nb"sv, Error::UnexpectedEnd},
      {"*3\r\n$1\r\na\r\n$1\r\nb\r\n$-1\r\n"sv, Error::InvalidStringLength},
      {"*9223372036854775807\r\n$1\r\na\r\n"sv, Error::InvalidBulkString},
      // Numbers whose digits exceed 2^63 - 1 are refused like negative ones,
      // before the CR LF check, and never wrap around to a small value.
      {"*9223372036854775808\r\n"sv, Error::InvalidArrayLength},
      {"*-9223372036854775808\r\n"sv, Error::InvalidArrayLength},
      {"*-9223372036854775807\r\n"sv, Error::InvalidArrayLength},
      {"*18446744073709551617\r\n$1\r\na\r\n"sv, Error::InvalidArrayLength},
      {"*99999999999999999999999999999999x"sv, Error::InvalidArrayLength},
      {"*1\r\n$9223372036854775808\r\n"sv, Error::InvalidStringLength},
      {"*1\r\n$18446744073709551616\r\n\r\n"sv, Error::InvalidStringLength},
      {"*1\r\n$18446744073709551617\r\na\r\n"sv, Error::InvalidStringLength},
      {"*1\r\n$9223372036854775807\r\nabc\r\n"sv, Error::UnexpectedEnd},
      // At and just past both ends of the range, where the last digit
      // alone decides: 2^63 - 1 is the largest magnitude either sign takes.
      {"*9223372036854775809\r\n$1\r\na\r\n"sv, Error::InvalidArrayLength},
      {"*-9223372036854775809\r\n$1\r\na\r\n"sv, Error::InvalidArrayLength},
      {"*1\r\n$9223372036854775809\r\na\r\n"sv, Error::InvalidStringLength},
      {"*1\r\n$-9223372036854775807\r\na\r\n"sv, Error::InvalidStringLength},
      {"*1\r\n$-9223372036854775808\r\na\r\n"sv, Error::InvalidStringLength},
      {"*1\r\n$-9223372036854775809\r\na\r\n"sv, Error::InvalidStringLength},
  };
  for (const Refused& row : rows) {
    SCOPED_TRACE(printable(row.input));
    CheckingAllocator checking;
    ExactCopy input(row.input);
    auto decoded = decodeCommandResp(checking.allocator(), input.view());
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(errorName(decoded.error()), errorName(row.error));
    EXPECT_TRUE(checking.clean()) << checking.report();
  }
}

// A huge announced count costs only what the input really holds: one copy
// and the list's first small array.
TEST(DecodeCommandResp, HugeCountReservesNothing) {
  CheckingAllocator checking;
  auto decoded = decodeCommandResp(checking.allocator(), "*9223372036854775807\r\n$1\r\na\r\n");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_LE(checking.attempts(), 2u);
  EXPECT_LE(checking.peakBytes(), 1 + 8 * sizeof(Bytes));
  EXPECT_TRUE(checking.clean()) << checking.report();
}

TEST(DecodeCommandResp, ResultDoesNotReferToTheInput) {
  CheckingAllocator checking;
  std::string input = "*2\r\n$3\r\nset\r\n$4\r\nname\r\n";
  auto decoded = decodeCommandResp(checking.allocator(), input);
  ASSERT_TRUE(decoded.has_value());
  input.assign(input.size(), 'x');
  EXPECT_THAT(resp_test::toStrings(*decoded), ElementsAreArray({"set", "name"}));
  freeStrings(checking.allocator(), *decoded);
}

struct NumberRow {
  std::string_view input;
  size_t start;
  int64_t value;  // meaningful when the read succeeds
  bool ends;      // UnexpectedEnd expected
  size_t cursorAfter;
};

// The cursor rests on the first byte that is not a digit, stays put at the
// end of the input, and steps over every digit of an out-of-range number.
TEST(ParseInteger, ValuesAndCursor) {
  const NumberRow rows[] = {
      {""sv, 0, 0, true, 0},
      {"*1"sv, 2, 0, true, 2},
      {"-"sv, 0, 0, false, 1},
      {"-0"sv, 0, 0, false, 2},
      {"12x"sv, 0, 12, false, 2},
      {"+1"sv, 0, 0, false, 0},
      {" 1"sv, 0, 0, false, 0},
      {"--1"sv, 0, 0, false, 1},
      {"-15\r\n"sv, 0, -15, false, 3},
      {"9223372036854775807\r\n"sv, 0, INT64_MAX, false, 19},
      {"-9223372036854775807"sv, 0, -INT64_MAX, false, 20},
      {"9223372036854775808\r\n"sv, 0, kNumberOutOfRange, false, 19},
      {"9223372036854775809\r\n"sv, 0, kNumberOutOfRange, false, 19},
      {"9223372036854775806"sv, 0, INT64_MAX - 1, false, 19},
      {"-9223372036854775806"sv, 0, -INT64_MAX + 1, false, 20},
      {"-9223372036854775808\r\n"sv, 0, kNumberOutOfRange, false, 20},
      {"-9223372036854775809\r\n"sv, 0, kNumberOutOfRange, false, 20},
      {"00000000000000000000000000000042"sv, 0, 42, false, 32},
      {"123456789012345678901234567890$"sv, 0, kNumberOutOfRange, false, 30},
  };
  for (const NumberRow& row : rows) {
    SCOPED_TRACE(printable(row.input));
    size_t pos = row.start;
    auto value = parseInteger(row.input, pos);
    if (row.ends) {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error(), Error::UnexpectedEnd);
    } else {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, row.value);
    }
    EXPECT_EQ(pos, row.cursorAfter);
  }
}

TEST(ExpectCRLF, StepsOverExactlyCRLF) {
  struct Row {
    std::string_view input;
    size_t start;
    bool found;
    size_t cursorAfter;
  };
  const Row rows[] = {
      {"\r\n"sv, 0, true, 2},  {"a\r\nb"sv, 1, true, 3}, {"\r"sv, 0, false, 0},
      {"\n\r"sv, 0, false, 0}, {"\r\r\n"sv, 0, false, 0}, {""sv, 0, false, 0},
      {"ab"sv, 2, false, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(printable(row.input));
    ExactCopy input(row.input);
    size_t pos = row.start;
    EXPECT_EQ(expectCRLF(input.view(), pos), row.found);
    EXPECT_EQ(pos, row.cursorAfter);
  }
}

// Nine elements (the list outgrows its first array), one of them empty (no
// copy to allocate).  Failing any one allocation ends the decoding with
// OutOfMemory: a change of the list's length fails as a whole, its
// fallback to a fresh block included.  A decoding that meets no failure
// is whole.
TEST(DecodeCommandResp, OutOfMemoryAtEveryAllocation) {
  const std::string_view input =
      "*9\r\n$3\r\nset\r\n$1\r\na\r\n$0\r\n\r\n$2\r\nbb\r\n$3\r\nccc\r\n"
      "$1\r\nd\r\n$1\r\ne\r\n$1\r\nf\r\n$5\r\nlast!\r\n";
  const std::vector<std::string> whole = {"set", "a", "", "bb", "ccc", "d", "e", "f", "last!"};
  for (auto mode : {FailingAllocator::Mode::onlyIndex, FailingAllocator::Mode::fromIndexOn}) {
    size_t index = 0;
    for (;; index++) {
      SCOPED_TRACE(index);
      CheckingAllocator checking;
      FailingAllocator failing(checking.allocator(), index, mode);
      auto decoded = decodeCommandResp(failing.allocator(), input);
      if (decoded.has_value()) {
        EXPECT_THAT(resp_test::toStrings(*decoded), ElementsAreArray(whole));
        EXPECT_TRUE(mode == FailingAllocator::Mode::onlyIndex || !failing.hasInducedFailure());
        freeStrings(failing.allocator(), *decoded);
      } else {
        EXPECT_EQ(decoded.error(), Error::OutOfMemory);
      }
      EXPECT_TRUE(checking.clean()) << checking.report();
      if (!failing.hasInducedFailure()) break;
    }
    // Eight copies, the list's first array and its growth at least.
    EXPECT_GE(index, 10u);
  }
}

}  // namespace
}  // namespace morvane
