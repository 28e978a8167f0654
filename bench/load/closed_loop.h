// The closed-loop load: C connections spread over T threads, each
// connection sending one request and reading its whole reply before it
// sends the next.
//
// Never more than one request is in flight on a connection, and each is
// sent in one send call: the server under test takes each completed
// receive as one request.  Connections share one request counter, so the
// run ends after `requests` requests in total, or at the time cap, which
// is hard: a connection still waiting for a reply then gives it up, and
// the run reports it as unfinished.
//
// Each thread owns its connections, their parsers and its latency samples;
// the threads meet only at the shared counters.  Connections are opened
// before the clock starts; when none could be opened, the run ends there.
//
// Progress: when the options hold a sink, the calling thread wakes once
// per interval while the workers run and reports the replies read so far,
// which each worker publishes in an atomic counter of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/load/progress_line.h"
#include "bench/load/reply_check.h"

namespace morvane::load {

struct LoadOptions {
  std::string host = "127.0.0.1";
  int port = 4657;
  int connections = 1;
  int threads = 1;
  long long requests = 10000;
  double durationCap = 30.0;  // seconds, from the first request
  std::string request;        // the encoded request, sent as it is
  Expectation expected;
  int shownFailures = 10;     // failure messages printed to standard error
  ProgressSink progress;      // progress lines; empty: none
  Clock::duration progressEvery = kProgressEvery;
};

struct LoadReport {
  long long requests = 0;     // replies read in full, accepted or not
  long long errors = 0;       // rejected replies, broken connections, failed connects
  int opened = 0;             // connections opened; none: the run never began
  std::string connectFailure; // why the first connection that failed to open did
  long long unfinished = 0;   // requests still waiting for a reply at the time cap
  bool capped = false;        // the time cap ended the run
  double seconds = 0;         // from the first request to the last reply
  std::vector<std::uint64_t> latencyNs;  // one per reply read, ascending
};

LoadReport runClosedLoop(const LoadOptions& options);

// The latency below which `fraction` of the samples lie (nearest rank);
// 0 when there are none.  `sorted` must be ascending.
std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, double fraction);

}  // namespace morvane::load
