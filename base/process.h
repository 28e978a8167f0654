// Process start-up, run before main's own work.
//
// - The soft stack limit is raised to 16 MiB, or to the hard limit where
//   that is lower; failures are ignored.
// - The soft limit on open descriptors is raised to the hard limit, so that
//   the clients the server can hold are not capped at the customary 1024;
//   failures are ignored.
// - The unwinder behind stack traces is loaded now (`warmUpStackTrace`),
//   so that a crash report allocates nothing.
// - SIGPIPE gets a handler that does nothing, so a send to a vanished peer
//   fails with a broken-pipe error instead of ending the process.
// - SIGSEGV, SIGILL, SIGBUS and SIGFPE write a crash report (the signal,
//   the faulting address and a stack trace) to standard error and abort.
//   The handler runs on an alternate signal stack of its own, so that a
//   stack overflow is reported too.
// No other signal is handled.
//
// Before all of that, descriptors 0, 1 and 2 that are closed are opened on
// /dev/null.  A process started with standard error closed would
// otherwise hand descriptor 2 to its first socket or ring, and the
// diagnostic lines would go there; this way they go nowhere.
#pragma once

#include <cstddef>

namespace morvane {

inline constexpr size_t kWantedStackLimit = 16u * 1024u * 1024u;

void processStartup();

// The parts of processStartup, for tests.
void reserveStandardDescriptors();
void raiseStackLimit();
void raiseDescriptorLimit();
void installSignalHandlers();

}  // namespace morvane
