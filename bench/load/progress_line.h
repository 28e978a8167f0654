// The progress line of a long run: how many requests (or words) are done
// and at what rate, at most once per interval.
//
// A run of a few seconds shows nothing; a longer one shows a line now and
// then, so that the person watching knows it is alive and how fast it goes.
// The owner decides where lines go (the sink) and whether there are any at
// all: the tool passes a sink only when standard error is a terminal,
// because scripts read its standard output and a log file would fill up.
// The caller gives the time of every update, so a test drives it with
// times of its own.
//
// The sink is called on the thread that calls `update`, with the line's
// text and no line end; an empty sink writes nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace morvane::load {

using Clock = std::chrono::steady_clock;

using ProgressSink = std::function<void(const std::string& line)>;

constexpr Clock::duration kProgressEvery = std::chrono::seconds(2);

class ProgressLine {
 public:
  // Counts `unit` ("requests", "words") from `start`; a line is due
  // `every` after the start and then `every` after the previous line.
  ProgressLine(std::string unit, Clock::time_point start, ProgressSink sink, Clock::duration every);

  // `done` is the count so far at `now`: "N UNIT done, R UNIT/s", the rate
  // since the start, when a line is due.
  void update(long long done, Clock::time_point now);

 private:
  std::string unit_;
  Clock::time_point start_;
  Clock::time_point due_;
  ProgressSink sink_;
  Clock::duration every_;
};

}  // namespace morvane::load
