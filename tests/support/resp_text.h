// Test support: building request bytes and expected reply bytes.
#pragma once

#include <string>
#include <vector>

namespace morvane::test_support {

// A RESP request: an array of bulk strings.
std::string respRequest(const std::vector<std::string>& parts);
// A RESP array-of-bulk-strings reply.
std::string respArray(const std::vector<std::string>& items);
// An inline reply: each line followed by "\n".
std::string inlineLines(const std::vector<std::string>& lines);

}  // namespace morvane::test_support
