/*
 * Builds request bytes from command-line words: unescapeArgument() scans once, copying plain bytes
 * and failing on a malformed escape. encodeCommand() frames the words as a RESP array of bulk
 * strings whose lengths count bytes, so any byte, CR and LF included, may appear inside a word.
 */
#include "bench/load/request.h"

namespace morvane::load {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> unescapeArgument(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // A backslash as the last character has no escape letter, so the argument is rejected.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out.push_back('\\'); break;
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'x': {
        // Each digit is read only if it lies inside the text; "\x41" gives 4 * 16 + 1 = 65, while
        // "\x4" at the end gives a low of -1 and fails.
        int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips both hex digits; the loop's increment then moves past the second.
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

std::string encodeCommand(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& w : words) {
    // The length counts bytes, so "set" becomes "$3\r\nset\r\n".
    out += "$" + std::to_string(w.size()) + "\r\n";
    out += w;
    out += "\r\n";
  }
  return out;
}

}  // namespace morvane::load
