/*
 * Tests the RESP encoders for command arrays, simple strings and error replies. Each case compares
 * the encoded bytes with the expected text. It also uses the checking allocator to confirm that
 * the returned block is the only live memory and is exactly the reply's length, then frees it and
 * expects nothing left. Further tests feed replies to the request decoder, and sweep every
 * allocation index with a failing allocator in two modes, expecting either OutOfMemory with
 * nothing held, or the whole reply unchanged.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/resp/decode.h"
#include "src/resp/encode.h"
#include "tests/resp/resp_test_support.h"
#include "tests/support/bytes_text.h"
#include "tests/support/checking_allocator.h"
#include "tests/support/failing_allocator.h"

namespace morvane {
namespace {

using namespace std::string_literals;
using test_support::CheckingAllocator;
using test_support::printable;

// Decimal digit count from the text form, e.g. digits(0) is 1, digits(10) is 2, digits(12345) is
// 5.
size_t digits(size_t x) { return std::to_string(x).size(); }

// Converts each string to the Bytes element type that encodeCommandResp takes; callers keep the
// source vector alive across the encode.
std::vector<Bytes> views(const std::vector<std::string>& strings) {
  return std::vector<Bytes>(strings.begin(), strings.end());
}

struct ArrayRow {
  std::vector<std::string> input;
  std::string expected;
};

TEST(EncodeCommandResp, EncodesArraysOfBulkStrings) {
  const std::string twelve = "0123456789\r\n";
  // CR LF inside an element is carried by its length prefix, not escaped. The "s" literal keeps
  // the embedded NUL. For example, {"ab", ""} yields "*2\r\n", then "$2\r\nab\r\n", then
  // "$0\r\n\r\n".
  const ArrayRow rows[] = {
      {{}, "*0\r\n"},
      {{"t"}, "*1\r\n$1\r\nt\r\n"},
      {{"ab", ""}, "*2\r\n$2\r\nab\r\n$0\r\n\r\n"},
      {{twelve}, "*1\r\n$12\r\n" + twelve + "\r\n"},
      {{"a\r\nb"}, "*1\r\n$4\r\na\r\nb\r\n"},
      {{"\0\xff"s, "-1"}, "*2\r\n$2\r\n\0\xff\r\n$2\r\n-1\r\n"s},
  };
  for (const ArrayRow& row : rows) {
    SCOPED_TRACE(printable(row.expected));
    CheckingAllocator checking;
    std::vector<Bytes> input = views(row.input);
    auto encoded = encodeCommandResp(checking.allocator(), input);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(printable(view(*encoded)), printable(row.expected));
    // Live bytes equal the reply's length, so the encoder holds one block of exactly that size and
    // nothing beside it.
    EXPECT_EQ(checking.liveBytes(), row.expected.size());
    checking.allocator().free(*encoded);
    EXPECT_TRUE(checking.clean()) << checking.report();
  }
}

// 3 + D(n) + sum of (5 + D(len) + len), across digit-count boundaries of
// both the element count and the lengths; the block handed over is exactly
// that long.
TEST(EncodeCommandResp, OutputLengthIsExact) {
  // Worked case: one empty string gives 3 + 1 + (5 + 1 + 0) = 10, which is "*1\r\n" (4 bytes) plus
  // "$0\r\n\r\n" (6 bytes). Counts 10 and 100 cross the header's digit boundaries.
  const size_t lengths[] = {0, 1, 9, 10, 99, 100, 999, 1000, 8192, 12345};
  for (size_t count : {size_t{1}, size_t{9}, size_t{10}, size_t{11}, size_t{100}}) {
    std::vector<std::string> strings;
    for (size_t i = 0; i < count; i++) {
      // Element i takes length lengths[i % 10], so counts past ten reuse lengths, filled with a
      // letter cycling through 'a' to 'z'.
      strings.push_back(std::string(lengths[i % std::size(lengths)], static_cast<char>('a' + i % 26)));
    }
    size_t expected = 3 + digits(count);
    for (const std::string& s : strings) expected += 5 + digits(s.size()) + s.size();
    CheckingAllocator checking;
    std::vector<Bytes> input = views(strings);
    auto encoded = encodeCommandResp(checking.allocator(), input);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->size(), expected) << count << " elements";
    EXPECT_EQ(checking.liveBytes(), expected);
    checking.allocator().free(*encoded);
  }
}

TEST(EncodeSimpleStringResp, EncodesOrRefusesText) {
  struct Row {
    std::string input;
    std::string expected;  // empty: refused with EncodingError
  };
  const Row rows[] = {
      {"pong", "+pong\r\n"},
      {"", "+\r\n"},
      {"\0\xff\t"s, "+\0\xff\t\r\n"s},
      {"a\rb", ""},
      {"a\n", ""},
      {"\r\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(printable(row.input));
    CheckingAllocator checking;
    auto encoded = encodeSimpleStringResp(checking.allocator(), row.input);
    // Text holding CR or LF is refused, while NUL and 0xff pass. Zero allocation attempts shows
    // the refusal comes before any allocation.
    if (row.expected.empty()) {
      ASSERT_FALSE(encoded.has_value());
      EXPECT_EQ(encoded.error(), RespError::EncodingError);
      EXPECT_EQ(checking.attempts(), 0u);
      continue;
    }
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(printable(view(*encoded)), printable(row.expected));
    // A single allocation of the input length plus 3, for the "+" and the closing CR LF.
    EXPECT_EQ(checking.liveBytes(), row.input.size() + 3);
    EXPECT_EQ(checking.attempts(), 1u);
    checking.allocator().free(*encoded);
  }
}

TEST(EncodeErrorResp, WritesTheMessageUnchanged) {
  struct Row {
    std::string message;
    std::string expected;
  };
  const Row rows[] = {
      {"trie not found", "-ERR trie not found\r\n"},
      {"", "-ERR \r\n"},
      {"a\r\nb", "-ERR a\r\nb\r\n"},
      {"{s} {d}", "-ERR {s} {d}\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(printable(row.message));
    CheckingAllocator checking;
    auto encoded = encodeErrorResp(checking.allocator(), row.message);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(printable(view(*encoded)), printable(row.expected));
    // "-ERR " and the closing CR LF add 7 bytes. Unlike simple strings, CR LF and braces in the
    // message are written as they stand.
    EXPECT_EQ(checking.liveBytes(), row.message.size() + 7);
    checking.allocator().free(*encoded);
    EXPECT_TRUE(checking.clean()) << checking.report();
  }
}

// The reply forms that are no arrays are refused by the request decoder.
TEST(EncodeReplies, SimpleStringAndErrorAreNoRequests) {
  CheckingAllocator checking;
  Allocator allocator = checking.allocator();
  for (auto encoded : {encodeSimpleStringResp(allocator, "pong"),
                       encodeErrorResp(allocator, "trie not found")}) {
    ASSERT_TRUE(encoded.has_value());
    // The same allocator serves the decoder, so the final clean() also covers anything the refused
    // decode allocated.
    auto decoded = decodeCommandResp(allocator, view(*encoded));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), Error::InvalidRespFormat);
    allocator.free(*encoded);
  }
  EXPECT_TRUE(checking.clean()) << checking.report();
}

// Every allocation of every encoder, failed in turn: OutOfMemory and
// nothing left (a change of a buffer's length fails as a whole, its
// fallback to a fresh block included); with no failure, the whole reply.
TEST(EncodeReplies, OutOfMemoryAtEveryAllocation) {
  const std::vector<std::string> strings = {"set", "", std::string(300, 'x'), "a\r\nb"};
  const std::vector<Bytes> input = views(strings);
  // Each encoder is a function of the allocator, so it can be rerun on a fresh failing allocator
  // for every index.
  const std::function<Outcome<OwnedBytes>(Allocator)> encoders[] = {
      [&](Allocator a) { return encodeCommandResp(a, input); },
      [&](Allocator a) { return encodeSimpleStringResp(a, "pong"); },
      [&](Allocator a) { return encodeErrorResp(a, "trie not found"); },
  };
  for (const auto& encode : encoders) {
    CheckingAllocator reference;
    // A reference run gives the whole reply, copied into a string before its block is freed.
    auto expected = encode(reference.allocator());
    ASSERT_TRUE(expected.has_value());
    std::string whole(view(*expected));
    reference.allocator().free(*expected);
    // onlyIndex fails just the allocation at that index; fromIndexOn fails it and every later one.
    for (auto mode : {FailingAllocator::Mode::onlyIndex, FailingAllocator::Mode::fromIndexOn}) {
      for (size_t index = 0;; index++) {
        SCOPED_TRACE(printable(whole) + " failing at " + std::to_string(index));
        CheckingAllocator checking;
      FailingAllocator failing(checking.allocator(), index, mode);
        auto encoded = encode(failing.allocator());
        if (encoded.has_value()) {
          EXPECT_EQ(view(*encoded), whole);
          // In fromIndexOn mode, success means no failure was induced. In onlyIndex mode, success
          // after an induced failure is allowed, provided the bytes are still whole.
          EXPECT_TRUE(mode == FailingAllocator::Mode::onlyIndex || !failing.hasInducedFailure());
          failing.allocator().free(*encoded);
        } else {
          EXPECT_EQ(encoded.error(), Error::OutOfMemory);
          EXPECT_TRUE(failing.hasInducedFailure());
        }
        EXPECT_TRUE(checking.clean()) << checking.report();
        // An index with no induced failure lies past the encoder's last allocation, so that mode's
        // sweep ends there.
        if (!failing.hasInducedFailure()) break;
      }
    }
  }
}

}  // namespace
}  // namespace morvane
