#include "bench/load/progress_line.h"

#include <cstdio>
#include <utility>

namespace morvane::load {

ProgressLine::ProgressLine(std::string unit, Clock::time_point start, ProgressSink sink,
                           Clock::duration every)
    : unit_(std::move(unit)),
      start_(start),
      due_(start + every),
      sink_(std::move(sink)),
      every_(every) {}

void ProgressLine::update(long long done, Clock::time_point now) {
  if (!sink_ || now < due_) return;
  // From now, not from the missed due time: after a long pause between
  // updates, the next line still waits a whole interval.
  due_ = now + every_;
  double seconds = std::chrono::duration<double>(now - start_).count();
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
  sink_(std::to_string(done) + " " + unit_ + " done, " + rate + " " + unit_ + "/s");
}

}  // namespace morvane::load
