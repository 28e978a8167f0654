// Process start-up, run before main's own work.
//
// - The soft stack limit is raised to 16 MiB, or to the hard limit where
//   that is lower; failures are ignored.
// - SIGPIPE gets a handler that does nothing, so a send to a vanished peer
//   fails with a broken-pipe error instead of ending the process.
// - SIGSEGV, SIGILL, SIGBUS and SIGFPE write a crash report (the signal
//   and a stack trace) to standard error and abort.
// No other signal is handled.
#pragma once

#include <cstddef>

namespace morvane {

inline constexpr size_t kWantedStackLimit = 16u * 1024u * 1024u;

void processStartup();

// The parts of processStartup, for tests.
void raiseStackLimit();
void installSignalHandlers();

}  // namespace morvane
