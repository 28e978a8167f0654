#include "base/error.h"

#include "base/log.h"

namespace morvane {

std::string_view errorName(Error e) {
  switch (e) {
#define MORVANE_ERROR_CASE(code, text) \
  case Error::code:                    \
    return text;
    MORVANE_ERRORS(MORVANE_ERROR_CASE)
#undef MORVANE_ERROR_CASE
  }
  invariantFailed("error value without a name", std::source_location::current());
}

namespace {
struct TraceState {
  std::source_location places[ErrorTrace::kCapacity];
  size_t count = 0;
  size_t dropped = 0;
};
thread_local TraceState trace;
}  // namespace

void ErrorTrace::begin(std::source_location at) {
  trace.count = 0;
  trace.dropped = 0;
  add(at);
}

void ErrorTrace::add(std::source_location at) {
  if (trace.count < kCapacity) {
    trace.places[trace.count++] = at;
  } else {
    trace.dropped++;
  }
}

size_t ErrorTrace::size() { return trace.count; }
std::source_location ErrorTrace::at(size_t i) { return trace.places[i]; }
size_t ErrorTrace::dropped() { return trace.dropped; }

void ErrorTrace::print() {
  StderrLock lock;
  for (size_t i = 0; i < trace.count; i++) {
    const std::source_location& p = trace.places[i];
    printPlain("    at {s}:{d}: {s}\n", std::string_view(p.file_name()),
               static_cast<uint64_t>(p.line()),
               std::string_view(p.function_name()));
  }
  if (trace.dropped > 0) {
    printPlain("    ({d} more places not recorded)\n",
               static_cast<uint64_t>(trace.dropped));
  }
}

}  // namespace morvane
