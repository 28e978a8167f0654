/*
 * Checks one reply against an Expectation while its bytes stream in: begin() clears the state,
 * absorb() takes each piece in order, and accepts() judges the complete reply. For exactBytes the
 * verdict rests on the running length and a mismatch flag kept by absorb(); the other kinds use
 * the parser's outermost type and value. Only the first 120 bytes are kept, for the diagnostic
 * that shownReply() builds with showBytes().
 */
#include "bench/load/reply_check.h"

#include <cstdio>

namespace morvane::load {

namespace {

constexpr std::size_t kShownBytes = 120;

}  // namespace

void ReplyCheck::begin() {
  length_ = 0;
  differs_ = false;
  head_.clear();
}

void ReplyCheck::absorb(std::string_view piece) {
  // The head is capped at kShownBytes; with 100 bytes kept and a 50-byte piece, only 20 bytes are
  // appended.
  if (head_.size() < kShownBytes) {
    head_.append(piece.substr(0, kShownBytes - head_.size()));
  }
  if (expected_->kind == Expectation::Kind::exactBytes && !differs_) {
    std::string_view want = expected_->bytes;
    // The length test comes first, so substr never starts past the expected bytes; once a
    // difference is found, later pieces are no longer compared.
    differs_ = length_ + piece.size() > want.size() ||
               want.substr(length_, piece.size()) != piece;
  }
  length_ += piece.size();
}

bool ReplyCheck::accepts(const ReplyParser& parser, std::string& why) const {
  switch (expected_->kind) {
    case Expectation::Kind::exactBytes:
      // A reply that matched so far but ended short has no difference yet, so its length must also
      // equal the expected length.
      if (!differs_ && length_ == expected_->bytes.size()) return true;
      why = "expected \"" + showBytes(expected_->bytes) + "\"";
      return false;
    case Expectation::Kind::arrayOf:
      if (parser.topType() == '*' && parser.topValue() == expected_->count) return true;
      why = "expected an array of " + std::to_string(expected_->count) + " elements";
      return false;
    case Expectation::Kind::anyReply:
      if (parser.topType() != '-') return true;
      why = "error reply";
      return false;
  }
  return false;
}

std::string ReplyCheck::shownReply() const {
  std::string shown = showBytes(head_);
  // Adds the full length only when the reply was longer than the head it kept.
  if (length_ > head_.size()) shown += "... (" + std::to_string(length_) + " bytes)";
  return shown;
}

std::string showBytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f || c == '"') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace morvane::load
