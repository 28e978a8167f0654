/*
 * Judges a session's standard error piece by piece. Each "error: " message is either a known
 * out-of-memory line, matched byte for byte against the catalogue and recorded in the caller's
 * set, or must wholly match the ordinary-outcome pattern; anything else fails an expectation.
 */
#include "tests/server/failure_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace morvane::session {

// Entries ending "\n\n" include the empty line that follows their message, and checkErrorLines
// takes that blank line into each piece it compares.
const std::vector<std::string> kOutOfMemoryLines = {
    "error: error, out of memory\n",
    "error: An error occurred during RESP decoding: error.OutOfMemory\n\n",
    "error: An error occurred during argument allocation: error.OutOfMemory\n\n",
    "error: error occurred during allocation: error.OutOfMemory\n\n",
    "error: An error occurred during response encoding: error.OutOfMemory\n\n",
    "error: An error occurred during allocation: error.OutOfMemory\n\n",
    "error: An error occurred during response: error.OutOfMemory\n\n",
    "error: An error occurred during name allocation in set: error.OutOfMemory\n\n",
    "error: An error occurred during trie allocation in set: error.OutOfMemory\n\n",
    "error: An error occurred when creating the new trie in set: error.OutOfMemory\n",
    "error: An error occurred during insertion in .insert: error.OutOfMemory\n",
    "error: An error occurred during name allocation in get: error.OutOfMemory\n\n",
    "error: An error occurred during prefixsearch: error.OutOfMemory\n\n",
};

namespace {

// The error lines of outcomes that need no failure.
const std::regex kOrdinaryLine(
    R"(error: (get|tprefix): trie '[^']*' not found\n)"
    R"(|error: (set|get|tprefix): wrong number of arguments \(got \d+, need 2\)\n)"
    R"(|error: An error occurred during RESP decoding: error\.\w+\n\n)"
    R"(|error: An error occurred during response encoding: error\.EncodingError\n\n)");

// Either spelling marks a failure line, so a failure line with changed wording is reported as
// unknown rather than tried against the ordinary patterns.
bool isFailureLine(const std::string& line) {
  return line.find("OutOfMemory") != std::string::npos ||
         line.find("out of memory") != std::string::npos;
}

}  // namespace

void checkErrorLines(const std::string& log, std::set<std::string>& seen) {
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    // A trailing piece with no newline is never checked.
    if (end == std::string::npos) break;
    // A line and the empty line after it, if any: the bytes one message wrote.
    size_t next = end + 1 < log.size() && log[end + 1] == '\n' ? end + 2 : end + 1;
    std::string written = log.substr(start, next - start);
    start = next;
    if (written.rfind("error: ", 0) != 0) continue;
    if (isFailureLine(written)) {
      bool known = std::find(kOutOfMemoryLines.begin(), kOutOfMemoryLines.end(), written) !=
                   kOutOfMemoryLines.end();
      EXPECT_TRUE(known) << "unknown failure line: " << written;
      // Only exact catalogue entries enter `seen`, so the caller's coverage check counts nothing
      // unknown.
      if (known) seen.insert(written);
    } else {
      EXPECT_TRUE(std::regex_match(written, kOrdinaryLine)) << "unknown error line: " << written;
    }
  }
}

}  // namespace morvane::session
