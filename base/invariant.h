// Run-time checks of internal invariants.
//
// A broken invariant is a fault of the program, never a consequence of
// client input or a command-line value: it writes a report with the
// reason, the place and a stack trace to standard error and aborts.
#pragma once

#include <source_location>

namespace morvane {

[[noreturn]] void invariantFailed(const char* reason, std::source_location at);

inline void invariant(bool holds, const char* reason,
                      std::source_location at = std::source_location::current()) {
  if (!holds) [[unlikely]] invariantFailed(reason, at);
}

}  // namespace morvane
