// morvane-load: closed-loop load generator and word loader for comparing
// Morvane with a peer server.  Prints a human summary, then one final
// line of key=value pairs for scripts.  Exit status 0 when at least one
// reply was read and no error was counted (a rejected reply, a broken
// connection or one that could not be opened), 1 otherwise, 2 on a bad
// command line.
//
// A run that cannot begin (no connection opened, or a word file that
// cannot be read) prints only its reason, on standard error: no figures.
// Progress lines go to standard error, and only when it is a terminal.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench/load/closed_loop.h"
#include "bench/load/options.h"
#include "bench/load/word_loader.h"

namespace {

using namespace morvane::load;

double micros(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// Standard output is for the figures that scripts read, and a log file
// would fill with progress lines: only a terminal on standard error gets them.
ProgressSink progressSink() {
  if (isatty(STDERR_FILENO) == 0) return {};
  return [](const std::string& line) { std::fprintf(stderr, "morvane-load: %s\n", line.c_str()); };
}

int reportLoad(const LoadOptions& options, const LoadReport& r) {
  if (r.opened == 0) {
    std::fprintf(stderr, "morvane-load: %s\n", r.connectFailure.c_str());
    return 1;
  }
  if (!r.connectFailure.empty()) {
    std::fprintf(stderr, "morvane-load: %d of %d connections not opened: %s\n",
                 options.connections - r.opened, options.connections, r.connectFailure.c_str());
  }
  double rate = r.seconds > 0 ? static_cast<double>(r.requests) / r.seconds : 0;
  double p50 = micros(percentile(r.latencyNs, 0.50));
  double p90 = micros(percentile(r.latencyNs, 0.90));
  double p99 = micros(percentile(r.latencyNs, 0.99));
  double max = micros(r.latencyNs.empty() ? 0 : r.latencyNs.back());
  std::printf("requests:   %lld\n", r.requests);
  std::printf("seconds:    %.6f\n", r.seconds);
  std::printf("requests/s: %.1f\n", rate);
  std::printf("latency us: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", p50, p90, p99, max);
  std::printf("errors:     %lld\n", r.errors);
  if (r.capped) {
    std::printf("time cap of %g s reached: %lld of %lld requests done, %lld unfinished\n",
                options.durationCap, r.requests, options.requests, r.unfinished);
  }
  std::printf(
      "result requests=%lld seconds=%.6f rps=%.1f p50_us=%.1f p90_us=%.1f p99_us=%.1f "
      "max_us=%.1f errors=%lld unfinished=%lld capped=%d connections=%d threads=%d\n",
      r.requests, r.seconds, rate, p50, p90, p99, max, r.errors, r.unfinished, r.capped ? 1 : 0,
      options.connections, std::min(options.threads, options.connections));
  if (r.requests == 0) std::fprintf(stderr, "morvane-load: no reply at all\n");
  return r.errors > 0 || r.requests == 0 ? 1 : 0;
}

int reportWordLoad(const WordLoadReport& r) {
  if (!r.began) {
    std::fprintf(stderr, "morvane-load: %s\n", r.failure.c_str());
    return 1;
  }
  double rate = r.seconds > 0 ? static_cast<double>(r.words) / r.seconds : 0;
  std::printf("loaded %lld words in %.3f s: %.1f words/s, %lld requests, %lld repeated gets\n",
              r.words, r.seconds, rate, r.requests, r.retries);
  std::printf("load words=%lld seconds=%.6f words_per_s=%.1f requests=%lld retries=%lld ok=%d\n",
              r.words, r.seconds, rate, r.requests, r.retries, r.ok ? 1 : 0);
  if (!r.ok) std::fprintf(stderr, "morvane-load: load stopped: %s\n", r.failure.c_str());
  return r.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  std::string why;
  if (!parseCommandLine(argc, argv, line, why)) {
    std::fprintf(stderr, "morvane-load: %s\n%s", why.c_str(), kUsage);
    return 2;
  }
  line.load.progress = line.words.progress = progressSink();
  switch (line.mode) {
    case CommandLine::Mode::help:
      std::fputs(kUsage, stdout);
      return 0;
    case CommandLine::Mode::loadMorvane:
      return reportWordLoad(loadWordsIntoMorvane(line.words));
    case CommandLine::Mode::loadRedis:
      return reportWordLoad(loadWordsIntoRedis(line.words));
    case CommandLine::Mode::closedLoop:
      break;
  }
  return reportLoad(line.load, runClosedLoop(line.load));
}
