// What makes a reply acceptable, and the check of one reply against it.
//
// Three kinds of expectation:
//   anyReply   any complete reply that is not an error reply
//   exactBytes the reply's bytes equal `bytes` exactly
//   arrayOf    an array of exactly `count` elements (nested or not)
//
// A ReplyCheck sees the reply's bytes as the parser consumes them, piece by
// piece; it compares them with the expected bytes as they come and keeps
// only the first bytes of the reply, for the message of a failed check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bench/load/reply_parser.h"

namespace morvane::load {

struct Expectation {
  enum class Kind { anyReply, exactBytes, arrayOf };
  Kind kind = Kind::anyReply;
  std::string bytes;    // exactBytes only
  long long count = 0;  // arrayOf only
};

class ReplyCheck {
 public:
  explicit ReplyCheck(const Expectation* expected) : expected_(expected) {}

  void begin();
  // Another piece of the reply, in order.
  void absorb(std::string_view piece);
  // Whether the complete reply, parsed by `parser`, is acceptable; when it
  // is not, `why` says how it differs.
  bool accepts(const ReplyParser& parser, std::string& why) const;
  // The first bytes of the reply, escaped for a diagnostic line.
  std::string shownReply() const;

 private:
  const Expectation* expected_;
  std::size_t length_ = 0;
  bool differs_ = false;
  std::string head_;
};

// Bytes written so that CR, LF and other unprintable bytes show as escapes.
std::string showBytes(std::string_view bytes);

}  // namespace morvane::load
