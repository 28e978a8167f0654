#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/list.h"
#include "src/resp/decode.h"
#include "src/resp/encode.h"
#include "tests/resp/resp_test_support.h"
#include "tests/support/checking_allocator.h"
#include "tests/support/exact_copy.h"

namespace morvane {
namespace {

using ::testing::ElementsAreArray;
using test_support::CheckingAllocator;
using test_support::ExactCopy;

// Random byte strings: often empty or short, sometimes long; the bytes are
// drawn from all 256 values with CR, LF, "$", "*" and digits made common,
// since those are what a faulty decoder would trip over.
class RandomLists {
 public:
  std::vector<std::string> next() {
    std::vector<std::string> list(pick(0, 12));
    for (std::string& s : list) s = nextString();
    return list;
  }

 private:
  size_t pick(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }

  std::string nextString() {
    size_t kind = pick(0, 9);
    size_t length = kind == 0 ? 0 : kind < 8 ? pick(1, 16) : pick(17, 3000);
    std::string s(length, '\0');
    for (char& c : s) c = nextByte();
    return s;
  }

  char nextByte() {
    static constexpr char kTricky[] = {'\r', '\n', '$', '*', '-', '0', '9'};
    if (pick(0, 3) == 0) return kTricky[pick(0, std::size(kTricky) - 1)];
    return static_cast<char>(pick(0, 255));
  }

  std::mt19937_64 rng_{0x6d6f7276616e65};
};

// For random lists: decoding the encoding gives the same list; the decoder
// needs every byte of the encoding and reads nothing past it (exact-size
// block under the address sanitizer; without the last byte it is refused;
// bytes after it change nothing).
TEST(RespRoundTrip, RandomListsDecodeToThemselves) {
  RandomLists lists;
  std::array<bool, 256> seen{};
  size_t emptyStrings = 0;
  for (int round = 0; round < 400; round++) {
    std::vector<std::string> list = lists.next();
    SCOPED_TRACE(round);
    CheckingAllocator checking;
    Allocator allocator = checking.allocator();
    std::vector<Bytes> input(list.begin(), list.end());
    auto encoded = encodeCommandResp(allocator, input);
    ASSERT_TRUE(encoded.has_value());
    std::string encoding(view(*encoded));
    allocator.free(*encoded);

    ExactCopy exact(encoding);
    auto decoded = decodeCommandResp(allocator, exact.view());
    ASSERT_TRUE(decoded.has_value()) << errorName(decoded.error());
    EXPECT_THAT(resp_test::toStrings(*decoded), ElementsAreArray(list));
    freeStrings(allocator, *decoded);

    ExactCopy truncated(std::string_view(encoding).substr(0, encoding.size() - 1));
    EXPECT_FALSE(decodeCommandResp(allocator, truncated.view()).has_value());

    auto followed = decodeCommandResp(allocator, encoding + encoding);
    ASSERT_TRUE(followed.has_value());
    EXPECT_THAT(resp_test::toStrings(*followed), ElementsAreArray(list));
    freeStrings(allocator, *followed);
    EXPECT_TRUE(checking.clean()) << checking.report();

    for (const std::string& s : list) {
      emptyStrings += s.empty();
      for (unsigned char c : s) seen[c] = true;
    }
  }
  // The run covered what it claims to.
  EXPECT_GT(emptyStrings, 0u);
  for (size_t b = 0; b < seen.size(); b++) EXPECT_TRUE(seen[b]) << "byte " << b;
}

}  // namespace
}  // namespace morvane
