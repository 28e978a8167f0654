// Incremental reader of one RESP reply.
//
// The load generator keeps exactly one request in flight per connection,
// so a connection's bytes are, at any time, a prefix of one reply.  The
// parser is fed whatever each receive brought and says when that reply is
// complete; a reply may be split anywhere, also inside a header line or
// inside the CRLF that ends a bulk string.
//
// What it keeps between feeds:
//
//   header_   bytes of the header line being read ("$12\r" so far), only
//             while Stage::Header and the line's LF has not arrived
//   bulkLen_  length of the bulk string whose body is being read;
//   bulkRead_ how much of body + CRLF has been consumed
//   open_     one entry per array still open, innermost last:
//             the number of elements it still waits for
//
//   "*2\r\n$1\r\na\r\n*1\r\n:5\r\n"
//    ^open_={2}  ^open_={1}  ^open_={1,1} -> :5 closes both -> complete
//
// Types read: simple string (+), error (-), integer (:), bulk string ($,
// with -1 as null) and arrays (*, nested, with -1 as null).  Anything else
// is malformed.  The parser owns only its own buffers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::load {

class ReplyParser {
 public:
  enum class Status { needMore, complete, malformed };

  // Consumes bytes of the current reply from `bytes`, at most up to its
  // end; `used` tells how many.  After `complete` or `malformed`, call
  // reset() before the next reply.
  Status feed(std::string_view bytes, std::size_t& used);
  void reset();

  // The type byte of the reply's outermost value ('+', '-', ':', '$', '*'),
  // or 0 before its header line has been read.
  char topType() const { return topType_; }
  // Element count of an outermost array, length of an outermost bulk string
  // (-1 for their null forms), value of an outermost integer.
  long long topValue() const { return topValue_; }
  // Why the reply was malformed.
  const std::string& problem() const { return problem_; }

 private:
  enum class Stage { header, bulkBody };

  Status feedHeader(std::string_view bytes, std::size_t& used);
  Status feedBulk(std::string_view bytes, std::size_t& used);
  Status takeHeaderLine();
  Status finishElement();
  Status fail(std::string why);

  Stage stage_ = Stage::header;
  std::string header_;
  long long bulkLen_ = 0;
  long long bulkRead_ = 0;
  std::vector<long long> open_;
  char topType_ = 0;
  long long topValue_ = 0;
  std::string problem_;
};

}  // namespace morvane::load
