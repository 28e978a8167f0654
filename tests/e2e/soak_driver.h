// A soak of the real binary: many clients on loopback, each with a long
// session of mixed requests in both forms, some of them abandoning large
// replies half read and coming back on a new connection.
//
// The run has three thirds.  In the first, every client stores its own
// words (trie "soak<i % 5>", words beginning "c<i>_") among its queries,
// and the resetting clients start with a burst of abandoned replies; in
// the second and third a client only stores words it already has, and
// queries, so the server's data no longer grows.  Between thirds every
// client is idle and the driver records the server's resident memory and
// descriptor count; the test compares them.
//
// Every reply is checked in full.  A client sends its next request only
// once the previous one has been handled: after its reply, or, for a
// `set` (which has none), once the server has logged the set's debug
// line.  Each set carries a third argument of its own (the server ignores
// it for storage but lists it in that line), so the line it waits for is
// the one of its own request.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace morvane::test_support {

struct SoakPlan {
  size_t clients = 50;
  size_t requestsPerThird = 30;  // per client
  size_t wordsPerClient = 10;    // all stored in the first third
  // Every `resettingEvery`-th client abandons a reply of the big trie on
  // every `resetPeriod`-th of its requests.
  size_t resettingEvery = 5;
  size_t resetPeriod = 10;
  // The resetting clients begin the run with this many abandoned replies
  // in a row, all at once: the allocator's reserves for large replies
  // (kept for reuse, bounded) then reach their peak in the first third,
  // not in a later one where they would look like growth.
  size_t warmUpResets = 4;
  // The big trie: its listing is about a megabyte, more than the socket
  // buffers take from a client that reads little of it, so the
  // abandoning client resets while the server is still sending.  The words share a long stem: the listing is
  // large while the tree, and the search over it, stay small.
  size_t bigWords = 1000;
  size_t bigWordLength = 1000;
  // How much the server's resident memory may differ between the end of
  // the second third and the end of the run: what its allocator keeps
  // ready for reuse, not data.
  size_t residentSlack = 2u << 20;
};

struct SoakReport {
  size_t requests = 0;
  size_t resets = 0;
  std::vector<std::string> failures;  // the first few wrong replies, described
  size_t failureCount = 0;
  size_t baseDescriptors = 0;         // before any client connected
  size_t descriptorsAfterThird[3] = {};
  size_t residentAfterThird[3] = {};  // bytes
  size_t descriptorsAtEnd = 0;        // once every client has closed
  bool answersAtEnd = false;          // a fresh client, both forms
};

// Runs the plan against `server`, which must be fresh (no client yet).
SoakReport runSoak(RunningServer& server, const SoakPlan& plan);

// The checks of a finished run (GoogleTest expectations): every reply
// right, resets happened, descriptors back at their base, the server
// still answering, and resident memory flat over the last third.
void expectSoakHeld(const SoakReport& report, const SoakPlan& plan);

}  // namespace morvane::test_support
