// The program's own work between process start-up and exit: the command
// line, the start line, the server's run and teardown, the end line; and
// the way its outcome becomes the exit status.
//
// `runProgram` allocates only through the allocator it is given and has
// released everything by the time it returns; the caller owns that
// allocator and runs its leak check before `endProgram`, so after an
// error the leak check comes first and the "error: " line follows it.
//
// Exit statuses:
//   0  the loop ended and the server was torn down
//   1  an error: a value that does not parse, or the server's set-up or
//      run failed ("error: " and the error's name, then its trace)
//   2  a usage error: an option without its value, or an argument that is
//      not an option (its message, and nothing else, has been written)
#pragma once

#include <span>

#include "base/allocator.h"
#include "base/error.h"
#include "base/memory_release.h"

namespace morvane {

enum class ProgramEnd { served, usageError };

inline constexpr int kExitServed = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

// `args` are the arguments after the program's path.  `release` is the
// allocator's hook for giving back what it keeps for reuse, which the
// server calls on its clock (unset: the allocator keeps nothing).
Outcome<ProgramEnd> runProgram(Allocator allocator, std::span<char* const> args,
                               MemoryRelease release = {});

// Writes the error line and its trace where there is an error, and gives
// the exit status.
int endProgram(const Outcome<ProgramEnd>& outcome);

}  // namespace morvane
