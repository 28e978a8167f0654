// Test support: whole server sessions in-process, for the sweeps of every
// allocation failure.
//
// The server runs its loop on a thread of the test while clients talk to
// it over loopback, one connection per step of a script: send, stop
// sending, read until the server closes, so each step ends before the
// next.  A session ends the way the server's run can end without a
// signal: the next connection record cannot be allocated, so that client
// is turned away and the accept is not armed again, and once every client
// has gone the loop has nothing left and the run returns OutOfMemory.  Then the server is torn down and the allocator must hold
// nothing.  Standard error is captured for the whole session.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/allocator.h"

namespace morvane::session {

struct Step {
  std::string request;
  std::string reply;
  // Other whole replies that are right when an earlier step failed for
  // lack of memory (a word or a trie that could not be stored).
  std::vector<std::string> alsoRight = {};
};

struct SessionResult {
  bool initFailed = false;
  std::vector<std::string> replies;  // one per step, in script order
  std::string log;                   // standard error of the session
};

// Runs `script` against a server whose every allocation goes through
// `base`; the server is torn down before this returns.
SessionResult runSession(Allocator base, const std::vector<Step>& script);

// True when the log names a failure: an OutOfMemory, the refused
// connection record, or a command word whose lower-case copy failed.
bool logsAFailure(const std::string& log);

// Runs `script` once for every allocation index, failing only that one
// (GoogleTest expectations): nothing leaks, each step gets its whole reply
// or nothing of it, every failure leaves a line, except an error reply
// that could not be prepared, and every error line is a known one
// (failure_lines.h).  Gives the failure lines that the sweep saw.
std::set<std::string> expectEveryAllocationFailureSurvived(const std::vector<Step>& script);

}  // namespace morvane::session
