// Test support: the error lines of a whole server session, judged line
// by line.
//
// The lines that only a failed allocation writes are known byte for byte
// (`kOutOfMemoryLines`, each with the empty line that follows a message
// ending in a newline).  Every "error: " line of a session's standard
// error must be one of them, or one of the lines that ordinary outcomes
// write (a trie not found, a wrong argument count, a request that does
// not decode, an echo RESP cannot carry); so a changed text on any failure
// path that a sweep reaches shows as an unknown line.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace morvane::session {

extern const std::vector<std::string> kOutOfMemoryLines;

// Checks every "error: " line of `log` (GoogleTest expectations) and adds
// the failure lines it holds to `seen`.
void checkErrorLines(const std::string& log, std::set<std::string>& seen);

}  // namespace morvane::session
