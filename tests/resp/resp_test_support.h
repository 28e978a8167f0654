// Helpers shared by the codec's tests.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::resp_test {

// Decoded strings as standard strings, for comparing with a list of cases.
inline std::vector<std::string> toStrings(std::span<const std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace morvane::resp_test
