/*
 * Reads one RESP reply incrementally. feed() switches between header lines and bulk bodies and
 * never consumes past the reply's end. takeHeaderLine() checks each header and then starts a bulk
 * body, pushes an array onto open_, or ends the value at once. finishElement() counts the ended
 * value against the open arrays and reports complete when none is left open. fail() records the
 * reason for a malformed reply.
 */
#include "bench/load/reply_parser.h"

#include <charconv>
#include <cstring>

namespace morvane::load {

namespace {

// A header line longer than this is taken as a runaway stream, not a reply.
constexpr std::size_t kLongestHeader = 1 << 20;
// Larger bulk lengths or array counts in a header make the reply malformed.
constexpr long long kLongestBulk = 512LL << 20;
constexpr long long kMostElements = 1LL << 32;

bool parseWholeNumber(std::string_view text, long long& value) {
  if (text.empty()) return false;
  // The end check rejects trailing bytes, so "12x" fails, as does an empty body.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Must run between replies: a topType_ of 0 is what marks the next header as the outermost one.
void ReplyParser::reset() {
  stage_ = Stage::header;
  header_.clear();
  bulkLen_ = 0;
  bulkRead_ = 0;
  open_.clear();
  topType_ = 0;
  topValue_ = 0;
  problem_.clear();
}

ReplyParser::Status ReplyParser::feed(std::string_view bytes, std::size_t& used) {
  used = 0;
  while (used < bytes.size()) {
    std::size_t step = 0;
    Status s = stage_ == Stage::header ? feedHeader(bytes.substr(used), step)
                                       : feedBulk(bytes.substr(used), step);
    used += step;
    // Stopping at the first complete or malformed status leaves any bytes after the reply
    // unconsumed, so `used` may be less than the input size.
    if (s != Status::needMore) return s;
  }
  return Status::needMore;
}

ReplyParser::Status ReplyParser::feedHeader(std::string_view bytes, std::size_t& used) {
  const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
  // Takes bytes up to and including the LF, so a line split across feeds builds up in header_; the
  // length limit is checked after the append.
  std::size_t take = lf ? static_cast<const char*>(lf) - bytes.data() + 1 : bytes.size();
  header_.append(bytes.data(), take);
  used = take;
  if (header_.size() > kLongestHeader) return fail("header line too long");
  if (!lf) return Status::needMore;
  return takeHeaderLine();
}

ReplyParser::Status ReplyParser::feedBulk(std::string_view bytes, std::size_t& used) {
  // Counts the body plus its CRLF; for "$3" with one body byte read, left is 3 + 2 - 1 = 4.
  long long left = bulkLen_ + 2 - bulkRead_;
  std::size_t take = bytes.size() < static_cast<std::size_t>(left) ? bytes.size()
                                                                   : static_cast<std::size_t>(left);
  // Only the two bytes after the body are checked; the body is any bytes.
  for (std::size_t i = 0; i < take; ++i) {
    long long at = bulkRead_ + static_cast<long long>(i);
    if (at == bulkLen_ && bytes[i] != '\r') return fail("bulk string not followed by CR");
    if (at == bulkLen_ + 1 && bytes[i] != '\n') return fail("bulk string not followed by LF");
  }
  bulkRead_ += static_cast<long long>(take);
  used = take;
  if (bulkRead_ < bulkLen_ + 2) return Status::needMore;
  stage_ = Stage::header;
  return finishElement();
}

ReplyParser::Status ReplyParser::takeHeaderLine() {
  // A LF is always last here, so the check needs at least a type byte, a CR and the LF; "\n" alone
  // or "+x\n" fails.
  if (header_.size() < 3 || header_[header_.size() - 2] != '\r') {
    return fail("header line not ended by CRLF");
  }
  char type = header_[0];
  std::string_view body(header_.data() + 1, header_.size() - 3);
  // The first header read after reset() belongs to the outermost value.
  bool outermost = topType_ == 0;
  if (outermost) topType_ = type;
  long long n = 0;
  switch (type) {
    case '+':
    case '-':
      header_.clear();
      return finishElement();
    case ':':
      if (!parseWholeNumber(body, n)) return fail("integer reply is not a number");
      break;
    case '$':
      if (!parseWholeNumber(body, n) || n < -1 || n > kLongestBulk) return fail("bad bulk length");
      break;
    case '*':
      if (!parseWholeNumber(body, n) || n < -1 || n > kMostElements) return fail("bad array length");
      break;
    default:
      return fail("unknown reply type");
  }
  header_.clear();
  if (outermost) topValue_ = n;
  // A null bulk string (-1) or a null or empty array ends as a value at once, through
  // finishElement().
  if (type == '$' && n >= 0) {
    stage_ = Stage::bulkBody;
    bulkLen_ = n;
    bulkRead_ = 0;
    return Status::needMore;
  }
  if (type == '*' && n > 0) {
    open_.push_back(n);
    return Status::needMore;
  }
  return finishElement();
}

// One value has ended: it counts against every array that it closes.
ReplyParser::Status ReplyParser::finishElement() {
  while (!open_.empty()) {
    // With open_={2,1}, a value brings the inner array to 0 and pops it, then the outer array to
    // 1, so more is needed.
    if (--open_.back() > 0) return Status::needMore;
    open_.pop_back();
  }
  return Status::complete;
}

ReplyParser::Status ReplyParser::fail(std::string why) {
  problem_ = std::move(why);
  return Status::malformed;
}

}  // namespace morvane::load
