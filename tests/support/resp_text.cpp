/*
 * Builds RESP text for tests. respArray frames each item as a bulk string with its byte length:
 * {"GET","k"} gives "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
 */
#include "tests/support/resp_text.h"

namespace morvane::test_support {

std::string respRequest(const std::vector<std::string>& parts) { return respArray(parts); }

std::string respArray(const std::vector<std::string>& items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (const std::string& item : items) {
    out += "$" + std::to_string(item.size()) + "\r\n" + item + "\r\n";
  }
  return out;
}

std::string inlineLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace morvane::test_support
